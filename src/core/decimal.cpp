// Exact decimal rounding: std::to_chars with a precision prints the exact binary
// value correctly rounded (ties to even), and from_chars reads the nearest double.
#include "core/decimal.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace tavrik::core {

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value) || decimals < 0 || decimals > 300) return value;
  // Wide enough for any double in fixed notation with up to 300 decimals.
  std::string buf(330 + static_cast<std::size_t>(decimals), '\0');
  auto printed =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  double result = value;
  std::from_chars(buf.data(), printed.ptr, result);
  return result;
}

}  // namespace tavrik::core
