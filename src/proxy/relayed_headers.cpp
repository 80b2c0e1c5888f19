// The headers of a provider's answer that reach the caller (see relayed_headers.hpp).
#include "proxy/relayed_headers.hpp"

#include <array>

namespace tavrik::proxy {

namespace {

constexpr std::array<std::string_view, 3> RELAYED_NAMES = {"retry-after", "request-id",
                                                           "x-request-id"};
constexpr std::array<std::string_view, 2> RELAYED_PREFIXES = {"anthropic-ratelimit-",
                                                              "x-ratelimit-"};

// Header names are ASCII; other bytes stay as they are.
std::string ascii_lower(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

bool is_relayed(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view relayed : RELAYED_NAMES) {
    if (lower == relayed) return true;
  }
  for (std::string_view prefix : RELAYED_PREFIXES) {
    if (lower.size() > prefix.size() && lower.starts_with(prefix)) return true;
  }
  return false;
}

Headers relayed_headers(const boost::beast::http::fields& answer) {
  Headers relayed;
  for (const auto& field : answer) {
    if (is_relayed(field.name_string())) {
      relayed.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
    }
  }
  return relayed;
}

}  // namespace tavrik::proxy
