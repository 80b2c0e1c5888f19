// Environment reading (see env.hpp).
#include "core/env.hpp"

#include "core/text.hpp"

#include <cstdlib>
#include <limits>

namespace tavrik::core {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool env_switch(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::int64_t> parse_decimal_int(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN is reachable; saturate on overflow.
  constexpr std::int64_t LOW = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  bool saturated = false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    int digit = ch - '0';
    if (saturated) continue;
    if (acc < (LOW + digit) / 10) {
      saturated = true;
      continue;
    }
    acc = acc * 10 - digit;
  }
  if (saturated) return negative ? LOW : std::numeric_limits<std::int64_t>::max();
  if (!negative) return acc == LOW ? std::numeric_limits<std::int64_t>::max() : -acc;
  return acc;
}

std::int64_t env_int(const char* name, std::int64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  return parse_decimal_int(value).value_or(fallback);
}

}  // namespace tavrik::core
