// Tesseract, one instance per thread (see ocr.hpp).
#include "pdf/ocr.hpp"

#include <omp.h>
#include <tesseract/baseapi.h>

#include <memory>

namespace tavrik::pdf::ocr {

namespace {

// A thread's engine, kept for the thread's life. Engines live in thread-local storage, which is
// emptied before objects of static storage: Tesseract's dictionary cache, a static object made
// during the first Init(), so outlives every instance that uses it.
struct Engine {
  bool tried = false;
  std::unique_ptr<tesseract::TessBaseAPI> api;  // null when no engine could be set up
  std::string languages;
};

std::unique_ptr<tesseract::TessBaseAPI> start(const char* languages) {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // The engine writes no log of its own: Tesseract's notes go nowhere.
  api->SetVariable("debug_file", "/dev/null");
  if (api->Init(nullptr, languages, tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
  api->SetPageSegMode(tesseract::PSM_AUTO);
  return api;
}

Engine& thread_engine() {
  thread_local Engine engine;
  if (!engine.tried) {
    engine.tried = true;
    // Tesseract splits parts of its work over OpenMP threads. Several engines do so at once when
    // several workers recognise, and OpenMP's threads wait by spinning: let the runtime give this
    // thread's parallel parts only the cores that are free.
    omp_set_dynamic(1);
    try {
      if (auto api = start(LANGUAGES)) {
        engine.api = std::move(api);
        engine.languages = LANGUAGES;
      } else if (auto fallback = start(FALLBACK_LANGUAGES)) {
        engine.api = std::move(fallback);
        engine.languages = FALLBACK_LANGUAGES;
      }
    } catch (...) {
      engine.api.reset();
    }
  }
  return engine;
}

}  // namespace

std::optional<std::string> recognise(const unsigned char* gray, int width, int height, int stride,
                                     int dpi) {
  try {
    tesseract::TessBaseAPI* api = thread_engine().api.get();
    if (api == nullptr || gray == nullptr || width <= 0 || height <= 0) return std::nullopt;
    api->SetImage(gray, width, height, 1, stride);
    api->SetSourceResolution(dpi);
    std::unique_ptr<char[]> text(api->GetUTF8Text());
    api->Clear();
    if (!text) return std::nullopt;
    return std::string(text.get());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> languages() {
  try {
    const Engine& engine = thread_engine();
    if (!engine.api) return std::nullopt;
    return engine.languages;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tavrik::pdf::ocr
