// Tesseract behind a lock (see ocr.hpp).
#include "pdf/ocr.hpp"

#include <tesseract/baseapi.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace tavrik::pdf::ocr {

namespace {

struct Engine {
  std::unique_ptr<tesseract::TessBaseAPI> api;
  std::string languages;
};

std::mutex ENGINE_LOCK;
bool ENGINE_TRIED = false;  // under ENGINE_LOCK
Engine ENGINE;              // under ENGINE_LOCK; api stays null when no engine could be set up

std::unique_ptr<tesseract::TessBaseAPI> start(const char* languages) {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // The engine writes no log of its own: Tesseract's notes go nowhere.
  api->SetVariable("debug_file", "/dev/null");
  if (api->Init(nullptr, languages, tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
  api->SetPageSegMode(tesseract::PSM_AUTO);
  return api;
}

// Tesseract keeps its dictionaries in a cache of its own, a static object made during the first
// Init(); an instance still alive when that cache is destroyed at exit would never give its
// dictionaries back. A function registered with atexit() after Init() runs before the cache's
// destructor, so the instance ends there.
void end_engine() {
  std::lock_guard lock(ENGINE_LOCK);
  ENGINE = {};
}

// Under ENGINE_LOCK.
tesseract::TessBaseAPI* engine() {
  if (!ENGINE_TRIED) {
    ENGINE_TRIED = true;
    try {
      if (auto api = start(LANGUAGES)) {
        ENGINE = {std::move(api), LANGUAGES};
      } else if (auto fallback = start(FALLBACK_LANGUAGES)) {
        ENGINE = {std::move(fallback), FALLBACK_LANGUAGES};
      }
    } catch (...) {
      ENGINE = {};
    }
    if (ENGINE.api) std::atexit(end_engine);
  }
  return ENGINE.api.get();
}

}  // namespace

std::optional<std::string> recognise(const unsigned char* gray, int width, int height, int stride,
                                     int dpi) {
  try {
    std::lock_guard lock(ENGINE_LOCK);
    tesseract::TessBaseAPI* api = engine();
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
    std::lock_guard lock(ENGINE_LOCK);
    if (engine() == nullptr) return std::nullopt;
    return ENGINE.languages;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tavrik::pdf::ocr
