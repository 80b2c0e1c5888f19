// The embedding engine: the life cycle of the one embedding model (loaded in the background at
// start, its status for GET /health, a new attempt after a failed load), the process-wide
// embedding cache and the engine's one domain error, EngineError.
//
// Where the model comes from: TAVRIK_MODEL_DIR, when set and not empty, names a local model
// folder that is loaded as it is and never fetched. Otherwise the model is loaded from the cache
// folder <TAVRIK_CACHE_DIR>/models/<EMBED_MODEL>, where TAVRIK_CACHE_DIR defaults to
// $XDG_CACHE_HOME/tavrik, else ~/.cache/tavrik. Whichever of the six files of the published layout
// it lacks are fetched first (model_fetch.hpp) from
// ${TAVRIK_HF_ENDPOINT:-https://huggingface.co}/<EMBED_MODEL>/resolve/main/<file>, on the
// worker, while the status says "loading"; a fetch that fails leaves the status at "error" with
// the file, the address and the problem in its text, and the next load continues it. Later starts
// find the files and use no network.
//
// Threads: the asynchronous functions and health_endpoint run on the event-loop thread, which
// alone touches the embedding cache; loads and embedding batches run on a worker pool of one
// thread, so model calls never overlap (each call already spreads its matrix products over every
// core). model_status() reads published values and may be called from any thread.
// Throws: the embedding calls throw only EngineError (the failure nested inside it) or
// std::bad_alloc; warm_model() and model_status() never throw.
#pragma once

#include "service/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik::context {

inline constexpr std::string_view EMBED_MODEL =
    "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";

// The message EngineError always carries, for the user.
inline constexpr std::string_view ENGINE_ERROR_MESSAGE =
    "Yerel embedding modeli 'sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2' "
    "yüklenemedi. İlk çalıştırmada model iniyor olabilir — internet bağlantısını kontrol et.";

// The embedding model could not be loaded or run. The failure that caused it is nested inside
// (std::throw_with_nested) and is never shown; endpoints answer it with status 503.
class EngineError : public std::runtime_error {
 public:
  EngineError();
};

// One text's vector: the model's single-precision output widened to double, never normalised.
using EmbeddingVector = std::vector<double>;

// A loaded model: one vector per text, in order. Runs on the worker thread.
using EmbedBatch = std::function<std::vector<EmbeddingVector>(std::span<const std::string>)>;
// Makes a model ready to embed, or throws what failed (its what() becomes the status's error
// text). Runs on the worker thread.
using ModelLoader = std::function<EmbedBatch()>;

// The engine's loader: the folder chosen as described above, through EmbeddingModel. Throws
// std::runtime_error naming the file or folder and the problem.
EmbedBatch load_embedding_model();

struct ModelStatus {
  std::string_view status;           // "idle", "loading", "ready" or "error"
  bool ready = false;                // a model is loaded
  std::optional<std::string> error;  // text of the last load failure
};
ModelStatus model_status();

// Loads the model on the worker pool unless it is loaded; a failure is recorded in the status
// and swallowed.
boost::asio::awaitable<void> warm_model();

// The vector of one text, through the cache.
boost::asio::awaitable<EmbeddingVector> embed_query(std::string text);

// The vectors of the texts, in order. Texts missing from the cache go to the model in one batch,
// in input order, once per position; nothing is stored when that batch fails. An empty list or
// a list of cached texts never touches the model.
boost::asio::awaitable<std::vector<EmbeddingVector>> _embed_texts_cached(
    std::vector<std::string> texts);

// GET /health: answers at once in every state; in "idle" it schedules a warm-up after building
// the answer.
boost::asio::awaitable<service::Response> health_endpoint(service::Request& req);

// Waits until the worker has finished every job given to it. The process entry calls it once its
// event loop has stopped and before destroying it: a job's completion (and the work it keeps
// counted on the loop) must reach a loop that still exists. A dropped job would hold that count
// until the pool itself is destroyed, after the loop.
void join_worker_pool();

// For tests: starts over as a fresh process would (status idle, no model, no error, empty cache)
// with models made by `loader`. Call only while no load or embedding is in flight.
void reset_embedding_engine(ModelLoader loader);

}  // namespace tavrik::context
