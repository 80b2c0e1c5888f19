// JSON text in the exact forms the engine promises: floats in the shortest
// round-trip form with Python's repr rules (100.0, 1.2e-05, 1e+16), integers
// without a point, member order kept, and optionally ASCII-only output with
// `\u` escapes, ", " / ": " separators and members sorted by code point.
// Pure functions; safe on any thread; throw nothing but std::bad_alloc.
#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace tavrik::core {

struct JsonStyle {
  bool ascii_only;  // characters outside ASCII as \uXXXX (surrogate pairs beyond U+FFFF)
  bool spaced;      // ", " and ": " instead of "," and ":"
  bool sort_keys;   // object members in ascending code-point order, at every depth
};

// HTTP answers: UTF-8 (a byte that is not part of valid UTF-8 is written as U+FFFD), no white
// space, members in order.
inline constexpr JsonStyle COMPACT_JSON{false, false, false};
// The statistics file: ASCII only, spaced, members in order.
inline constexpr JsonStyle FILE_JSON{true, true, false};
// Keys for hashing: ASCII only, spaced, members sorted.
inline constexpr JsonStyle CANONICAL_JSON{true, true, true};

std::string write_json(const boost::json::value& value, JsonStyle style = COMPACT_JSON);

// The shortest text that reads back to the same double, in Python's repr form.
// Non-finite values have no JSON form and are written as null.
std::string format_double(double value);
void append_double(std::string& out, double value);

}  // namespace tavrik::core
