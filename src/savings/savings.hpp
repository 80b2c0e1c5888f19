// Savings calculators: each kind of saving the engine achieves becomes a pair of
// tokens saved and US dollars saved, priced at the rates of the model the request
// names. A saving is never negative: negative counts and negative differences are
// raised to 0 before pricing, and counts too large for int64 saturate.
// Pure functions; safe on any thread; throw nothing but std::bad_alloc.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrik::savings {

struct SavingsPair {
  std::int64_t tokens_saved;  // never below 0
  double usd_saved;           // never below 0.0
};

// Input tokens that one PDF page costs when sent to a model as a page image.
inline constexpr std::int64_t PDF_IMAGE_TOKENS_PER_PAGE = 1600;

// Code that context selection left out: naive - selected tokens, unrounded dollars.
SavingsPair context_selection(std::string_view model, std::int64_t naive_context_tokens,
                              std::int64_t selected_context_tokens);

// Tokens that compressing the selected code removed, unrounded dollars.
SavingsPair compression(std::string_view model, std::int64_t saved_tokens);

// Page images replaced by extracted text: pages * 1600 - text tokens, unrounded dollars.
SavingsPair pdf(std::string_view model, std::int64_t page_count,
                std::int64_t extracted_text_tokens);

// Prompt tokens the provider read from its cache, which bills them at
// CACHE_READ_MULTIPLIER of the input price: nine tenths saved, rounded to 6 decimals.
SavingsPair prompt_cache(std::string_view model, std::int64_t cache_read_tokens);

// A whole call answered from the response cache: input plus output tokens and
// their input plus output cost, rounded to 6 decimals.
SavingsPair response_cache(std::string_view model, std::int64_t input_tokens,
                           std::int64_t output_tokens);

}  // namespace tavrik::savings
