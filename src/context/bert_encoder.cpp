// The BERT forward pass behind embedding_model (see bert_encoder.hpp). Dense layers and the two
// attention products are oneDNN primitives over memory that oneDNN does not own (mapped weights,
// per-call activations, except the converted bf16 and int8 weights); oneDNN's primitive cache
// makes their repeated creation cheap. The work between the products (embeddings, LayerNorm,
// number conversions, pooling) is spread over the same OpenMP threads that run oneDNN's kernels,
// so that no thread waits while another runs it alone.
#include "context/bert_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <omp.h>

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
                void* dst, const dnnl::primitive_attr& attr) {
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
memory::desc weights_view(std::int64_t in, std::int64_t out, memory::data_type type) {
  return memory::desc({in, out}, type, strides{1, in});
}

memory::desc rows_desc(std::int64_t rows, std::int64_t cols, memory::data_type type) {
  return memory::desc({rows, cols}, type, strides{cols, 1});
}

// The rows a layout is chosen for; the layout oneDNN picks serves products of any row count.
constexpr std::int64_t LAYOUT_ROWS = 128;

// The largest s8 weight magnitude whose u8 x s8 products oneDNN computes exactly on this CPU.
// Without VNNI the kernels add pairs of u8 x s8 products in 16 bits with saturation
// (vpmaddubsw), so the weights keep to -63..63 (the runtimes' "reduced range"): 2 x 255 x 63 fits.
// Found by running the worst case rather than by reading CPU flags, so that a kernel oneDNN adds
// or drops for a CPU cannot make the products silently wrong.
int int8_weight_limit(const dnnl::engine& engine) {
  constexpr std::int64_t N = 64;
  const std::vector<std::uint8_t> src(N * N, 255);
  const std::vector<std::int8_t> weights(N * N, -127);
  std::vector<std::int32_t> dst(N * N);
  dnnl::stream stream(engine);
  run_matmul(stream, engine, rows_desc(N, N, memory::data_type::u8), src.data(),
             rows_desc(N, N, memory::data_type::s8), weights.data(), {}, nullptr,
             rows_desc(N, N, memory::data_type::s32), dst.data(), {});
  stream.wait();
  const bool exact =
      std::all_of(dst.begin(), dst.end(), [](std::int32_t v) { return v == 255 * -127 * N; });
  return exact ? 127 : 63;
}

}  // namespace

Precision choose_precision(const std::optional<std::string>& setting) {
  if (setting == "fp32") return Precision::fp32;
  if (setting == "bf16") return Precision::bf16;
  if (setting == "int8") return Precision::int8;
  return has_native_bf16() ? Precision::bf16 : Precision::fp32;
}

std::string_view precision_name(Precision precision) {
  switch (precision) {
    case Precision::bf16:
      return "bf16";
    case Precision::int8:
      return "int8";
    case Precision::fp32:
      break;
  }
  return "fp32";
}

BertEncoder::Linear BertEncoder::dense(const SafetensorsFile& weights, const std::string& name,
                                       std::int64_t in, std::int64_t out) const {
  Linear layer{weights.f32(prefix_ + name + ".weight", {out, in}),
               weights.f32(prefix_ + name + ".bias", {out}),
               in,
               out,
               {},
               {},
               {}};
  if (precision_ == Precision::fp32) return layer;
  // Converted once into the layout oneDNN's kernels read fastest.
  const bool bf16 = precision_ == Precision::bf16;
  const auto src_type = bf16 ? memory::data_type::bf16 : memory::data_type::u8;
  const auto weights_type = bf16 ? memory::data_type::bf16 : memory::data_type::s8;
  const auto dst_type = bf16 ? memory::data_type::f32 : memory::data_type::s32;
  try {
    const memory::desc any_md({in, out}, weights_type, memory::format_tag::any);
    const dnnl::matmul::primitive_desc pd(
        dnnl::matmul::desc(rows_desc(LAYOUT_ROWS, in, src_type), any_md,
                           rows_desc(LAYOUT_ROWS, out, dst_type)),
        engine_);
    layer.packed = memory(pd.weights_desc(), engine_);
    dnnl::stream stream(engine_);
    if (bf16) {
      memory plain = wrap(weights_view(in, out, memory::data_type::f32), engine_, layer.weight);
      dnnl::reorder(plain, layer.packed).execute(stream, plain, layer.packed);
    } else {
      QuantizedWeights quantized = quantize_weights(layer.weight, out, in, int8_weight_limit_);
      memory plain =
          wrap(weights_view(in, out, memory::data_type::s8), engine_, quantized.values.data());
      dnnl::reorder(plain, layer.packed).execute(stream, plain, layer.packed);
      stream.wait();
      layer.scales = std::move(quantized.scales);
      layer.sums = std::move(quantized.sums);
    }
    stream.wait();
  } catch (const dnnl::error& e) {
    const std::string name_of(precision_name(precision_));
    throw std::runtime_error("encoder: " + name_of +
                             " matrix products are not available on this CPU (oneDNN: " + e.what() +
                             "); set TAVRIK_EMBED_PRECISION=fp32");
  }
  // Only the converted copy is read from now on.
  weights.forget(layer.weight, static_cast<std::size_t>(in * out) * sizeof(float));
  return layer;
}

