// Savings calculators (see savings.hpp). Token arithmetic runs in 128 bits and is
// clamped to [0, INT64_MAX] once at the end: counts come from clients and
// provider usage reports, and a wrapped sum or product would be undefined
// behaviour and could price a huge saving as a negative one.
#include "savings/savings.hpp"

#include <algorithm>
#include <limits>

#include "core/decimal.hpp"
#include "savings/pricing.hpp"

namespace tavrik::savings {

namespace {

using wide_int = __int128;

std::int64_t clamp_count(wide_int count) {
  constexpr wide_int max = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp<wide_int>(count, 0, max));
}

// The pair for a saving priced at the model's input rate, unrounded.
SavingsPair priced_as_input(std::string_view model, std::int64_t tokens_saved) {
  return {tokens_saved, pricing::input_cost_usd(model, tokens_saved)};
}

}  // namespace

SavingsPair context_selection(std::string_view model, std::int64_t naive_context_tokens,
                              std::int64_t selected_context_tokens) {
  return priced_as_input(model,
                         clamp_count(wide_int{naive_context_tokens} - selected_context_tokens));
}

SavingsPair compression(std::string_view model, std::int64_t saved_tokens) {
  return priced_as_input(model, clamp_count(saved_tokens));
}

SavingsPair pdf(std::string_view model, std::int64_t page_count,
                std::int64_t extracted_text_tokens) {
  const wide_int image_tokens = wide_int{clamp_count(page_count)} * PDF_IMAGE_TOKENS_PER_PAGE;
  return priced_as_input(model, clamp_count(image_tokens - clamp_count(extracted_text_tokens)));
}

SavingsPair prompt_cache(std::string_view model, std::int64_t cache_read_tokens) {
  const std::int64_t tokens = clamp_count(cache_read_tokens);
  const double saved_fraction = 1.0 - pricing::CACHE_READ_MULTIPLIER;
  return {tokens,
          core::round_half_even(pricing::input_cost_usd(model, tokens) * saved_fraction, 6)};
}

SavingsPair response_cache(std::string_view model, std::int64_t input_tokens,
                           std::int64_t output_tokens) {
  const std::int64_t input = clamp_count(input_tokens);
  const std::int64_t output = clamp_count(output_tokens);
  const double usd =
      pricing::input_cost_usd(model, input) + pricing::output_cost_usd(model, output);
  return {clamp_count(wide_int{input} + output), core::round_half_even(usd, 6)};
}

}  // namespace tavrik::savings
