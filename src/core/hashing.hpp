// SHA-256 over the bytes of a text, through OpenSSL's EVP interface.
// Thread-safe; throws std::runtime_error only if OpenSSL itself fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace tavrik::core {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string hex(const std::array<std::uint8_t, 32>& digest);

// One SHA-256 computation fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> finish();

 private:
  EVP_MD_CTX* context_;
};

}  // namespace tavrik::core
