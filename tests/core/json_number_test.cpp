// Whole numbers from JSON values: every kind the reader makes, at the edges of the int64, uint64
// and double ranges, as read from text.
#include "core/json_number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/json_reader.hpp"

namespace tavrik::core {
namespace {

constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr wide_int TWO_TO_64 = static_cast<wide_int>(1) << 64;

boost::json::value read(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value value = read_json(text, ec);
  EXPECT_FALSE(ec) << text;
  return value;
}

TEST(JsonNumber, WholeNumbersOfEveryKindAndNothingElse) {
  struct Row {
    std::string text;
    std::optional<wide_int> whole;
    std::optional<std::int64_t> int64;
  };
  const Row rows[] = {
      {"42", 42, 42},
      {"-9223372036854775808", MIN, MIN},
      {"18446744073709551615", TWO_TO_64 - 1, MAX},  // uint64
      {"18446744073709551616", TWO_TO_64, MAX},      // 2^64, a double
      {"-9223372036854775809", MIN, MIN},            // -2^63 - 1, a double rounded to -2^63
      {"5.0", 5, 5},
      {"1.0E+2", 100, 100},
      {"-0.0", 0, 0},
      {"1e19", static_cast<wide_int>(10'000'000'000'000'000'000ull), MAX},
      {"1e300", TWO_TO_64, MAX},
      {"1e400", TWO_TO_64, MAX},                        // an infinity
      {"-" + std::string(5001, '9'), -TWO_TO_64, MIN},  // a negative infinity
      {"2.5", std::nullopt, std::nullopt},
      {"-1e-9", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"[5]", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 30));
    const boost::json::value value = read(row.text);
    EXPECT_EQ(whole_number(value), row.whole);
    EXPECT_EQ(whole_int64(value), row.int64);
  }
  EXPECT_EQ(whole_number(boost::json::value(std::numeric_limits<double>::quiet_NaN())),
            std::nullopt);
}

}  // namespace
}  // namespace tavrik::core
