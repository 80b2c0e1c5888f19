// Rounding of the exact binary value, halves to even.
#include "core/decimal.hpp"
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

using tavrik::core::format_double;
using tavrik::core::round_half_even;

TEST(RoundHalfEven, RoundsTheExactBinaryValue) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  };
  const Case cases[] = {
      {6.25, 1, "6.2"},    // exact tie, to even
      {6.35, 1, "6.3"},    // 6.35 is stored below the tie
      {0.015, 2, "0.01"},  // stored below 0.015
      {0.125, 2, "0.12"},  // exact tie
      {0.375, 2, "0.38"},  // exact tie, to even
      {2.675, 2, "2.67"},
      {0.1234567, 6, "0.123457"},
      {0.0000004, 6, "0.0"},
      {0.0000005, 6, "0.0"},  // stored just below the tie
      {0.045000000000000005, 6, "0.045"},
      {33.333333333333336, 1, "33.3"},
      {100.0, 1, "100.0"},
      {0.5, 0, "0.0"},
      {1.5, 0, "2.0"},
      {-6.25, 1, "-6.2"},
      {-0.0000001, 6, "-0.0"},
      {1e300, 2, "1e+300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(round_half_even(c.value, c.decimals)), c.expected)
        << c.value << " to " << c.decimals;
  }
}
