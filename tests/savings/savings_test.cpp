// Savings calculators: clamping, pricing at the model's rates, rounding where
// the calculator rounds, and saturation instead of int64 overflow.
#include "savings/savings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tavrik::savings {
namespace {

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

TEST(SavingsTest, CalculatorsClampPriceAndRound) {
  struct Row {
    const char* name;
    SavingsPair got;
    std::int64_t tokens_saved;
    double usd_saved;
  };
  const Row rows[] = {
      {"selection", context_selection("claude-sonnet-4", 10000, 2500), 7500, 0.0225},
      {"selection grew", context_selection("claude-sonnet-4", 2000, 3000), 0, 0.0},
      {"selection overflow up", context_selection("", MAX, MIN), MAX, 27670116110564.33},
      {"selection overflow down", context_selection("", MIN, MAX), 0, 0.0},
      {"compression", compression("claude-haiku-4-5", 1234), 1234, 0.001234},
      {"compression negative", compression("gpt-4o", -40), 0, 0.0},
      {"pdf", pdf("", 3, 1000), 3800, 0.0114},
      {"pdf no pages", pdf("", 0, 0), 0, 0.0},
      {"pdf text covers pages", pdf("", 2, 3200), 0, 0.0},
      {"pdf text exceeds pages", pdf("", 2, 5000), 0, 0.0},
      {"pdf negative text", pdf("", 1, -100), 1600, 0.0048000000000000004},
      {"pdf negative pages", pdf("", -3, -100), 0, 0.0},
      {"pdf page overflow", pdf("", MAX, 0), MAX, 27670116110564.33},
      // Unrounded, 0.05 * 0.9 is 0.045000000000000005.
      {"prompt cache", prompt_cache("claude-opus-4", 10000), 10000, 0.045},
      {"prompt cache negative", prompt_cache("claude-opus-4", -5), 0, 0.0},
      {"response cache", response_cache("gpt-4o-mini", 1000, 500), 1500, 0.00045},
      {"response cache negative input", response_cache("gpt-4o-mini", -1000, 500), 500, 0.0003},
      {"response cache overflow", response_cache("gpt-4o-mini", MAX, MAX), MAX, 6917529027641.082},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got.tokens_saved, row.tokens_saved);
    EXPECT_EQ(row.got.usd_saved, row.usd_saved);
  }
}

}  // namespace
}  // namespace tavrik::savings
