// The embedding model's network: a BERT encoder (word + position + token-type embeddings,
// post-LayerNorm layers with exact erf GELU) whose output is mean-pooled over a text's tokens.
// Matrix products run on oneDNN; texts of a batch are packed row after row without padding, so
// every product sees only real tokens and a text's vector does not depend on the other texts of
// its batch.
//
// Ownership: BertEncoder keeps pointers into the SafetensorsFile it was built from, which must
// outlive it. Threads: encode() is const and may run on several threads at once.
// Precision: fp32 throughout is the reference. With bf16 the dense products of each layer (95% of
// the work) and attention's two products take bf16 operands and accumulate in fp32, and the rows
// passed from one product to the next (the layer's input, Q, K, V, attention weights, the
// attention result, the GELU output) are held in bf16; the residual stream, softmax sums,
// LayerNorm and pooling stay fp32. With int8 the dense products take u8 activations quantized per
// row on every product and s8 weights quantized per output channel, accumulate in s32 and are
// scaled back to fp32 (int8_quantization.hpp); attention runs as in bf16 where the CPU has
// native bf16 products, everything else stays fp32. Weights are converted
// once, when the encoder is built, into the layout oneDNN's kernels read fastest, and query, key
// and value are one product.
// The work between the products runs on the OpenMP threads of the calling thread, as oneDNN's
// kernels do (OMP_NUM_THREADS); in int8 each of them takes blocks of rows through a product, its
// scaling back and what follows it (the residual and LayerNorm, or GELU), one product per thread.
// Throws std::runtime_error from the constructor naming model.safetensors and the missing or
// mis-shaped tensor, and from encode() when a sequence is empty or too long or a token id is
// outside the vocabulary; dnnl::error (a std::exception) when oneDNN fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "context/int8_quantization.hpp"
#include "context/safetensors.hpp"

namespace tavrik::context {

// The members of the model's config.json that shape the network.
struct BertConfig {
  std::int64_t vocab_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t num_layers = 0;
  std::int64_t num_heads = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t max_positions = 0;
  std::int64_t type_vocab_size = 0;
  double layer_norm_eps = 0.0;
};

enum class Precision { fp32, bf16, int8 };

// The precision of the dense products for a setting: "fp32", "bf16" and "int8" force one;
// anything else (unset, "auto") means bf16 where the CPU has native bf16 dot products (AVX-512
// BF16 or AMX), fp32 elsewhere.
Precision choose_precision(const std::optional<std::string>& setting);
std::string_view precision_name(Precision precision);

class BertEncoder {
 public:
  // Tensor names are looked up as the model's BertModel writes them and, failing that, with the
  // "bert." prefix of a checkpoint saved from a model with a task head. Throws
  // std::runtime_error when oneDNN has no products of `precision` for this CPU.
  BertEncoder(const BertConfig& config, const SafetensorsFile& weights, Precision precision);

  // One mean-pooled vector of hidden_size floats per id sequence; every sequence is 1 to
  // max_positions ids long.
  std::vector<std::vector<float>> encode(std::span<const std::vector<std::int32_t>> batch) const;

  const BertConfig& config() const { return config_; }
  Precision precision() const { return precision_; }

 private:
  // A dense layer y = x W^T + b, its weights (stored [out, in] in the checkpoint) converted once
  // into oneDNN's own layout for the precision's products; in int8 `scales` and `sums` are those
  // of quantize_weights().
  struct Linear {
    std::int64_t in = 0;
    std::int64_t out = 0;
    std::vector<float> bias;
    dnnl::memory packed;
    std::vector<float> scales;
    std::vector<std::int32_t> sums;
  };
  struct Norm {
    const float* gamma = nullptr;
    const float* beta = nullptr;
  };
  struct Layer {
    Linear qkv;  // query, key and value in one product: columns [Q | K | V]
    Linear attention_out, intermediate, output;
    Norm attention_norm, output_norm;
  };

