// What one provider call cost: the token counts of its usage report, priced at the rates of
// the model (savings/pricing). Cache writes cost 1.25 times the input price (twice for the
// one-hour lifetime), Anthropic's cache reads CACHE_READ_MULTIPLIER of it. OpenAI-style
// providers bill cached prompt tokens at a fraction that differs from provider to provider;
// the engine's saving for those tokens takes half the input price, and their cost takes the
// same half, so that what was spent and what was saved add up to the uncached price.
// Pure; any thread; throws nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrik::savings::call_cost {

inline constexpr double CACHE_WRITE_MULTIPLIER = 1.25;
inline constexpr double CACHE_WRITE_ONE_HOUR_MULTIPLIER = 2.0;
inline constexpr double OPENAI_CACHED_INPUT_MULTIPLIER = 0.5;

// How a provider bills the prompt tokens it read from its cache.
enum class CacheReads { anthropic, openai_style };

// The token counts of one call as billed. Negative counts count as 0.
struct CallUsage {
  std::int64_t input_tokens = 0;           // prompt tokens neither written to nor read from a cache
  std::int64_t cache_write_tokens = 0;     // written to the prompt cache, every lifetime
  std::int64_t cache_write_1h_tokens = 0;  // the part of them written for one hour
  std::int64_t cache_read_tokens = 0;
  std::int64_t output_tokens = 0;
};

// The call's price in US dollars, unrounded. One-hour writes beyond all writes count as all.
double cost_usd(std::string_view model, const CallUsage& usage, CacheReads reads);

}  // namespace tavrik::savings::call_cost
