// Prompt-caching marker, beta flags and forwarded headers for Anthropic
// requests (see request_shaping.hpp).
#include "proxy/request_shaping.hpp"

#include "core/env.hpp"
#include "core/text.hpp"
#include "proxy/json_shape.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <iterator>

namespace tavrik::proxy {

namespace json = boost::json;

namespace {

constexpr std::string_view VERSION_HEADER = "anthropic-version";
constexpr std::string_view BETA_HEADER = "anthropic-beta";
constexpr std::string_view DEFAULT_VERSION = "2023-06-01";
constexpr std::string_view ONE_HOUR_TTL = "1h";
constexpr std::string_view EXTENDED_CACHE_TTL_FLAG = "extended-cache-ttl-2025-04-11";
constexpr std::string_view TOKEN_EFFICIENT_TOOLS_FLAG = "token-efficient-tools-2025-02-19";

bool one_hour_requested() {
  const auto ttl = core::env_text("TAVRIK_CACHE_TTL");
  return ttl && core::to_lower(*ttl) == ONE_HOUR_TTL;
}

bool is_one_hour_marker(const json::value& marker) {
  const json::object* object = marker.if_object();
  if (object == nullptr) return false;
  const json::string* ttl = string_member(*object, "ttl");
  return ttl != nullptr && *ttl == ONE_HOUR_TTL;
}

// The markers already in a request, seen in the provider's order (tools, system,
// messages) relative to the block that would get the new marker. Every non-null
// `cache_control` member at any depth counts, even one inside a tool's input:
// counting one too many only costs our marker, one too few gets the request
// refused. Recursion depth is bounded by the JSON reader's nesting limit.
struct MarkerScan {
  const json::value* target;
  bool passed_target = false;
  std::size_t total = 0;
  bool five_minute_before = false;
  bool one_hour_after = false;

  void visit(const json::value& value) {
    if (&value == target) passed_target = true;
    if (const json::object* object = value.if_object()) {
      for (const auto& member : *object) {
        if (member.key() == "cache_control" && !member.value().is_null()) count(member.value());
        visit(member.value());
      }
    } else if (const json::array* array = value.if_array()) {
      for (const json::value& element : *array) visit(element);
    }
  }

  void count(const json::value& marker) {
    ++total;
    const bool one_hour = is_one_hour_marker(marker);
    if (!passed_target && !one_hour) five_minute_before = true;
    if (passed_target && one_hour) one_hour_after = true;
  }
};

// The markers of a request, relative to `target` (nullptr: none is passed).
MarkerScan scan_markers(const json::object& body, const json::value* target) {
  MarkerScan scan{target};
  for (std::string_view name : {"tools", "system", "messages"}) {
    scan.visit(member_or_null(body, name));
  }
  return scan;
}

bool marker_allowed(const json::object& body, const json::value& target, bool one_hour) {
  const MarkerScan scan = scan_markers(body, &target);
  if (scan.total >= MAX_CACHE_MARKERS) return false;
  return one_hour ? !scan.five_minute_before : !scan.one_hour_after;
}

// The system value or block that gets the marker, or nullptr when none may.
json::value* marker_target(json::value& system) {
  if (const json::string* text = system.if_string()) {
    return core::is_blank(*text) ? nullptr : &system;
  }
  json::array* blocks = system.if_array();
  if (blocks == nullptr) return nullptr;
  const auto last_text =
      std::find_if(blocks->rbegin(), blocks->rend(),
                   [](const json::value& block) { return has_type(block, "text"); });
  if (last_text == blocks->rend() || last_text->as_object().contains("cache_control")) {
    return nullptr;
  }
  return &*last_text;
}

std::size_t header_rank(std::string_view name) {
  return static_cast<std::size_t>(std::find(FORWARD_HEADERS.begin(), FORWARD_HEADERS.end(), name) -
                                  FORWARD_HEADERS.begin());
}

}  // namespace

bool has_cache_markers(const json::object& body) {
  return scan_markers(body, nullptr).total > 0;
}

json::object _cache_control() {
  json::object marker;
  marker.emplace("type", "ephemeral");
  if (one_hour_requested()) marker.emplace("ttl", ONE_HOUR_TTL);
  return marker;
}

void add_prompt_caching(json::object& body) {
  json::value* system = body.if_contains("system");
  if (system == nullptr) return;
  json::value* target = marker_target(*system);
  if (target == nullptr) return;
  json::object marker = _cache_control();
  if (!marker_allowed(body, *target, is_one_hour_marker(marker))) return;

  if (target->is_string()) {
    json::object block;
    block.emplace("type", "text");
    block.emplace("text", std::move(target->get_string()));
    block.emplace("cache_control", std::move(marker));
    *system = json::array{std::move(block)};  // assigning keeps the member's place
  } else {
    target->get_object().emplace("cache_control", std::move(marker));
  }
}

std::vector<std::string> _beta_tokens(const json::object& body) {
  std::vector<std::string> flags;
  if (one_hour_requested()) flags.emplace_back(EXTENDED_CACHE_TTL_FLAG);
  if (core::env_switch("TAVRIK_TOKEN_EFFICIENT_TOOLS") &&
      is_truthy(member_or_null(body, "tools"))) {
    flags.emplace_back(TOKEN_EFFICIENT_TOOLS_FLAG);
  }
  return flags;
}

void _merge_beta(Headers& headers, const std::vector<std::string>& flags) {
  if (flags.empty()) return;
  const auto current = std::find_if(headers.begin(), headers.end(),
                                    [](const auto& header) { return header.first == BETA_HEADER; });

  std::vector<std::string_view> items;
  if (current != headers.end()) {
    std::string_view rest = current->second;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = core::trim(rest.substr(0, comma));
      if (!item.empty()) items.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const std::string& flag : flags) {
    if (std::find(items.begin(), items.end(), flag) == items.end()) items.push_back(flag);
  }

  std::string merged;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) merged += ", ";
    merged += items[i];
  }
  if (current != headers.end()) {
    current->second = std::move(merged);
    return;
  }
  const auto place = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
    return header_rank(header.first) > header_rank(BETA_HEADER);
  });
  headers.emplace(place, std::string(BETA_HEADER), std::move(merged));
}

Headers _forward_headers(const boost::beast::http::fields& incoming) {
  Headers forwarded;
  for (std::string_view name : FORWARD_HEADERS) {
    const auto [first, last] = incoming.equal_range(name);
    if (first == last) {
      if (name == VERSION_HEADER) forwarded.emplace_back(name, DEFAULT_VERSION);
      continue;
    }
    std::string value(first->value());
    if (name == BETA_HEADER) {
      for (auto line = std::next(first); line != last; ++line) {
        value += ", ";
        value.append(line->value().data(), line->value().size());
      }
    }
    forwarded.emplace_back(name, std::move(value));
  }
  return forwarded;
}

}  // namespace tavrik::proxy
