// Embedding throughput and fast-path accuracy on real texts, for a model folder (the full-size
// random model from tools/make_tiny_model.py --full-size, or the real one).
//
// Texts: pieces of PIECE_LINES lines of every file under the corpus folders given, and 32 copies
// of the longest piece cut at the model's 128 tokens. For fp32 and bf16 in turn it loads the
// model, embeds one warm-up batch, then times
//   * "full": 8 batches of 32 texts of 128 tokens (the reference kits' own shape), and
//   * "corpus": every piece, in batches of 32 in corpus order,
// and finally reports the lowest cosine similarity between a text's bf16 and fp32 vectors.
//
// With --kit INPUTS_JSON it instead runs the reference kit's token-id batches (its inputs.json:
// for each mode "full", "mixed", "sorted", 8 batches of [ids, mask] padded rows) straight through
// the encoder, each text cut to its mask's real tokens (the encoder packs texts without padding)
// and ids taken modulo the model's vocabulary. Like the kit: one warm-up batch per mode, then
// texts/s = texts / total seconds of the timed batches.
//
// Usage: embed_bench MODEL_DIR CORPUS_DIR...
//        embed_bench MODEL_DIR --kit INPUTS_JSON [fp32|bf16]   (both precisions by default)
// (release build; see bench/RESULTS-embedding.md)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "context/bert_encoder.hpp"
#include "context/context_selector.hpp"
#include "context/embedding_model.hpp"
#include "context/safetensors.hpp"

