// Environment switches and integers as the engine reads them.
#include "core/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace core = tavrik::core;

TEST(Env, SwitchIsOnOnlyForExactlyOne) {
  const std::pair<const char*, bool> cases[] = {{"1", true},   {"true", false}, {"yes", false},
                                                {" 1", false}, {"1 ", false},   {"01", false},
                                                {"", false}};
  for (const auto& [value, on] : cases) {
    setenv("TAVRIK_TEST_SWITCH", value, 1);
    EXPECT_EQ(core::env_switch("TAVRIK_TEST_SWITCH"), on) << "'" << value << "'";
  }
  unsetenv("TAVRIK_TEST_SWITCH");
  EXPECT_FALSE(core::env_switch("TAVRIK_TEST_SWITCH"));
}

TEST(Env, IntegersAllowSignAndSurroundingWhitespace) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  const std::pair<const char*, std::int64_t> cases[] = {
      {"12", 12},
      {" 12 ", 12},
      {"\t+7\n", 7},
      {"-3", -3},
      {"\u3000"
       "5",
       5},
      {"007", 7},
      {"", 99},
      {" ", 99},
      {"1.5", 99},
      {"1e3", 99},
      {"12a", 99},
      {"+", 99},
      {"- 3", 99},
      {"0x10", 99},
      {"1 2", 99},
      {"99999999999999999999", MAX},
      {"-99999999999999999999", MIN},
      {"-9223372036854775808", MIN},
      {"9223372036854775807", MAX},
  };
  for (const auto& [value, expected] : cases) {
    setenv("TAVRIK_TEST_INT", value, 1);
    EXPECT_EQ(core::env_int("TAVRIK_TEST_INT", 99), expected) << "'" << value << "'";
  }
  unsetenv("TAVRIK_TEST_INT");
  EXPECT_EQ(core::env_int("TAVRIK_TEST_INT", 6), 6);
}
