// The embedding model's network: a BERT encoder (word + position + token-type embeddings,
// post-LayerNorm layers with exact erf GELU) whose output is mean-pooled over a text's tokens.
// Matrix products run on oneDNN in fp32; texts of a batch are packed row after row without
// padding, so every product sees only real tokens and a text's vector does not depend on the
// other texts of its batch.
//
// Ownership: BertEncoder keeps pointers into the SafetensorsFile it was built from, which must
// outlive it. Threads: encode() is const and may run on several threads at once.
// Precision: fp32 throughout; every dense product goes through linear(), the one place a
// reduced-precision path has to change.
// Throws std::runtime_error from the constructor naming model.safetensors and the missing or
// mis-shaped tensor, and from encode() when a sequence is empty or too long or a token id is
// outside the vocabulary; dnnl::error (a std::exception) when oneDNN fails.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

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

class BertEncoder {
 public:
  // Tensor names are looked up as the model's BertModel writes them and, failing that, with the
  // "bert." prefix of a checkpoint saved from a model with a task head.
  BertEncoder(const BertConfig& config, const SafetensorsFile& weights);

  // One mean-pooled vector of hidden_size floats per id sequence; every sequence is 1 to
  // max_positions ids long.
  std::vector<std::vector<float>> encode(std::span<const std::vector<std::int32_t>> batch) const;

  const BertConfig& config() const { return config_; }

 private:
  // A dense layer y = x W^T + b with W stored [out, in] row-major, as the checkpoint keeps it.
  struct Linear {
    const float* weight = nullptr;
    const float* bias = nullptr;
    std::int64_t in = 0;
    std::int64_t out = 0;
  };
  struct Norm {
    const float* gamma = nullptr;
    const float* beta = nullptr;
  };
  struct Layer {
    Linear query, key, value, attention_out, intermediate, output;
    Norm attention_norm, output_norm;
  };

  void linear(dnnl::stream& stream, const Linear& layer, const float* x, std::int64_t rows,
              float* y, bool gelu) const;
  void attention(dnnl::stream& stream, const float* q, const float* k, const float* v,
                 std::int64_t length, float* scores, float* context) const;
  void add_and_norm(const float* residual, float* x, std::int64_t rows, const Norm& norm) const;

  BertConfig config_;
  dnnl::engine engine_;
  const float* word_embeddings_ = nullptr;
  const float* position_embeddings_ = nullptr;
  const float* token_type_embeddings_ = nullptr;
  Norm embedding_norm_;
  std::vector<Layer> layers_;
};

}  // namespace tavrik::context
