// Host and Origin checks (see browser_guard.hpp).
#include "service/browser_guard.hpp"

#include "core/loopback.hpp"
#include "core/text.hpp"
#include "service/app.hpp"

#include <array>
#include <string>

namespace tavrik::service::browser_guard {

namespace {

// A loopback host as a URL writes it: IPv6 in brackets, and `*.localhost`, which browsers send
// to loopback.
bool is_loopback_name(std::string_view host) {
  if (host.ends_with(".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return core::is_loopback_host(host);
}

// Schemes of editor webviews and browser extensions: their pages are the developer's tools.
constexpr std::array<std::string_view, 4> TOOL_SCHEMES{"vscode-webview", "vscode-file",
                                                       "chrome-extension", "moz-extension"};

}  // namespace

bool host_allowed(const Request& req) {
  if (req.headers.count(http::field::host) == 0) return true;
  if (req.headers.count(http::field::host) > 1) return false;
  static const std::string port_suffix = ":" + std::to_string(LISTEN_PORT);
  std::string host = core::to_lower(req.headers[http::field::host]);
  if (host.ends_with(port_suffix)) host.resize(host.size() - port_suffix.size());
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool origin_is_local(const Request& req) {
  if (req.headers.count(http::field::origin) == 0) return true;
  std::string origin = core::to_lower(req.headers[http::field::origin]);
  std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string::npos) return false;  // "null" and anything malformed
  std::string_view scheme = std::string_view(origin).substr(0, scheme_end);
  for (std::string_view tool : TOOL_SCHEMES) {
    if (scheme == tool) return true;
  }
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = std::string_view(origin).substr(scheme_end + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  // The port, if any, follows the last colon after an IPv6 literal's closing bracket.
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return is_loopback_name(authority);
}

}  // namespace tavrik::service::browser_guard
