// The BERT forward pass behind embedding_model (see bert_encoder.hpp). Dense layers and the two
// attention products are oneDNN matmul primitives over memory that oneDNN does not own (mapped
// weights, per-call activations, except the converted bf16 weights); oneDNN's primitive cache
// makes their repeated creation cheap.
#include "context/bert_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace tavrik::context {

namespace {

using dnnl::memory;
using strides = memory::dims;

// oneDNN wraps memory it does not own; it never writes through a source or weights handle.
memory wrap(const memory::desc& desc, const dnnl::engine& engine, const void* data) {
  return memory(desc, engine, const_cast<void*>(data));
}

// Rounds to nearest, ties to even, as oneDNN's own conversion does; a NaN stays a quiet NaN.
std::uint16_t to_bf16(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<std::uint16_t>(bits >> 16);
}

void run_matmul(dnnl::stream& stream, const dnnl::engine& engine, const memory::desc& src_md,
                const void* src, const memory::desc& weights_md, const void* weights,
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

bool has_native_bf16() {
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
  return (isa & bf16) == bf16;  // the ISA values are nested bit sets; AMX includes this one
}

// The checkpoint's [out, in] matrix read as the [in, out] operand of a product: a transposed
// stride, no copy.
memory::desc weights_view(std::int64_t in, std::int64_t out) {
  return memory::desc({in, out}, memory::data_type::f32, strides{1, in});
}

// The rows a layout is chosen for; the layout oneDNN picks serves products of any row count.
constexpr std::int64_t LAYOUT_ROWS = 128;

}  // namespace

Precision choose_precision(const std::optional<std::string>& setting) {
  if (setting == "fp32") return Precision::fp32;
  if (setting == "bf16") return Precision::bf16;
  return has_native_bf16() ? Precision::bf16 : Precision::fp32;
}

std::string_view precision_name(Precision precision) {
  return precision == Precision::bf16 ? "bf16" : "fp32";
}

BertEncoder::Linear BertEncoder::dense(const SafetensorsFile& weights, const std::string& name,
                                       std::int64_t in, std::int64_t out) const {
  Linear layer{weights.f32(prefix_ + name + ".weight", {out, in}),
               weights.f32(prefix_ + name + ".bias", {out}),
               in,
               out,
               {}};
  if (precision_ == Precision::bf16) try {
      const memory::desc src_md({LAYOUT_ROWS, in}, memory::data_type::bf16, strides{in, 1});
      const memory::desc any_md({in, out}, memory::data_type::bf16, memory::format_tag::any);
      const memory::desc dst_md({LAYOUT_ROWS, out}, memory::data_type::f32, strides{out, 1});
      const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src_md, any_md, dst_md), engine_);
      layer.packed = memory(pd.weights_desc(), engine_);
      memory plain = wrap(weights_view(in, out), engine_, layer.weight);
      dnnl::stream stream(engine_);
      dnnl::reorder(plain, layer.packed).execute(stream, plain, layer.packed);
      stream.wait();
      // Only the bf16 copy is read from now on.
      weights.forget(layer.weight, static_cast<std::size_t>(in * out) * sizeof(float));
    } catch (const dnnl::error& e) {
      throw std::runtime_error(
          std::string("encoder: bf16 matrix products are not available on this "
                      "CPU (oneDNN: ") +
          e.what() + "); set TAVRIK_EMBED_PRECISION=fp32");
    }
  return layer;
}