namespace {

namespace fs = std::filesystem;
using tavrik::context::BertConfig;
using tavrik::context::BertEncoder;
using tavrik::context::EmbeddingModel;
using tavrik::context::Precision;
using tavrik::context::SafetensorsFile;
using Vectors = std::vector<std::vector<double>>;

constexpr std::size_t PIECE_LINES = 8;
constexpr std::size_t BATCH = 32;

std::vector<std::string> corpus_pieces(const std::vector<fs::path>& folders) {
  std::vector<fs::path> files;
  for (const auto& folder : folders)
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> pieces;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::istringstream lines(std::string(std::istreambuf_iterator<char>(in), {}));
    std::string piece, line;
    for (std::size_t n = 1; std::getline(lines, line); ++n) {
      piece += line + "\n";
      if (n % PIECE_LINES == 0) pieces.push_back(std::exchange(piece, {}));
    }
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

// Embeds `texts` in batches of BATCH; returns the vectors and the seconds spent.
std::pair<Vectors, double> embed_timed(const EmbeddingModel& model,
                                       const std::vector<std::string>& texts) {
  Vectors vectors;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t first = 0; first < texts.size(); first += BATCH) {
    const std::size_t end = std::min(texts.size(), first + BATCH);
    auto batch = model.embed(std::span<const std::string>(texts).subspan(first, end - first));
    std::move(batch.begin(), batch.end(), std::back_inserter(vectors));
  }
  return {std::move(vectors),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

using Batch = std::vector<std::vector<std::int32_t>>;

// The kit's batches of one mode, each row cut to its mask's real tokens, ids modulo `vocab`.
std::vector<Batch> kit_batches(const boost::json::value& batches, std::int64_t vocab,
                               std::size_t& real_tokens) {
  std::vector<Batch> out;
  for (const auto& pair : batches.as_array()) {
    const auto& ids = pair.as_array().at(0).as_array();
    const auto& mask = pair.as_array().at(1).as_array();
    Batch batch;
    for (std::size_t row = 0; row < ids.size(); ++row) {
      std::vector<std::int32_t> text;
      const auto& row_ids = ids[row].as_array();
      const auto& row_mask = mask[row].as_array();
      for (std::size_t i = 0; i < row_ids.size(); ++i)
        if (row_mask[i].to_number<std::int64_t>() != 0)
          text.push_back(static_cast<std::int32_t>(row_ids[i].to_number<std::int64_t>() % vocab));
      real_tokens += text.size();
      batch.push_back(std::move(text));
    }
    out.push_back(std::move(batch));
  }
  return out;
}

int run_kit(const fs::path& model_dir, const fs::path& inputs_json, std::string_view only) {
  const BertConfig config = tavrik::context::read_bert_config(model_dir / "config.json");
  const SafetensorsFile weights(model_dir / "model.safetensors");
  std::ifstream in(inputs_json, std::ios::binary);
  const auto inputs = boost::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  for (const Precision precision : {Precision::fp32, Precision::bf16}) {
    const std::string name(tavrik::context::precision_name(precision));
    if (!only.empty() && only != name) continue;
    std::unique_ptr<BertEncoder> encoder;
    try {
      encoder = std::make_unique<BertEncoder>(config, weights, precision);
    } catch (const std::exception& e) {  // bf16 on a CPU without it
      std::printf("%s: %s\n", name.c_str(), e.what());
      continue;
    }
    for (const char* mode : {"full", "mixed", "sorted"}) {
      std::size_t real_tokens = 0;
      const auto batches = kit_batches(inputs.at(mode), config.vocab_size, real_tokens);
      encoder->encode(batches.front());  // warm-up
      double total = 0.0, best = 1e300;
      std::size_t texts = 0;
      for (const auto& batch : batches) {
        const auto start = std::chrono::steady_clock::now();
        encoder->encode(batch);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total += seconds;
        best = std::min(best, seconds);
        texts += batch.size();
      }
      std::printf(
          "ours-%s %-6s texts=%zu batch=%zu real_tokens=%zu time=%.2fs texts/s=%7.2f "
          "best_batch_texts/s=%7.2f\n",
          name.c_str(), mode, texts, batches.front().size(), real_tokens, total,
          static_cast<double>(texts) / total, static_cast<double>(batches.front().size()) / best);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s MODEL_DIR CORPUS_DIR...\n       %s MODEL_DIR --kit INPUTS_JSON "
                 "[fp32|bf16]\n",
                 argv[0], argv[0]);
    return 2;
  }
  if (std::string_view(argv[2]) == "--kit") {
    if (argc != 4 && argc != 5) {
      std::fprintf(stderr, "usage: %s MODEL_DIR --kit INPUTS_JSON [fp32|bf16]\n", argv[0]);
      return 2;
    }
    return run_kit(argv[1], argv[3], argc == 5 ? argv[4] : "");
  }
  const fs::path model_dir = argv[1];
  const std::vector<fs::path> folders(argv + 2, argv + argc);
  const auto pieces = corpus_pieces(folders);
  // A piece of far more than 128 tokens, which the model cuts at 128.
  std::string long_text;
  for (std::size_t i = 0; i < 6 && i < pieces.size(); ++i) long_text += pieces[i];
  const std::vector<std::string> full(BATCH * 8, long_text);
  std::printf("%zu corpus pieces of up to %zu lines\n", pieces.size(), PIECE_LINES);

  Vectors reference;
  for (const Precision precision : {Precision::fp32, Precision::bf16}) {
    std::unique_ptr<EmbeddingModel> loaded;
    try {
      loaded = std::make_unique<EmbeddingModel>(model_dir, precision);
    } catch (const std::exception& e) {  // bf16 on a CPU without it
      std::printf("%s: %s\n", std::string(tavrik::context::precision_name(precision)).c_str(),
                  e.what());
      continue;
    }
    const EmbeddingModel& model = *loaded;
    embed_timed(model, std::vector<std::string>(
                           pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(BATCH, pieces.size()))));
    const auto [full_vectors, full_seconds] = embed_timed(model, full);
    auto [vectors, seconds] = embed_timed(model, pieces);
    std::printf("%s: full 32x128 %.1f texts/s, corpus %.1f texts/s\n",
                std::string(tavrik::context::precision_name(precision)).c_str(),
                static_cast<double>(full.size()) / full_seconds,
                static_cast<double>(pieces.size()) / seconds);
    if (precision == Precision::fp32) {
      reference = std::move(vectors);
      continue;
    }
    double worst = 1.0;
    std::size_t worst_index = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (const double c = tavrik::context::_cosine(vectors[i], reference[i]); c < worst) {
        worst = c;
        worst_index = i;
      }
    std::printf("bf16 vs fp32: lowest cosine %.6f over %zu texts (piece %zu)\n", worst,
                pieces.size(), worst_index);
  }
  return 0;
}
