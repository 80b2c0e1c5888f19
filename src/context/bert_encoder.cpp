// The BERT forward pass behind embedding_model (see bert_encoder.hpp). Dense layers and the two
// attention products are oneDNN matmul primitives over memory that oneDNN does not own (mapped
// weights, per-call activations); oneDNN's primitive cache makes their repeated creation cheap.
#include "context/bert_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace tavrik::context {

namespace {

using dnnl::memory;
using strides = memory::dims;

// oneDNN wraps memory it does not own; it never writes through a source or weights handle.
memory wrap(const memory::desc& desc, const dnnl::engine& engine, const float* data) {
  return memory(desc, engine, const_cast<float*>(data));
}

void run_matmul(dnnl::stream& stream, const dnnl::engine& engine, const memory::desc& src_md,
                const float* src, const memory::desc& weights_md, const float* weights,
                const memory::desc& bias_md, const float* bias, const memory::desc& dst_md,
                float* dst, const dnnl::primitive_attr& attr) {
  const dnnl::matmul::desc desc = bias != nullptr
                                      ? dnnl::matmul::desc(src_md, weights_md, bias_md, dst_md)
                                      : dnnl::matmul::desc(src_md, weights_md, dst_md);
  const dnnl::matmul primitive(dnnl::matmul::primitive_desc(desc, attr, engine));
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, wrap(src_md, engine, src)},
                                       {DNNL_ARG_WEIGHTS, wrap(weights_md, engine, weights)},
                                       {DNNL_ARG_DST, wrap(dst_md, engine, dst)}};
  if (bias != nullptr) args.emplace(DNNL_ARG_BIAS, wrap(bias_md, engine, bias));
  primitive.execute(stream, args);
}

}  // namespace

BertEncoder::BertEncoder(const BertConfig& config, const SafetensorsFile& weights)
    : config_(config), engine_(dnnl::engine::kind::cpu, 0) {
  const std::int64_t h = config.hidden_size;
  const std::string prefix = weights.contains("embeddings.word_embeddings.weight") ? "" : "bert.";
  auto tensor = [&](const std::string& name, const std::vector<std::int64_t>& shape) {
    return weights.f32(prefix + name, shape);
  };
  auto dense = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    return Linear{tensor(name + ".weight", {out, in}), tensor(name + ".bias", {out}), in, out};
  };
  auto norm = [&](const std::string& name) {
    return Norm{tensor(name + ".weight", {h}), tensor(name + ".bias", {h})};
  };
  word_embeddings_ = tensor("embeddings.word_embeddings.weight", {config.vocab_size, h});
  position_embeddings_ = tensor("embeddings.position_embeddings.weight", {config.max_positions, h});
  token_type_embeddings_ =
      tensor("embeddings.token_type_embeddings.weight", {config.type_vocab_size, h});
  embedding_norm_ = norm("embeddings.LayerNorm");
  for (std::int64_t n = 0; n < config.num_layers; ++n) {
    const std::string p = "encoder.layer." + std::to_string(n) + ".";
    Layer layer;
    layer.query = dense(p + "attention.self.query", h, h);
    layer.key = dense(p + "attention.self.key", h, h);
    layer.value = dense(p + "attention.self.value", h, h);
    layer.attention_out = dense(p + "attention.output.dense", h, h);
    layer.attention_norm = norm(p + "attention.output.LayerNorm");
    layer.intermediate = dense(p + "intermediate.dense", h, config.intermediate_size);
    layer.output = dense(p + "output.dense", config.intermediate_size, h);
    layer.output_norm = norm(p + "output.LayerNorm");
    layers_.push_back(layer);
  }
}

void BertEncoder::linear(dnnl::stream& stream, const Linear& layer, const float* x,
                         std::int64_t rows, float* y, bool gelu) const {
  const memory::desc src_md({rows, layer.in}, memory::data_type::f32, strides{layer.in, 1});
  // The checkpoint's [out, in] matrix read as the [in, out] operand: a transposed stride.
  const memory::desc weights_md({layer.in, layer.out}, memory::data_type::f32,
                                strides{1, layer.in});
  const memory::desc bias_md({1, layer.out}, memory::data_type::f32, strides{layer.out, 1});
  const memory::desc dst_md({rows, layer.out}, memory::data_type::f32, strides{layer.out, 1});
  dnnl::primitive_attr attr;
  if (gelu) {
    dnnl::post_ops ops;
    ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
    attr.set_post_ops(ops);
  }
  run_matmul(stream, engine_, src_md, x, weights_md, layer.weight, bias_md, layer.bias, dst_md, y,
             attr);
}

void BertEncoder::attention(dnnl::stream& stream, const float* q, const float* k, const float* v,
                            std::int64_t length, float* scores, float* context) const {
  const std::int64_t heads = config_.num_heads;
  const std::int64_t h = config_.hidden_size;
  const std::int64_t d = h / heads;
  // Heads are strided views of the packed [length, hidden] rows: no copies.
  const memory::desc q_md({heads, length, d}, memory::data_type::f32, strides{d, h, 1});
  const memory::desc k_t_md({heads, d, length}, memory::data_type::f32, strides{d, 1, h});
  const memory::desc scores_md({heads, length, length}, memory::data_type::f32,
                               strides{length * length, length, 1});
  const memory::desc v_md({heads, length, d}, memory::data_type::f32, strides{d, h, 1});
  dnnl::primitive_attr scaled;
  scaled.set_output_scales(0, {1.0f / std::sqrt(static_cast<float>(d))});
  run_matmul(stream, engine_, q_md, q, k_t_md, k, {}, nullptr, scores_md, scores, scaled);
  stream.wait();
  for (std::int64_t row = 0; row < heads * length; ++row) {
    float* s = scores + row * length;
    const float top = *std::max_element(s, s + length);
    float sum = 0.0f;
    for (std::int64_t j = 0; j < length; ++j) {
      s[j] = std::exp(s[j] - top);
      sum += s[j];
    }
    for (std::int64_t j = 0; j < length; ++j) s[j] /= sum;
  }
  run_matmul(stream, engine_, scores_md, scores, v_md, v, {}, nullptr, q_md, context, {});
}

