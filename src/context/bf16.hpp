// bfloat16, the upper half of an IEEE float, as the encoder's bf16 activations hold it.
#pragma once

#include <cstdint>
#include <cstring>

namespace tavrik::context {

// Rounds to nearest, ties to even, as oneDNN's own conversion does; a NaN stays a quiet NaN.
inline std::uint16_t to_bf16(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<std::uint16_t>(bits >> 16);
}

}  // namespace tavrik::context
