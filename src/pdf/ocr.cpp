// Tesseract, one instance per thread and language set (see ocr.hpp).
#include "pdf/ocr.hpp"

#include "core/text.hpp"

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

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
    // Tesseract splits parts of its work over OpenMP threads, which wait by spinning. Engines of
    // several workers, and of other processes, read at the same time: let the runtime give this
    // thread's parallel parts only the cores that are free (all of them on an idle machine).
    if (engines.empty()) omp_set_dynamic(1);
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

// Each character of what the engine last read, placed on the image (see ocr.hpp).
void collect_glyphs(tesseract::TessBaseAPI& api, std::vector<Glyph>& out) {
  const std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return;
  int line = -1;
  double line_top = 0;
  double baseline = 0;
  double previous_right = 0;
  do {
    if (it->Empty(tesseract::RIL_SYMBOL)) continue;
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it->BoundingBox(tesseract::RIL_SYMBOL, &left, &top, &right, &bottom)) continue;
    const double cy = (top + bottom) / 2.0;
    if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
      ++line;
      int l = 0, t = 0, r = 0, b = 0;
      line_top = it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b) ? t : top;
      int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
      baseline =
          it->Baseline(tesseract::RIL_TEXTLINE, &x1, &y1, &x2, &y2) ? (y1 + y2) / 2.0 : bottom;
    } else if (it->IsAtBeginningOf(tesseract::RIL_WORD)) {
      out.push_back({U' ', (previous_right + left) / 2.0, cy, line, line_top, baseline});
    }
    const std::unique_ptr<char[]> symbol(it->GetUTF8Text(tesseract::RIL_SYMBOL));
    if (symbol)
      for (char32_t c : core::to_u32(symbol.get()))
        out.push_back({c, (left + right) / 2.0, cy, line, line_top, baseline});
    previous_right = right;
  } while (it->Next(tesseract::RIL_SYMBOL));
}

}  // namespace

std::optional<std::string> recognise(const unsigned char* gray, int width, int height, int stride,
                                     int dpi, const char* languages, std::vector<Glyph>* glyphs) {
  try {
    tesseract::TessBaseAPI* api = engine(languages);
    if (api == nullptr || gray == nullptr || width <= 0 || height <= 0) return std::nullopt;
    api->SetImage(gray, width, height, 1, stride);
    api->SetSourceResolution(dpi);
    std::unique_ptr<char[]> text(api->GetUTF8Text());
    if (text && glyphs != nullptr) collect_glyphs(*api, *glyphs);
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
