// Quantization and dequantization of a dense layer's operands (see int8_quantization.hpp). The
// loops are written so that the compiler vectorizes them: rounding is x + 0.5 truncated, on values
// already clamped to be non-negative.
#include "context/int8_quantization.hpp"

#include <algorithm>
#include <cmath>

namespace tavrik::context {

QuantizedWeights quantize_weights(const float* w, std::int64_t out, std::int64_t in, int limit) {
  QuantizedWeights q;
  q.values.resize(static_cast<std::size_t>(out * in));
  q.scales.resize(static_cast<std::size_t>(out));
  q.sums.resize(static_cast<std::size_t>(out));
  const float top = static_cast<float>(limit);
#pragma omp parallel for schedule(static)
  for (std::int64_t n = 0; n < out; ++n) {
    const float* row = w + n * in;
    float largest = 0.0f;
    for (std::int64_t k = 0; k < in; ++k) largest = std::max(largest, std::abs(row[k]));
    const float scale = largest > 0.0f ? largest / top : 1.0f;
    std::int32_t sum = 0;
    for (std::int64_t k = 0; k < in; ++k) {
      const float v = std::clamp(row[k] / scale, -top, top);
      const auto rounded = static_cast<std::int32_t>(std::round(v));
      q.values[static_cast<std::size_t>(n * in + k)] = static_cast<std::int8_t>(rounded);
      sum += rounded;
    }
    q.scales[static_cast<std::size_t>(n)] = scale;
    q.sums[static_cast<std::size_t>(n)] = sum;
  }
  return q;
}

void quantize_rows(const float* x, std::int64_t rows, std::int64_t cols, QuantizedRows& out) {
  out.values.resize(static_cast<std::size_t>(rows * cols));
  out.scales.resize(static_cast<std::size_t>(rows));
  out.zeros.resize(static_cast<std::size_t>(rows));
#pragma omp parallel for schedule(static)
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = x + r * cols;
    float low = 0.0f, high = 0.0f;
    for (std::int64_t i = 0; i < cols; ++i) {
      low = std::min(low, row[i]);
      high = std::max(high, row[i]);
    }
    const float scale = high > low ? (high - low) / 255.0f : 1.0f;
    const float zero = std::round(-low / scale);
    const float inverse = 1.0f / scale;
    std::uint8_t* q = out.values.data() + r * cols;
    for (std::int64_t i = 0; i < cols; ++i) {
      const float v = std::clamp(row[i] * inverse + zero, 0.0f, 255.0f);
      q[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(v + 0.5f));
    }
    out.scales[static_cast<std::size_t>(r)] = scale;
    out.zeros[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(zero);
  }
}

void dequantize(const std::int32_t* acc, const QuantizedRows& x, const float* weight_scales,
                const std::int32_t* weight_sums, const float* bias, std::int64_t rows,
                std::int64_t out, float* y, bool accumulate) {
#pragma omp parallel for schedule(static)
  for (std::int64_t m = 0; m < rows; ++m) {
    const float row_scale = x.scales[static_cast<std::size_t>(m)];
    const std::int32_t zero = x.zeros[static_cast<std::size_t>(m)];
    const std::int32_t* in = acc + m * out;
    float* dst = y + m * out;
    for (std::int64_t n = 0; n < out; ++n) {
      const float v =
          row_scale * weight_scales[n] * static_cast<float>(in[n] - zero * weight_sums[n]) +
          bias[n];
      dst[n] = accumulate ? dst[n] + v : v;
    }
  }
}

}  // namespace tavrik::context