BertEncoder::BertEncoder(const BertConfig& config, const SafetensorsFile& weights,
                         Precision precision)
    : config_(config),
      precision_(precision),
      prefix_(weights.contains("embeddings.word_embeddings.weight") ? "" : "bert."),
      engine_(dnnl::engine::kind::cpu, 0),
      int8_weight_limit_(precision == Precision::int8 ? int8_weight_limit(engine_) : 0) {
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
    layers_.push_back(std::move(layer));
  }
}

void BertEncoder::linear(dnnl::stream& stream, const Linear& layer, const float* x,
                         std::int64_t rows, float* y, Epilogue epilogue, Scratch& scratch) const {
  if (precision_ == Precision::int8)
    return linear_int8(stream, layer, x, rows, y, epilogue, scratch);
  const bool bf16 = precision_ == Precision::bf16;
  const void* src = x;
  if (bf16) {
    stream.wait();  // the scratch may still feed the previous product
    scratch.bf16.resize(static_cast<std::size_t>(rows * layer.in));
    std::uint16_t* out = scratch.bf16.data();
    const std::int64_t size = rows * layer.in;
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < size; ++i) out[i] = to_bf16(x[i]);
    src = out;
  }
  const auto src_type = bf16 ? memory::data_type::bf16 : memory::data_type::f32;
  const memory::desc weights_md =
      bf16 ? layer.packed.get_desc() : weights_view(layer.in, layer.out, memory::data_type::f32);
  const void* weights = bf16 ? layer.packed.get_data_handle() : layer.weight;
  dnnl::primitive_attr attr;
  dnnl::post_ops ops;
  if (epilogue == Epilogue::gelu)
    ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
  if (epilogue == Epilogue::residual) ops.append_sum(1.0f);
  attr.set_post_ops(ops);
  run_matmul(stream, engine_, rows_desc(rows, layer.in, src_type), src, weights_md, weights,
             rows_desc(1, layer.out, memory::data_type::f32), layer.bias,
             rows_desc(rows, layer.out, memory::data_type::f32), y, attr);
}

// u8 rows x s8 weights into s32, then the scales, zero points, bias and residual in one pass over
// the result; GELU, where asked, as oneDNN's own eltwise primitive on the floats.
void BertEncoder::linear_int8(dnnl::stream& stream, const Linear& layer, const float* x,
                              std::int64_t rows, float* y, Epilogue epilogue,
                              Scratch& scratch) const {
  stream.wait();  // x is the result of the previous primitive
  quantize_rows(x, rows, layer.in, scratch.rows);
  scratch.products.resize(static_cast<std::size_t>(rows * layer.out));
  run_matmul(stream, engine_, rows_desc(rows, layer.in, memory::data_type::u8),
             scratch.rows.values.data(), layer.packed.get_desc(), layer.packed.get_data_handle(),
             {}, nullptr, rows_desc(rows, layer.out, memory::data_type::s32),
             scratch.products.data(), {});
  stream.wait();
  dequantize(scratch.products.data(), scratch.rows, layer.scales.data(), layer.sums.data(),
             layer.bias, rows, layer.out, y, epilogue == Epilogue::residual);
  if (epilogue == Epilogue::gelu) {
    const memory::desc md = rows_desc(rows, layer.out, memory::data_type::f32);
    const dnnl::eltwise_forward gelu(dnnl::eltwise_forward::primitive_desc(
        dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference,
                                    dnnl::algorithm::eltwise_gelu_erf, md, 0.0f, 0.0f),
        engine_));
    memory values = wrap(md, engine_, y);
    gelu.execute(stream, {{DNNL_ARG_SRC, values}, {DNNL_ARG_DST, values}});
  }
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
  const auto eps = static_cast<float>(config_.layer_norm_eps);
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
#pragma omp parallel for schedule(static)
  for (std::int64_t r = 0; r < rows; ++r) {
    float* row = x + r * h;
    const float mean = sum([row](std::int64_t i) { return row[i]; }) / static_cast<float>(h);
    const float variance =
        sum([row, mean](std::int64_t i) { return (row[i] - mean) * (row[i] - mean); }) /
        static_cast<float>(h);
    const float inverse = 1.0f / std::sqrt(variance + eps);
    for (std::int64_t i = 0; i < h; ++i)
      row[i] = (row[i] - mean) * inverse * norm.gamma[i] + norm.beta[i];
  }
}

