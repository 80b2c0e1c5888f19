// Model prices: the first matching row wins, names are lower-cased with full
// Unicode mapping, and costs divide by a million before multiplying.
#include "savings/pricing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tavrik::savings::pricing {
namespace {

TEST(PricingTest, RatesComeFromTheFirstRowWhoseKeyOccursInTheName) {
  struct Row {
    const char* model;
    double input;
    double output;
  };
  const Row rows[] = {
      {"gpt-4o-mini", 0.15, 0.6},
      {"openai/gpt-4o-mini", 0.15, 0.6},
      {"GPT-4O-MINI", 0.15, 0.6},
      {"chatgpt-4o-latest", 2.5, 10.0},
      {"GPT-4O", 2.5, 10.0},
      {"gpt-4o1", 2.5, 10.0},  // "gpt-4o" stands above "o1"
      {"o1-mini", 15.0, 60.0},
      {"gemini-2.0-flash-lite", 0.075, 0.3},
      {"google/gemini-2.0-flash-001", 0.075, 0.3},
      {"gemini-1.5-flash-8b", 0.075, 0.3},
      {"gemini-2.5-flash", 1.25, 5.0},
      {"gemini-exp", 1.25, 5.0},
      {"fable-opus", 10.0, 50.0},
      {"claude-opus-4-1", 5.0, 25.0},
      {"claude-3-5-sonnet-latest", 3.0, 15.0},
      {"claude-haiku-4-5", 1.0, 5.0},
      {"CLAUDE-HAI\u212AU", 1.0, 5.0},  // KELVIN SIGN lower-cases to "k"
      {"deepseek-r1-distill-llama-70b", 0.28, 0.42},
      {"meta-llama/llama-3.3-70b-instruct", 0.2, 0.3},
      {"mistral-large", 2.0, 6.0},
      {"o3-mini", 3.0, 15.0},
      {"gpt-4.1", 3.0, 15.0},
      {"qwen2.5-coder", 3.0, 15.0},
      {"", 3.0, 15.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    const Rates got = rates(row.model);
    EXPECT_EQ(got.input, row.input);
    EXPECT_EQ(got.output, row.output);
  }
}

TEST(PricingTest, CostsAreTokensInMillionsTimesTheRate) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* model;
    std::int64_t tokens;
    double input_usd;
    double output_usd;
  };
  const Row rows[] = {
      {"claude-sonnet-4", 7500, 0.0225, 0.11249999999999999},
      {"claude-haiku-4-5", 1234, 0.001234, 0.00617},
      // Dividing first gives these last bits; multiplying first would give 1.25e-06.
      {"gemini-1.5-pro", 1, 1.2499999999999999e-06, 4.9999999999999996e-06},
      {"", 1'000'000, 3.0, 15.0},
      {"gpt-4o", 0, 0.0, 0.0},
      {"gpt-4o", -1, 0.0, 0.0},
      {"gpt-4o", std::numeric_limits<std::int64_t>::min(), 0.0, 0.0},
      {"", max, 27670116110564.33, 138350580552821.62},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.model << " x " << row.tokens);
    EXPECT_EQ(input_cost_usd(row.model, row.tokens), row.input_usd);
    EXPECT_EQ(output_cost_usd(row.model, row.tokens), row.output_usd);
  }
}

}  // namespace
}  // namespace tavrik::savings::pricing
