// Model price lookup (see pricing.hpp).
#include "savings/pricing.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"

namespace tavrik::savings::pricing {

namespace {

// Dividing first fixes the last bit of the result (1 token at 1.25 costs
// 1.2499999999999999e-06, not 1.25e-06), so every caller gets the same doubles.
double cost_usd(std::int64_t tokens, double rate_per_million) {
  return static_cast<double>(std::max<std::int64_t>(tokens, 0)) / 1'000'000.0 * rate_per_million;
}

}  // namespace

Rates rates(std::string_view model) {
  const std::string name = core::to_lower(model);
  for (const ModelPrice& row : MODEL_PRICES) {
    if (name.find(row.key) != std::string::npos) {
      return row.rates;
    }
  }
  return DEFAULT_RATES;
}

double input_cost_usd(std::string_view model, std::int64_t tokens) {
  return cost_usd(tokens, rates(model).input);
}

double output_cost_usd(std::string_view model, std::int64_t tokens) {
  return cost_usd(tokens, rates(model).output);
}

}  // namespace tavrik::savings::pricing
