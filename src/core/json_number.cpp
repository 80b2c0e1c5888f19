// Whole numbers from JSON values (see json_number.hpp).
#include "core/json_number.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrik::core {

std::optional<wide_int> whole_number(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      return value.get_int64();
    case boost::json::kind::uint64:
      return value.get_uint64();
    case boost::json::kind::double_: {
      const double number = value.get_double();
      if (std::isnan(number) || number != std::trunc(number)) return std::nullopt;
      return static_cast<wide_int>(std::clamp(number, -0x1p64, 0x1p64));
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> whole_int64(const boost::json::value& value) {
  const std::optional<wide_int> number = whole_number(value);
  if (!number) return std::nullopt;
  constexpr wide_int min = std::numeric_limits<std::int64_t>::min();
  constexpr wide_int max = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(*number, min, max));
}

}  // namespace tavrik::core
