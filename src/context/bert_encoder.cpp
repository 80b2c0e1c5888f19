// The BERT forward pass behind embedding_model (see bert_encoder.hpp). Dense layers and the two
// attention products are oneDNN primitives over memory that oneDNN does not own (per-call
// activations, mapped tensors), except the weights, converted at load into oneDNN's own layout;
// oneDNN's primitive cache makes the primitives' repeated creation cheap. The work between the
// products (embeddings, LayerNorm, the copies of attention heads, pooling) is spread over the same
// OpenMP threads that run oneDNN's kernels, so that no thread waits while another runs it alone;
// in int8 each thread takes blocks of rows through a product and the work that follows it.
#include "context/bert_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <omp.h>

#include "context/bf16.hpp"
#include "core/vector_clones.hpp"

namespace tavrik::context {

namespace {

using dnnl::memory;
using strides = memory::dims;

// oneDNN wraps memory it does not own; it never writes through a source or weights handle.
memory wrap(const memory::desc& desc, const dnnl::engine& engine, const void* data) {
  return memory(desc, engine, const_cast<void*>(data));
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

// Sums run in LANES interleaved partial sums, which the compiler keeps in vector registers.
TAVRIK_VECTOR_CLONES
void normalize_row(float* row, std::int64_t h, const float* gamma, const float* beta, float eps,
                   std::uint16_t* bf16) {
  constexpr std::int64_t LANES = 16;
  auto sum = [row, h](auto&& term) {
    float partial[LANES] = {};
    std::int64_t i = 0;
    for (; i + LANES <= h; i += LANES)
      for (std::int64_t j = 0; j < LANES; ++j) partial[j] += term(row[i + j]);
    for (; i < h; ++i) partial[0] += term(row[i]);
    float total = 0.0f;
    for (const float p : partial) total += p;
    return total;
  };
  const float mean = sum([](float v) { return v; }) / static_cast<float>(h);
  const float variance =
      sum([mean](float v) { return (v - mean) * (v - mean); }) / static_cast<float>(h);
  const float inverse = 1.0f / std::sqrt(variance + eps);
  for (std::int64_t i = 0; i < h; ++i) row[i] = (row[i] - mean) * inverse * gamma[i] + beta[i];
  if (bf16 != nullptr)
    for (std::int64_t i = 0; i < h; ++i) bf16[i] = to_bf16(row[i]);
}

// Runs body(stream, i) for every i in [0, count) on the OpenMP threads, each thread with a stream
// of its own (oneDNN runs a primitive on its calling thread alone inside a parallel region); the
// first exception is rethrown once all are done.
template <typename Body>
void for_each_on_threads(const dnnl::engine& engine, std::int64_t count, Body&& body) {
  std::exception_ptr failure;
#pragma omp parallel
  {
    dnnl::stream own(engine);
#pragma omp for schedule(dynamic)
    for (std::int64_t i = 0; i < count; ++i) {
      try {
        body(own, i);
      } catch (...) {
#pragma omp critical
        if (!failure) failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// In int8 each thread takes ROW_BLOCK rows at a time through a product and what follows it, so
// that the block's s32 results stay in the thread's cache instead of passing through memory for
// the whole batch (for 32 texts of 128 tokens, 25 MB of s32 for the up product of every layer);
// on this many rows oneDNN's integer products, one per thread, run as fast as one product over
// the batch on every thread. body(stream, first, n, products) gets the thread's own stream and
// s32 buffer.
constexpr std::int64_t ROW_BLOCK = 128;

template <typename Body>
void for_each_row_block(const dnnl::engine& engine, std::int64_t rows, Body&& body) {
  for_each_on_threads(engine, (rows + ROW_BLOCK - 1) / ROW_BLOCK,
                      [&](dnnl::stream& own, std::int64_t b) {
                        thread_local std::vector<std::int32_t> products;
                        const std::int64_t first = b * ROW_BLOCK;
                        body(own, first, std::min(ROW_BLOCK, rows - first), products);
                      });
}

// One head's values of one token: 64 or 128 bytes with the model's 32 values per head, copied
// with the size known to the compiler (a few vector moves, not a call).
inline void copy_piece(std::byte* to, const std::byte* from, std::size_t bytes) {
  switch (bytes) {
    case 64:
      std::memcpy(to, from, 64);
      return;
    case 128:
      std::memcpy(to, from, 128);
      return;
    default:
      std::memcpy(to, from, bytes);
  }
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

BertEncoder::Linear BertEncoder::dense(const float* weight, std::vector<float> bias,
                                       std::int64_t in, std::int64_t out) const {
  Linear layer{in, out, std::move(bias), {}, {}, {}};
  const bool int8 = precision_ == Precision::int8;
  const auto src_type = int8 ? memory::data_type::u8 : activation_type_;
  const auto weights_type = int8 ? memory::data_type::s8 : activation_type_;
  const auto dst_type = int8 ? memory::data_type::s32 : memory::data_type::f32;
  try {
    const memory::desc any_md({in, out}, weights_type, memory::format_tag::any);
    const dnnl::matmul::primitive_desc pd(
        dnnl::matmul::desc(rows_desc(LAYOUT_ROWS, in, src_type), any_md,
                           rows_desc(LAYOUT_ROWS, out, dst_type)),
        engine_);
    layer.packed = memory(pd.weights_desc(), engine_);
    QuantizedWeights quantized;
    if (int8) quantized = quantize_weights(weight, out, in, int8_weight_limit_);
    memory plain = int8 ? wrap(weights_view(in, out, memory::data_type::s8), engine_,
                               quantized.values.data())
                        : wrap(weights_view(in, out, memory::data_type::f32), engine_, weight);
    dnnl::stream stream(engine_);
    dnnl::reorder(plain, layer.packed).execute(stream, plain, layer.packed);
    stream.wait();
    layer.scales = std::move(quantized.scales);
    layer.sums = std::move(quantized.sums);
  } catch (const dnnl::error& e) {
    const std::string name_of(precision_name(precision_));
    throw std::runtime_error("encoder: " + name_of +
                             " matrix products are not available on this CPU (oneDNN: " + e.what() +
                             "); set TAVRIK_EMBED_PRECISION=fp32");
  }
  return layer;
}

BertEncoder::Linear BertEncoder::dense(const SafetensorsFile& weights, const std::string& name,
                                       std::int64_t in, std::int64_t out) const {
  const float* weight = weights.f32(prefix_ + name + ".weight", {out, in});
  const float* bias = weights.f32(prefix_ + name + ".bias", {out});
  Linear layer = dense(weight, std::vector<float>(bias, bias + out), in, out);
  // Only the converted copy is read from now on.
  weights.forget(weight, static_cast<std::size_t>(in * out) * sizeof(float));
  return layer;
}

BertEncoder::Linear BertEncoder::query_key_value(const SafetensorsFile& weights,
                                                 const std::string& prefix) const {
  const std::int64_t h = config_.hidden_size;
  std::vector<float> weight(static_cast<std::size_t>(3 * h * h));
  std::vector<float> bias(static_cast<std::size_t>(3 * h));
  const char* parts[] = {"query", "key", "value"};
  for (std::int64_t part = 0; part < 3; ++part) {
    const std::string name = prefix_ + prefix + parts[part];
    const float* w = weights.f32(name + ".weight", {h, h});
    const float* b = weights.f32(name + ".bias", {h});
    std::copy(w, w + h * h, weight.begin() + part * h * h);
    std::copy(b, b + h, bias.begin() + part * h);
    weights.forget(w, static_cast<std::size_t>(h * h) * sizeof(float));
  }
  return dense(weight.data(), std::move(bias), h, 3 * h);
}

BertEncoder::BertEncoder(const BertConfig& config, const SafetensorsFile& weights,
                         Precision precision)
    : config_(config),
      precision_(precision),
      prefix_(weights.contains("embeddings.word_embeddings.weight") ? "" : "bert."),
      engine_(dnnl::engine::kind::cpu, 0),
      int8_weight_limit_(precision == Precision::int8 ? int8_weight_limit(engine_) : 0),
      activation_type_(precision == Precision::bf16   ? memory::data_type::bf16
                       : precision == Precision::int8 ? memory::data_type::u8
                                                      : memory::data_type::f32),
      attention_type_(precision == Precision::bf16 ||
                              (precision == Precision::int8 && has_native_bf16())
                          ? memory::data_type::bf16
                          : memory::data_type::f32) {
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
    layer.qkv = query_key_value(weights, p + "attention.self.");
    layer.attention_out = dense(p + "attention.output.dense", h, h);
    layer.attention_norm = norm(p + "attention.output.LayerNorm");
    layer.intermediate = dense(p + "intermediate.dense", h, config.intermediate_size);
    layer.output = dense(p + "output.dense", config.intermediate_size, h);
    layer.output_norm = norm(p + "output.LayerNorm");
    layers_.push_back(std::move(layer));
  }
}

void BertEncoder::linear(dnnl::stream& stream, const Linear& layer, const void* x,
                         std::int64_t rows, void* y, memory::data_type y_type,
                         Epilogue epilogue) const {
  dnnl::primitive_attr attr;
  dnnl::post_ops ops;
  if (epilogue == Epilogue::gelu)
    ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
  if (epilogue == Epilogue::residual) ops.append_sum(1.0f);
  attr.set_post_ops(ops);
  run_matmul(stream, engine_, rows_desc(rows, layer.in, activation_type_), x,
             layer.packed.get_desc(), layer.packed.get_data_handle(),
             rows_desc(1, layer.out, memory::data_type::f32), layer.bias.data(),
             rows_desc(rows, layer.out, y_type), y, attr);
}

void BertEncoder::integer_product(dnnl::stream& own, const Linear& layer,
                                  const QuantizedRows& x, std::int64_t first, std::int64_t n,
                                  std::vector<std::int32_t>& products) const {
  products.resize(static_cast<std::size_t>(n * layer.out));
  run_matmul(own, engine_, rows_desc(n, layer.in, memory::data_type::u8),
             x.values.data() + first * layer.in, layer.packed.get_desc(),
             layer.packed.get_data_handle(), {}, nullptr,
             rows_desc(n, layer.out, memory::data_type::s32), products.data(), {});
  own.wait();
}

void BertEncoder::query_key_value_int8(const Linear& layer, std::int64_t rows, std::byte* qkv,
                                       Scratch& scratch) const {
  const auto size = static_cast<std::int64_t>(memory::data_type_size(attention_type_));
  const auto output = attention_type_ == memory::data_type::bf16 ? DequantizedOutput::bf16
                                                                 : DequantizedOutput::fp32;
  for_each_row_block(engine_, rows, [&](dnnl::stream& own, std::int64_t first, std::int64_t n,
                                        std::vector<std::int32_t>& products) {
    integer_product(own, layer, scratch.input, first, n, products);
    for (std::int64_t i = 0; i < n; ++i)
      dequantize_row(products.data() + i * layer.out, scratch.input, first + i,
                     layer.scales.data(), layer.sums.data(), layer.bias.data(), layer.out,
                     qkv + (first + i) * layer.out * size, output);
  });
}

void BertEncoder::residual_block_int8(dnnl::stream& own, const Linear& dense,
                                      const QuantizedRows& from, std::int64_t first,
                                      std::int64_t n, std::vector<std::int32_t>& products,
                                      float* x, const Norm& norm, Scratch& scratch) const {
  integer_product(own, dense, from, first, n, products);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t r = first + i;
    dequantize_row(products.data() + i * dense.out, from, r, dense.scales.data(),
                   dense.sums.data(), dense.bias.data(), dense.out, x + r * dense.out,
                   DequantizedOutput::fp32_added);
    layer_norm_row(x, r, norm, &scratch.input);
  }
}

void BertEncoder::attention_output_int8(const Layer& layer, float* x, std::int64_t rows,
                                        Scratch& scratch) const {
  for_each_row_block(engine_, rows, [&](dnnl::stream& own, std::int64_t first, std::int64_t n,
                                        std::vector<std::int32_t>& products) {
    residual_block_int8(own, layer.attention_out, scratch.context, first, n, products, x,
                        layer.attention_norm, scratch);
  });
}

// The GELU rows are scaled back, run through oneDNN's GELU and quantized again GELU_ROWS at a
// time, while they are in cache.
void BertEncoder::feed_forward_int8(const Layer& layer, float* x, std::int64_t rows,
                                    Scratch& scratch) const {
  constexpr std::int64_t GELU_ROWS = 16;  // ROW_BLOCK is a multiple: only the last block has fewer
  const std::int64_t inner = config_.intermediate_size;
  const Linear& up = layer.intermediate;
  auto gelu_for = [&](std::int64_t n) {
    return dnnl::eltwise_forward(dnnl::eltwise_forward::primitive_desc(
        dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference,
                                    dnnl::algorithm::eltwise_gelu_erf,
                                    rows_desc(n, inner, memory::data_type::f32), 0.0f, 0.0f),
        engine_));
  };
  const dnnl::eltwise_forward gelu = gelu_for(GELU_ROWS);
  const dnnl::eltwise_forward last_gelu =
      rows % GELU_ROWS == 0 ? gelu : gelu_for(rows % GELU_ROWS);
  for_each_row_block(engine_, rows, [&](dnnl::stream& own, std::int64_t first, std::int64_t n,
                                        std::vector<std::int32_t>& products) {
    thread_local std::vector<float> values;
    values.resize(static_cast<std::size_t>(GELU_ROWS * inner));
    integer_product(own, up, scratch.input, first, n, products);
    for (std::int64_t g = 0; g < n; g += GELU_ROWS) {
      const std::int64_t m = std::min(GELU_ROWS, n - g);
      for (std::int64_t i = 0; i < m; ++i)
        dequantize_row(products.data() + (g + i) * inner, scratch.input, first + g + i,
                       up.scales.data(), up.sums.data(), up.bias.data(), inner,
                       values.data() + i * inner, DequantizedOutput::fp32);
      memory block = wrap(rows_desc(m, inner, memory::data_type::f32), engine_, values.data());
      (m == GELU_ROWS ? gelu : last_gelu)
          .execute(own, {{DNNL_ARG_SRC, block}, {DNNL_ARG_DST, block}});
      own.wait();
      for (std::int64_t i = 0; i < m; ++i)
        quantize_row(values.data() + i * inner, inner, scratch.inner, first + g + i);
    }
    residual_block_int8(own, layer.output, scratch.inner, first, n, products, x,
                        layer.output_norm, scratch);
  });
}

// The text's Q, K and V are first copied head by head into contiguous [heads, length, d] blocks,
// the layout in which oneDNN runs these small batched products on its fastest kernels (strided
// head views fall back to a generic GEMM at a third of the speed).
void BertEncoder::attention(dnnl::stream& stream, const std::byte* qkv, std::int64_t length,
                            void* context, std::int64_t first_row) const {
  const std::int64_t heads = config_.num_heads;
  const std::int64_t h = config_.hidden_size;
  const std::int64_t d = h / heads;
  const auto type = attention_type_;
  const auto size = static_cast<std::int64_t>(memory::data_type_size(type));
  // int8's products take quantized rows: the result is quantized row by row from fp32.
  const bool quantized = activation_type_ == memory::data_type::u8;
  const auto result_type = quantized ? memory::data_type::f32 : activation_type_;
  const auto result_size = static_cast<std::int64_t>(memory::data_type_size(result_type));
  const std::int64_t block = heads * length * d * size;  // bytes of one of Q, K, V
  thread_local std::vector<std::byte> heads_buffer, scores_buffer, weights_buffer;
  heads_buffer.resize(static_cast<std::size_t>(3 * block + heads * length * d * result_size));
  scores_buffer.resize(static_cast<std::size_t>(heads * length * length) * sizeof(float));
  std::byte* q = heads_buffer.data();
  std::byte* k = q + block;
  std::byte* v = k + block;
  std::byte* result = v + block;
  for (std::int64_t r = 0; r < length; ++r)
    for (std::int64_t part = 0; part < 3; ++part)
      for (std::int64_t head = 0; head < heads; ++head)
        copy_piece(q + part * block + (head * length + r) * d * size,
                   qkv + (r * 3 * h + part * h + head * d) * size, static_cast<std::size_t>(d * size));

  const memory::desc q_md({heads, length, d}, type, strides{length * d, d, 1});
  const memory::desc k_t_md({heads, d, length}, type, strides{length * d, 1, d});
  const memory::desc scores_md({heads, length, length}, memory::data_type::f32,
                               strides{length * length, length, 1});
  const memory::desc weights_md({heads, length, length}, type, strides{length * length, length, 1});
  dnnl::primitive_attr scaled;
  scaled.set_output_scales(0, {1.0f / std::sqrt(static_cast<float>(d))});
  run_matmul(stream, engine_, q_md, q, k_t_md, k, {}, nullptr, scores_md, scores_buffer.data(),
             scaled);
  // Softmax sums in fp32 and writes the weights in the activation type (in place for fp32).
  void* weights = scores_buffer.data();
  if (type != memory::data_type::f32) {
    weights_buffer.resize(static_cast<std::size_t>(heads * length * length * size));
    weights = weights_buffer.data();
  }
  const dnnl::softmax_v2_forward softmax(dnnl::softmax_v2_forward::primitive_desc(
      dnnl::softmax_v2_forward::desc(dnnl::prop_kind::forward_inference,
                                     dnnl::algorithm::softmax_accurate, scores_md, weights_md, 2),
      engine_));
  softmax.execute(stream, {{DNNL_ARG_SRC, wrap(scores_md, engine_, scores_buffer.data())},
                           {DNNL_ARG_DST, wrap(weights_md, engine_, weights)}});
  const memory::desc result_md({heads, length, d}, result_type, strides{length * d, d, 1});
  run_matmul(stream, engine_, weights_md, weights, q_md, v, {}, nullptr, result_md, result, {});
  stream.wait();
  thread_local std::vector<float> row;
  row.resize(static_cast<std::size_t>(h));
  for (std::int64_t r = 0; r < length; ++r) {
    auto* destination = quantized ? reinterpret_cast<std::byte*>(row.data())
                                  : static_cast<std::byte*>(context) +
                                        (first_row + r) * h * result_size;
    for (std::int64_t head = 0; head < heads; ++head)
      copy_piece(destination + head * d * result_size,
                 result + (head * length + r) * d * result_size,
                 static_cast<std::size_t>(d * result_size));
    if (quantized)
      quantize_row(row.data(), h, *static_cast<QuantizedRows*>(context), first_row + r);
  }
}

// Written out rather than a oneDNN primitive: a primitive is compiled for each row count, and
// batches come in every row count.
void BertEncoder::layer_norm(dnnl::stream& stream, float* x, std::int64_t rows, const Norm& norm,
                             void* copy) const {
  if (activation_type_ == memory::data_type::u8)
    size_rows(rows, config_.hidden_size, *static_cast<QuantizedRows*>(copy));
  stream.wait();
#pragma omp parallel for schedule(static)
  for (std::int64_t r = 0; r < rows; ++r) layer_norm_row(x, r, norm, copy);
}

void BertEncoder::layer_norm_row(float* x, std::int64_t r, const Norm& norm, void* copy) const {
  const std::int64_t h = config_.hidden_size;
  const auto eps = static_cast<float>(config_.layer_norm_eps);
  float* row = x + r * h;
  auto* bf16 = activation_type_ == memory::data_type::bf16 ? static_cast<std::uint16_t*>(copy)
                                                           : nullptr;
  normalize_row(row, h, norm.gamma, norm.beta, eps, bf16 != nullptr ? bf16 + r * h : nullptr);
  if (activation_type_ == memory::data_type::u8)
    quantize_row(row, h, *static_cast<QuantizedRows*>(copy), r);
}

std::vector<std::vector<float>> BertEncoder::encode(
    std::span<const std::vector<std::int32_t>> batch) const {
  const std::int64_t h = config_.hidden_size;
  // starts[t]: the first row of text t; one past the last row at the end.
  std::vector<std::int64_t> starts{0};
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
  }
  const std::int64_t total = starts.back();
  const auto texts = static_cast<std::int64_t>(batch.size());
  std::vector<std::vector<float>> pooled;
  if (total == 0) return pooled;

  // The activations live in memory the calling thread keeps from one batch to the next, so that a
  // batch neither clears nor faults in some 60 MB of fresh pages. x is the running hidden state
  // (fp32), `input` its copy in the activation type where that is not fp32.
  // In int8 the rows between products are the QuantizedRows of `scratch`.
  thread_local Scratch scratch;
  const bool quantized = activation_type_ == memory::data_type::u8;
  const auto size = static_cast<std::int64_t>(memory::data_type_size(activation_type_));
  const auto qkv_size = static_cast<std::int64_t>(memory::data_type_size(attention_type_));
  const bool own_input = activation_type_ == memory::data_type::bf16;
  const std::int64_t bytes_per_row =
      4 * h + 3 * h * qkv_size +
      (quantized ? 0 : ((own_input ? h : 0) + h + config_.intermediate_size) * size);
  // Grown without copying or clearing: nothing in it outlives a batch, and its fresh pages are
  // first touched by the threads that write them.
  thread_local std::unique_ptr<float[]> workspace;
  thread_local std::size_t workspace_floats = 0;
  const auto floats = static_cast<std::size_t>((total * bytes_per_row + 3) / 4);
  if (workspace_floats < floats) {
    workspace.reset();
    workspace = std::make_unique_for_overwrite<float[]>(floats);
    workspace_floats = floats;
  }
  float* x = workspace.get();
  auto* next = reinterpret_cast<std::byte*>(x + total * h);
  auto carve = [&next, total](std::int64_t row_bytes) {
    std::byte* start = next;
    next += total * row_bytes;
    return start;
  };
  std::byte* qkv = carve(3 * h * qkv_size);
  void* input = quantized   ? static_cast<void*>(&scratch.input)
                : own_input ? static_cast<void*>(carve(h * size))
                            : x;
  void* context = quantized ? static_cast<void*>(&scratch.context) : carve(h * size);
  std::byte* inner = quantized ? nullptr : carve(config_.intermediate_size * size);
  if (quantized) {
    size_rows(total, h, scratch.context);
    size_rows(total, config_.intermediate_size, scratch.inner);
  }

  // Every text's tokens, packed row after row.
#pragma omp parallel for schedule(static)
  for (std::int64_t t = 0; t < texts; ++t) {
    const auto& ids = batch[static_cast<std::size_t>(t)];
    for (std::int64_t pos = 0; pos < starts[t + 1] - starts[t]; ++pos) {
      const float* word = word_embeddings_ + static_cast<std::int64_t>(ids[pos]) * h;
      const float* position = position_embeddings_ + pos * h;
      float* row = x + (starts[t] + pos) * h;
      for (std::int64_t i = 0; i < h; ++i)
        row[i] = word[i] + position[i] + token_type_embeddings_[i];
    }
  }
  dnnl::stream stream(engine_);
  layer_norm(stream, x, total, embedding_norm_, input);
  const int threads = omp_get_max_threads();
  for (const Layer& layer : layers_) {
    if (quantized)
      query_key_value_int8(layer.qkv, total, qkv, scratch);
    else
      linear(stream, layer.qkv, input, total, qkv, attention_type_, Epilogue::none);
    stream.wait();
    // Texts are shared out among the threads, each running a whole text's attention on its own:
    // one fork per layer rather than three per text, and no small product split in two.
    for_each_on_threads(engine_, texts, [&](dnnl::stream& own, std::int64_t t) {
      attention(own, qkv + starts[t] * 3 * h * qkv_size, starts[t + 1] - starts[t], context,
                starts[t]);
    });
    // x, the layer's input, is the residual of the attention block and then, normalised, the
    // input and residual of the feed-forward block.
    if (quantized) {
      attention_output_int8(layer, x, total, scratch);
      feed_forward_int8(layer, x, total, scratch);
      continue;
    }
    linear(stream, layer.attention_out, context, total, x, memory::data_type::f32,
           Epilogue::residual);
    layer_norm(stream, x, total, layer.attention_norm, input);
    linear(stream, layer.intermediate, input, total, inner, activation_type_, Epilogue::gelu);
    linear(stream, layer.output, inner, total, x, memory::data_type::f32, Epilogue::residual);
    layer_norm(stream, x, total, layer.output_norm, input);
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
