// SHA-256 digests (see hashing.hpp).
#include "core/hashing.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tavrik::core {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : sha256(bytes)) {
    out += HEX[b >> 4];
    out += HEX[b & 0xF];
  }
  return out;
}

}  // namespace tavrik::core
