// Environment switches and numbers, read at each use: a switch is on only when
// its value is exactly "1"; a number is a decimal integer, optionally signed and
// surrounded by white space, and anything else gives the caller's default.
// Safe on any thread as long as nothing calls setenv concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik::core {

std::optional<std::string> env_text(const char* name);
bool env_switch(const char* name);
std::int64_t env_int(const char* name, std::int64_t fallback);

// A decimal integer with optional sign and surrounding white space (the engine's
// whitespace set); values beyond int64 saturate. Nothing else parses.
std::optional<std::int64_t> parse_decimal_int(std::string_view text);

}  // namespace tavrik::core
