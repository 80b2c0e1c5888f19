// The price of one call's usage: each kind of token at its multiple of the model's rates.
#include "savings/call_cost.hpp"

#include <gtest/gtest.h>

namespace tavrik::savings::call_cost {
namespace {

TEST(CallCost, EachKindOfTokenAtItsPrice) {
  struct Row {
    const char* model;
    CallUsage usage;
    CacheReads reads;
    double usd;
  };
  const Row rows[] = {
      // Sonnet, 3 and 15 dollars per million: 1000 input, 1500 five-minute writes at 1.25,
      // 500 one-hour writes at 2, 10000 reads at 0.1, 100 output.
      {"claude-sonnet-4-5",
       {1000, 2000, 500, 10000, 100},
       CacheReads::anthropic,
       4875 / 1e6 * 3.0 + 100 / 1e6 * 15.0},
      // gpt-4o, 2.5 and 10: the cached prompt tokens at half the input price.
      {"gpt-4o",
       {2000, 0, 0, 1000, 500},
       CacheReads::openai_style,
       2500 / 1e6 * 2.5 + 500 / 1e6 * 10.0},
      {"claude-opus-4-1", {0, 0, 0, 10000, 0}, CacheReads::anthropic, 1000 / 1e6 * 5.0},
      // Negative counts cost nothing; one-hour writes beyond all writes count as all.
      {"haiku", {-5, 100, 400, -1, -7}, CacheReads::anthropic, 200 / 1e6 * 1.0},
      {"", {}, CacheReads::anthropic, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    EXPECT_DOUBLE_EQ(cost_usd(row.model, row.usage, row.reads), row.usd);
  }
}

}  // namespace
}  // namespace tavrik::savings::call_cost