void BertEncoder::add_and_norm(const float* residual, float* x, std::int64_t rows,
                               const Norm& norm) const {
  const std::int64_t h = config_.hidden_size;
  for (std::int64_t r = 0; r < rows; ++r) {
    float* row = x + r * h;
    if (residual != nullptr)
      for (std::int64_t i = 0; i < h; ++i) row[i] += residual[r * h + i];
    double mean = 0.0;
    for (std::int64_t i = 0; i < h; ++i) mean += row[i];
    mean /= static_cast<double>(h);
    double variance = 0.0;
    for (std::int64_t i = 0; i < h; ++i) variance += (row[i] - mean) * (row[i] - mean);
    variance /= static_cast<double>(h);
    const double inverse = 1.0 / std::sqrt(variance + config_.layer_norm_eps);
    for (std::int64_t i = 0; i < h; ++i)
      row[i] = static_cast<float>((row[i] - mean) * inverse * norm.gamma[i] + norm.beta[i]);
  }
}

std::vector<std::vector<float>> BertEncoder::encode(
    std::span<const std::vector<std::int32_t>> batch) const {
  const std::int64_t h = config_.hidden_size;
  std::int64_t total = 0;
  std::int64_t longest = 0;
  for (const auto& ids : batch) {
    const auto length = static_cast<std::int64_t>(ids.size());
    if (length < 1 || length > config_.max_positions)
      throw std::runtime_error("encoder: a sequence of " + std::to_string(length) +
                               " tokens is outside 1.." + std::to_string(config_.max_positions));
    for (const auto id : ids)
      if (id < 0 || id >= config_.vocab_size)
        throw std::runtime_error("encoder: token id " + std::to_string(id) +
                                 " is outside the vocabulary of " +
                                 std::to_string(config_.vocab_size));
    total += length;
    longest = std::max(longest, length);
  }
  std::vector<std::vector<float>> pooled;
  if (total == 0) return pooled;

  // Every text's tokens, packed row after row: x is the running hidden state.
  std::vector<float> x(static_cast<std::size_t>(total * h));
  std::int64_t row = 0;
  for (const auto& ids : batch) {
    for (std::size_t pos = 0; pos < ids.size(); ++pos, ++row) {
      const float* word = word_embeddings_ + static_cast<std::int64_t>(ids[pos]) * h;
      const float* position = position_embeddings_ + static_cast<std::int64_t>(pos) * h;
      for (std::int64_t i = 0; i < h; ++i)
        x[row * h + i] = word[i] + position[i] + token_type_embeddings_[i];
    }
  }
  add_and_norm(nullptr, x.data(), total, embedding_norm_);

  std::vector<float> q(x.size()), k(x.size()), v(x.size()), context(x.size()), attended(x.size());
  std::vector<float> inner(static_cast<std::size_t>(total * config_.intermediate_size));
  std::vector<float> scores(static_cast<std::size_t>(config_.num_heads * longest * longest));
  dnnl::stream stream(engine_);
  for (const Layer& layer : layers_) {
    linear(stream, layer.query, x.data(), total, q.data(), false);
    linear(stream, layer.key, x.data(), total, k.data(), false);
    linear(stream, layer.value, x.data(), total, v.data(), false);
    std::int64_t start = 0;
    for (const auto& ids : batch) {
      const auto length = static_cast<std::int64_t>(ids.size());
      const std::int64_t offset = start * h;
      attention(stream, q.data() + offset, k.data() + offset, v.data() + offset, length,
                scores.data(), context.data() + offset);
      stream.wait();
      start += length;
    }
    linear(stream, layer.attention_out, context.data(), total, attended.data(), false);
    stream.wait();
    add_and_norm(x.data(), attended.data(), total, layer.attention_norm);
    linear(stream, layer.intermediate, attended.data(), total, inner.data(), true);
    linear(stream, layer.output, inner.data(), total, x.data(), false);
    stream.wait();
    add_and_norm(attended.data(), x.data(), total, layer.output_norm);
  }

  // Mean over every token of the text: all rows are real tokens, none is padding.
  std::int64_t start = 0;
  for (const auto& ids : batch) {
    const auto length = static_cast<std::int64_t>(ids.size());
    std::vector<double> sum(static_cast<std::size_t>(h), 0.0);
    for (std::int64_t r = start; r < start + length; ++r)
      for (std::int64_t i = 0; i < h; ++i) sum[i] += x[r * h + i];
    std::vector<float> mean(static_cast<std::size_t>(h));
    for (std::int64_t i = 0; i < h; ++i)
      mean[i] = static_cast<float>(sum[i] / static_cast<double>(length));
    pooled.push_back(std::move(mean));
    start += length;
  }
  return pooled;
}

}  // namespace tavrik::context
