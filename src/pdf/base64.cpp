// Lenient base64 decoding (see base64.hpp).
#include "pdf/base64.hpp"

#include <array>
#include <cstdint>

namespace tavrik::pdf {

namespace {

constexpr std::uint8_t NOT_BASE64 = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(NOT_BASE64);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr std::array<std::uint8_t, 256> VALUES = make_table();

}  // namespace

std::string decode_base64_lenient(std::string_view text) {
  // The whole text must be ASCII, also past the point where decoding stops.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80)
      throw Base64Error("base64 text holds a character outside ASCII");

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int position = 0;  // characters of the current group of four seen so far
  int pads = 0;      // = signs in a row since the group's last data character
  unsigned carry = 0;
  for (char c : text) {
    if (c == '=') {
      // An = only counts once a group holds two data characters; two of them after two data
      // characters, or one after three, complete the group and end the data.
      if (position >= 2 && position + ++pads >= 4) return out;
      continue;
    }
    const std::uint8_t value = VALUES[static_cast<unsigned char>(c)];
    if (value == NOT_BASE64) continue;
    pads = 0;
    switch (position) {
      case 0:
        carry = value;
        position = 1;
        break;
      case 1:
        out.push_back(static_cast<char>((carry << 2) | (value >> 4)));
        carry = value & 0x0f;
        position = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((carry << 4) | (value >> 2)));
        carry = value & 0x03;
        position = 3;
        break;
      default:
        out.push_back(static_cast<char>((carry << 6) | value));
        position = 0;
        break;
    }
  }
  if (position == 1)
    throw Base64Error("invalid base64: the last group holds a single data character");
  if (position != 0) throw Base64Error("invalid base64: the last group lacks its = padding");
  return out;
}

}  // namespace tavrik::pdf
