// Prices per model, so that every saving is priced at the rates of the model the
// user really calls. Model names are free strings, so they are matched against an
// ordered table of name fragments: the first fragment found in the lower-cased
// name wins, and a name that holds none gets DEFAULT_RATES. The prices are
// constants of the engine.
// Pure functions; safe on any thread; throw nothing but std::bad_alloc.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavrik::savings::pricing {

// US dollars per million tokens.
struct Rates {
  double input;
  double output;
};

struct ModelPrice {
  std::string_view key;  // a fragment of a lower-cased model name
  Rates rates;
};

// Row order matters: each longer key stands above the shorter keys it contains
// ("gpt-4o-mini" above "gpt-4o", the specific Gemini versions above "gemini").
inline constexpr std::array<ModelPrice, 16> MODEL_PRICES{{
    {"fable", {10.0, 50.0}},
    {"opus", {5.0, 25.0}},
    {"sonnet", {3.0, 15.0}},
    {"haiku", {1.0, 5.0}},
    {"gpt-4o-mini", {0.15, 0.6}},
    {"gpt-4o", {2.5, 10.0}},
    {"o1", {15.0, 60.0}},
    {"gemini-2.0-flash", {0.075, 0.3}},
    {"gemini-1.5-flash", {0.075, 0.3}},
    {"gemini-1.5-pro", {1.25, 5.0}},
    {"gemini-2", {1.25, 5.0}},
    {"gemini", {1.25, 5.0}},
    {"deepseek", {0.28, 0.42}},
    {"mistral", {2.0, 6.0}},
    {"grok", {3.0, 15.0}},
    {"llama", {0.2, 0.3}},
}};

inline constexpr Rates DEFAULT_RATES{3.0, 15.0};

// The fraction of the input price that a prompt-cache read costs.
inline constexpr double CACHE_READ_MULTIPLIER = 0.1;

// Rates of the first MODEL_PRICES row whose key occurs in the model name after
// Unicode lower-casing; DEFAULT_RATES when none does (the empty name included).
Rates rates(std::string_view model);

// Unrounded price of that many tokens: a negative count costs 0.0; otherwise
// (tokens / 1e6) * rate in double precision, dividing first.
double input_cost_usd(std::string_view model, std::int64_t tokens);
double output_cost_usd(std::string_view model, std::int64_t tokens);

}  // namespace tavrik::savings::pricing
