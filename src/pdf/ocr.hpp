// The OCR bridge: Debian's MuPDF has none, so a page rendered to grey pixels is handed to
// Tesseract through its C++ API here. Each thread that recognises (the conversion's OCR workers)
// has its own Tesseract instance for the language set English plus Turkish (English alone when
// the Turkish data is missing), created on its first page and kept for the thread's life, so
// pages of different conversions are read at the same time.
//
// Thread: any thread; each uses its own instance. Never throws: a missing engine or language
// data, or any failure, gives std::nullopt and the caller keeps what it had.
#pragma once

#include <optional>
#include <string>

namespace tavrik::pdf::ocr {

inline constexpr const char* LANGUAGES = "eng+tur";
inline constexpr const char* FALLBACK_LANGUAGES = "eng";

// The UTF-8 text Tesseract reads on an 8-bit grey image with `stride` bytes per row, scanned at
// `dpi`, with automatic page segmentation (as the `tesseract` command does by default).
std::optional<std::string> recognise(const unsigned char* gray, int width, int height, int stride,
                                     int dpi);

// The language set of this thread's engine, or nullopt when no engine could be set up.
std::optional<std::string> languages();

}  // namespace tavrik::pdf::ocr
