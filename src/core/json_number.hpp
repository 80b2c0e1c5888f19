// Reading a JSON number as a whole count, with one rule for the whole engine: an
// integer as the reader holds it (int64, or uint64 past the int64 range), or a
// double without a fractional part (a client's or a hand edit's 5.0; an integer
// past 64 bits, which the reader can only hold as a double; past the double
// range, as an infinity). What to do with a count past the int64 range is the
// caller's choice: saturate it, or refuse it.
//
// Pure; any thread; throws nothing.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>

namespace tavrik::core {

// Wide enough that sums of billions of whole numbers never overflow.
using wide_int = __int128;

// The integer that `value` stands for, or nothing when it is no number or has a
// fractional part. Doubles past ±2^64, infinities included, give ±2^64: past
// both the int64 and the uint64 range, whatever their exact value.
std::optional<wide_int> whole_number(const boost::json::value& value);

// whole_number saturated to the int64 range.
std::optional<std::int64_t> whole_int64(const boost::json::value& value);

}  // namespace tavrik::core