BertEncoder::BertEncoder(const BertConfig& config, const SafetensorsFile& weights,
                         Precision precision)
    : config_(config),
      precision_(precision),
      prefix_(weights.contains("embeddings.word_embeddings.weight") ? "" : "bert."),
      engine_(dnnl::engine::kind::cpu, 0) {
  const std::int64_t h = config.hidden_size;
  auto tensor = [&](const std::string& name, const std::vector<std::int64_t>& shape) {
    return weights.f32(prefix_ + name, shape);
  };
  auto dense = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    return this->dense(weights, name, in, out);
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
                         std::int64_t rows, float* y, Epilogue epilogue,
                         std::vector<std::uint16_t>& scratch) const {
  const bool bf16 = precision_ == Precision::bf16;
  const void* src = x;
  if (bf16) {
    stream.wait();  // the scratch may still feed the previous product
    scratch.resize(static_cast<std::size_t>(rows * layer.in));
    std::transform(x, x + rows * layer.in, scratch.begin(), to_bf16);
    src = scratch.data();
  }
  const memory::desc src_md({rows, layer.in},
                            bf16 ? memory::data_type::bf16 : memory::data_type::f32,
                            strides{layer.in, 1});
  const memory::desc weights_md =
      bf16 ? layer.packed.get_desc() : weights_view(layer.in, layer.out);
  const void* weights = bf16 ? layer.packed.get_data_handle() : layer.weight;
  const memory::desc bias_md({1, layer.out}, memory::data_type::f32, strides{layer.out, 1});
  const memory::desc dst_md({rows, layer.out}, memory::data_type::f32, strides{layer.out, 1});
  dnnl::primitive_attr attr;
  dnnl::post_ops ops;
  if (epilogue == Epilogue::gelu)
    ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
  if (epilogue == Epilogue::residual) ops.append_sum(1.0f);
  attr.set_post_ops(ops);
  run_matmul(stream, engine_, src_md, src, weights_md, weights, bias_md, layer.bias, dst_md, y,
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
  const dnnl::softmax_forward softmax(dnnl::softmax_forward::primitive_desc(
      dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, scores_md, 2), engine_));
  memory scores_memory = wrap(scores_md, engine_, scores);
  softmax.execute(stream, {{DNNL_ARG_SRC, scores_memory}, {DNNL_ARG_DST, scores_memory}});
  run_matmul(stream, engine_, scores_md, scores, v_md, v, {}, nullptr, q_md, context, {});
}

// Written out rather than a oneDNN primitive: a primitive is compiled for each row count, and
// batches come in every row count. Sums run in LANES interleaved partial sums, which the compiler
// keeps in one vector register.
void BertEncoder::layer_norm(dnnl::stream& stream, float* x, std::int64_t rows,
                             const Norm& norm) const {
  constexpr std::int64_t LANES = 16;
  const std::int64_t h = config_.hidden_size;
  auto sum = [h](auto&& term) {
    float partial[LANES] = {};
    std::int64_t i = 0;
    for (; i + LANES <= h; i += LANES)
      for (std::int64_t j = 0; j < LANES; ++j) partial[j] += term(i + j);
    for (; i < h; ++i) partial[0] += term(i);
    float total = 0.0f;
    for (const float p : partial) total += p;
    return total;
  };
  stream.wait();
  for (std::int64_t r = 0; r < rows; ++r) {
    float* row = x + r * h;
    const float mean = sum([row](std::int64_t i) { return row[i]; }) / static_cast<float>(h);
    const float variance =
        sum([row, mean](std::int64_t i) { return (row[i] - mean) * (row[i] - mean); }) /
        static_cast<float>(h);
    const float inverse = 1.0f / std::sqrt(variance + static_cast<float>(config_.layer_norm_eps));
    for (std::int64_t i = 0; i < h; ++i)
      row[i] = (row[i] - mean) * inverse * norm.gamma[i] + norm.beta[i];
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
  dnnl::stream stream(engine_);
  layer_norm(stream, x.data(), total, embedding_norm_);

  std::vector<float> q(x.size()), k(x.size()), v(x.size()), context(x.size());
  std::vector<float> inner(static_cast<std::size_t>(total * config_.intermediate_size));
  std::vector<float> scores(static_cast<std::size_t>(config_.num_heads * longest * longest));
  std::vector<std::uint16_t> scratch;
  for (const Layer& layer : layers_) {
    linear(stream, layer.query, x.data(), total, q.data(), Epilogue::none, scratch);
    linear(stream, layer.key, x.data(), total, k.data(), Epilogue::none, scratch);
    linear(stream, layer.value, x.data(), total, v.data(), Epilogue::none, scratch);
    std::int64_t start = 0;
    for (const auto& ids : batch) {
      const auto length = static_cast<std::int64_t>(ids.size());
      const std::int64_t offset = start * h;
      attention(stream, q.data() + offset, k.data() + offset, v.data() + offset, length,
                scores.data(), context.data() + offset);
      start += length;
    }
    // x, the layer's input, is the residual of the attention block and then, normalised, the
    // input and residual of the feed-forward block.
    linear(stream, layer.attention_out, context.data(), total, x.data(), Epilogue::residual,
           scratch);
    layer_norm(stream, x.data(), total, layer.attention_norm);
    linear(stream, layer.intermediate, x.data(), total, inner.data(), Epilogue::gelu, scratch);
    linear(stream, layer.output, inner.data(), total, x.data(), Epilogue::residual, scratch);
    layer_norm(stream, x.data(), total, layer.output_norm);
  }
  stream.wait();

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
