// SHA-256 over the bytes of a text, through OpenSSL's EVP interface.
// Thread-safe; throws std::runtime_error only if OpenSSL itself fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrik::core {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tavrik::core
