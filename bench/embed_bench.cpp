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
// Usage: embed_bench MODEL_DIR CORPUS_DIR... (release build; see bench/RESULTS-embedding.md)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "context/bert_encoder.hpp"
#include "context/embedding_model.hpp"

namespace {

namespace fs = std::filesystem;
using tavrik::context::EmbeddingModel;
using tavrik::context::Precision;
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

double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return dot / std::sqrt(na * nb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODEL_DIR CORPUS_DIR...\n", argv[0]);
    return 2;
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
    embed_timed(model, std::vector<std::string>(pieces.begin(), pieces.begin() + BATCH));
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
      if (const double c = cosine(vectors[i], reference[i]); c < worst) {
        worst = c;
        worst_index = i;
      }
    std::printf("bf16 vs fp32: lowest cosine %.6f over %zu texts (piece %zu)\n", worst,
                pieces.size(), worst_index);
  }
  return 0;
}