  // What a dense product does with its result besides adding the bias.
  enum class Epilogue {
    none,      // y = x W^T + b
    gelu,      // y = GELU(x W^T + b)
    residual,  // y += x W^T + b: y holds the residual on entry
  };

  // In int8, the quantized rows passed between products; kept by the calling thread from one
  // batch to the next.
  struct Scratch {
    QuantizedRows input, context, inner;
  };

  // `weight` is [out, in] row-major.
  Linear dense(const float* weight, std::vector<float> bias, std::int64_t in,
               std::int64_t out) const;
  Linear dense(const SafetensorsFile& weights, const std::string& name, std::int64_t in,
               std::int64_t out) const;
  Linear query_key_value(const SafetensorsFile& weights, const std::string& prefix) const;
  // fp32 and bf16: x holds rows of the activation type, y receives rows of `y_type`: fp32 for a
  // residual, the attention type for Q, K and V, the activation type for the GELU output.
  void linear(dnnl::stream& stream, const Linear& layer, const void* x, std::int64_t rows,
              void* y, dnnl::memory::data_type y_type, Epilogue epilogue) const;
  // int8, on blocks of rows each thread runs alone (see for_each_row_block): the s32 product of
  // rows first.. of x and the layer's weights into `products`, for one block on one thread;
  void integer_product(dnnl::stream& own, const Linear& layer, const QuantizedRows& x,
                       std::int64_t first, std::int64_t n,
                       std::vector<std::int32_t>& products) const;
  // Q, K and V from scratch.input, scaled back into qkv in the attention type;
  void query_key_value_int8(const Linear& layer, std::int64_t rows, std::byte* qkv,
                            Scratch& scratch) const;
  // one block's product of `from` added to the residual x, and the LayerNorm after it: x
  // normalised and its quantized copy in scratch.input;
  void residual_block_int8(dnnl::stream& own, const Linear& dense, const QuantizedRows& from,
                           std::int64_t first, std::int64_t n,
                           std::vector<std::int32_t>& products, float* x, const Norm& norm,
                           Scratch& scratch) const;
  // that for the attention block's output product from scratch.context;
  void attention_output_int8(const Layer& layer, float* x, std::int64_t rows,
                             Scratch& scratch) const;
  // the feed-forward block from scratch.input, ending in that for its down product.
  void feed_forward_int8(const Layer& layer, float* x, std::int64_t rows, Scratch& scratch) const;
  // One text's self-attention: qkv holds its `length` rows of [Q | K | V] in the attention type;
  // rows first_row.. of context (all rows of the batch, of the activation type) receive the
  // heads side by side.
  void attention(dnnl::stream& stream, const std::byte* qkv, std::int64_t length, void* context,
                 std::int64_t first_row) const;
  // Normalises x in place, and writes the rows to `copy` where the products take another type.
  void layer_norm(dnnl::stream& stream, float* x, std::int64_t rows, const Norm& norm,
                  void* copy) const;
  // Row r of the above, on the calling thread.
  void layer_norm_row(float* x, std::int64_t r, const Norm& norm, void* copy) const;

  BertConfig config_;
  Precision precision_;
  std::string prefix_;  // "" or "bert."
  dnnl::engine engine_;
  int int8_weight_limit_;  // in int8, the largest weight magnitude the products take exactly
  // The type of the rows a dense product takes: fp32, bf16, or u8 for int8's quantized rows.
  dnnl::memory::data_type activation_type_;
  // The type of Q, K, V and the attention weights: bf16 in bf16, and in int8 where the CPU has
  // native bf16 products; else fp32.
  dnnl::memory::data_type attention_type_;
  const float* word_embeddings_ = nullptr;
  const float* position_embeddings_ = nullptr;
  const float* token_type_embeddings_ = nullptr;
  Norm embedding_norm_;
  std::vector<Layer> layers_;
};

}  // namespace tavrik::context
