// Tesseract, one instance per thread and language set (see ocr.hpp).
#include "pdf/ocr.hpp"

#include <omp.h>
#include <tesseract/baseapi.h>

#include <atomic>
#include <map>
#include <memory>

namespace tavrik::pdf::ocr {

namespace {

// A thread's engines, kept for the thread's life. They live in thread-local storage, which is
// emptied before objects of static storage: Tesseract's dictionary cache, a static object made
// during the first Init(), so outlives every instance that uses it.
using Engines = std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>, std::less<>>;

std::unique_ptr<tesseract::TessBaseAPI> start(const char* languages) {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // The engine writes no log of its own: Tesseract's notes go nowhere.
  api->SetVariable("debug_file", "/dev/null");
  if (api->Init(nullptr, languages, tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
  api->SetPageSegMode(tesseract::PSM_AUTO);
  return api;
}

// The thread's engine for `languages`, or null when none can be set up (tried once).
tesseract::TessBaseAPI* engine(const char* languages) {
  thread_local Engines engines;
  auto found = engines.find(languages);
  if (found == engines.end()) {
    std::unique_ptr<tesseract::TessBaseAPI> api;
    try {
      api = start(languages);
    } catch (...) {
      api.reset();
    }
    found = engines.emplace(languages, std::move(api)).first;
  }
  return found->second.get();
}

// Pages being recognised now, on all threads.
std::atomic<int> RECOGNISING{0};

struct Recognising {
  Recognising() {
    // Tesseract splits parts of its work over OpenMP threads, which wait by spinning. A page read
    // alone gets them all; while other pages are read at the same time, the runtime gives this
    // thread's parallel parts only the cores that are free, so that the engines do not spin
    // against one another.
    omp_set_dynamic(RECOGNISING.fetch_add(1) > 0 ? 1 : 0);
  }
  ~Recognising() { RECOGNISING.fetch_sub(1); }
};

}  // namespace

std::optional<std::string> recognise(const unsigned char* gray, int width, int height, int stride,
                                     int dpi, const char* languages) {
  try {
    tesseract::TessBaseAPI* api = engine(languages);
    if (api == nullptr || gray == nullptr || width <= 0 || height <= 0) return std::nullopt;
    api->SetImage(gray, width, height, 1, stride);
    api->SetSourceResolution(dpi);
    const Recognising recognising;
    std::unique_ptr<char[]> text(api->GetUTF8Text());
    api->Clear();
    if (!text) return std::nullopt;
    return std::string(text.get());
  } catch (...) {
    return std::nullopt;
  }
}

bool has_languages(const char* languages) {
  try {
    return engine(languages) != nullptr;
  } catch (...) {
    return false;
  }
}

}  // namespace tavrik::pdf::ocr
