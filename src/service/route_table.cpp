// Route matching (see route_table.hpp).
#include "service/route_table.hpp"

#include <boost/json.hpp>

namespace tavrik::service {

namespace {

std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

bool is_param(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void split_target(std::string_view target, std::string& path, std::string& query) {
  std::size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  path.clear();
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] == '%' && i + 2 < raw_path.size()) {
      int hi = hex_value(raw_path[i + 1]);
      int lo = hex_value(raw_path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    path += raw_path[i];
  }
}

void RouteTable::add(http::verb method, std::string pattern, Handler handler) {
  routes_.push_back(Route{method, split_segments(pattern), std::move(handler)});
}

const Handler& RouteTable::match(Request& req) const {
  const auto segments = split_segments(req.path);
  std::string allowed;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool matched = true;
    for (std::size_t i = 0; i < segments.size() && matched; ++i) {
      const std::string& want = route.segments[i];
      if (is_param(want)) {
        matched = !segments[i].empty() && segments[i].find('/') == std::string::npos;
        if (matched) params[want.substr(1, want.size() - 2)] = segments[i];
      } else {
        matched = want == segments[i];
      }
    }
    if (!matched) continue;
    bool method_ok = route.method == req.method ||
                     (req.method == http::verb::head && route.method == http::verb::get);
    if (method_ok) {
      req.path_params = std::move(params);
      return route.handler;
    }
    if (!allowed.empty()) allowed += ", ";
    allowed += std::string(http::to_string(route.method));
  }
  if (allowed.empty()) throw HttpError(http::status::not_found, "Not Found");
  throw HttpError(http::status::method_not_allowed, "Method Not Allowed",
                  {{"allow", std::move(allowed)}});
}

}  // namespace tavrik::service
