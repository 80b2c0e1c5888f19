// The price of one call's usage (see call_cost.hpp).
#include "savings/call_cost.hpp"

#include <algorithm>

#include "savings/pricing.hpp"

namespace tavrik::savings::call_cost {

namespace {

double count(std::int64_t tokens) {
  return static_cast<double>(std::max<std::int64_t>(tokens, 0));
}

}  // namespace

double cost_usd(std::string_view model, const CallUsage& usage, CacheReads reads) {
  const pricing::Rates rates = pricing::rates(model);
  const double writes = count(usage.cache_write_tokens);
  const double one_hour = std::min(count(usage.cache_write_1h_tokens), writes);
  const double read_multiplier = reads == CacheReads::anthropic ? pricing::CACHE_READ_MULTIPLIER
                                                                : OPENAI_CACHED_INPUT_MULTIPLIER;
  const double input_units =
      count(usage.input_tokens) + (writes - one_hour) * CACHE_WRITE_MULTIPLIER +
      one_hour * CACHE_WRITE_ONE_HOUR_MULTIPLIER + count(usage.cache_read_tokens) * read_multiplier;
  return input_units / 1'000'000.0 * rates.input +
         count(usage.output_tokens) / 1'000'000.0 * rates.output;
}

}  // namespace tavrik::savings::call_cost