std::vector<std::vector<float>> BertEncoder::encode(
    std::span<const std::vector<std::int32_t>> batch) const {
  const std::int64_t h = config_.hidden_size;
  // starts[t]: the first row of text t; one past the last row at the end.
  std::vector<std::int64_t> starts{0};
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
    starts.push_back(starts.back() + length);
    longest = std::max(longest, length);
  }
  const std::int64_t total = starts.back();
  const auto texts = static_cast<std::int64_t>(batch.size());
  std::vector<std::vector<float>> pooled;
  if (total == 0) return pooled;

  // Every text's tokens, packed row after row: x is the running hidden state.
  std::vector<float> x(static_cast<std::size_t>(total * h));
#pragma omp parallel for schedule(static)
  for (std::int64_t t = 0; t < texts; ++t) {
    const auto& ids = batch[static_cast<std::size_t>(t)];
    for (std::int64_t pos = 0; pos < starts[t + 1] - starts[t]; ++pos) {
      const float* word = word_embeddings_ + static_cast<std::int64_t>(ids[pos]) * h;
      const float* position = position_embeddings_ + pos * h;
      float* row = x.data() + (starts[t] + pos) * h;
      for (std::int64_t i = 0; i < h; ++i)
        row[i] = word[i] + position[i] + token_type_embeddings_[i];
    }
  }
  dnnl::stream stream(engine_);
  layer_norm(stream, x.data(), total, embedding_norm_);

  std::vector<float> q(x.size()), k(x.size()), v(x.size()), context(x.size());
  std::vector<float> inner(static_cast<std::size_t>(total * config_.intermediate_size));
  const int threads = omp_get_max_threads();
  const std::int64_t scores_size = config_.num_heads * longest * longest;
  std::vector<float> scores(static_cast<std::size_t>(threads * scores_size));
  Scratch scratch;
  for (const Layer& layer : layers_) {
    linear(stream, layer.query, x.data(), total, q.data(), Epilogue::none, scratch);
    linear(stream, layer.key, x.data(), total, k.data(), Epilogue::none, scratch);
    linear(stream, layer.value, x.data(), total, v.data(), Epilogue::none, scratch);
    stream.wait();
    // Texts are shared out among the threads, each running a whole text's attention on its own
    // (oneDNN runs a primitive on one thread inside a parallel region): one fork per layer rather
    // than three per text, and no small product split in two.
    std::exception_ptr failure;
#pragma omp parallel num_threads(threads)
    {
      dnnl::stream own(engine_);
      float* own_scores = scores.data() + omp_get_thread_num() * scores_size;
#pragma omp for schedule(dynamic)
      for (std::int64_t t = 0; t < texts; ++t) {
        const std::int64_t offset = starts[t] * h;
        try {
          attention(own, q.data() + offset, k.data() + offset, v.data() + offset,
                    starts[t + 1] - starts[t], own_scores, context.data() + offset);
        } catch (...) {
#pragma omp critical
          if (!failure) failure = std::current_exception();
        }
      }
    }
    if (failure) std::rethrow_exception(failure);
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
  pooled.assign(batch.size(), std::vector<float>(static_cast<std::size_t>(h)));
  std::vector<double> sums(static_cast<std::size_t>(threads * h));
#pragma omp parallel for schedule(dynamic) num_threads(threads)
  for (std::int64_t t = 0; t < texts; ++t) {
    double* sum = sums.data() + omp_get_thread_num() * h;
    std::fill(sum, sum + h, 0.0);
    for (std::int64_t r = starts[t]; r < starts[t + 1]; ++r)
      for (std::int64_t i = 0; i < h; ++i) sum[i] += x[r * h + i];
    const auto length = static_cast<double>(starts[t + 1] - starts[t]);
    float* mean = pooled[static_cast<std::size_t>(t)].data();
    for (std::int64_t i = 0; i < h; ++i) mean[i] = static_cast<float>(sum[i] / length);
  }
  return pooled;
}

}  // namespace tavrik::context
