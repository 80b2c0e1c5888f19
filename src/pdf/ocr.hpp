// The OCR bridge: Debian's MuPDF has none, so a page rendered to grey pixels is handed to
// Tesseract through its C++ API here. Each thread that recognises (the conversion's OCR workers)
// has its own Tesseract instance per language set, created on its first page in that set and kept
// for the thread's life, so pages of different conversions are read at the same time.
//
// Thread: any thread; each uses its own instances. Never throws: a missing engine or language
// data, or any failure, gives std::nullopt and the caller keeps what it had.
#pragma once

#include "pdf/table_finder.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tavrik::pdf::ocr {

// Tesseract language sets the engine reads in.
inline constexpr const char* ENGLISH = "eng";
inline constexpr const char* TURKISH = "tur";
inline constexpr const char* ENGLISH_AND_TURKISH = "eng+tur";

// The UTF-8 text Tesseract reads in `languages` on an 8-bit grey image with `stride` bytes per
// row, scanned at `dpi`, with automatic page segmentation (as the `tesseract` command does by
// default). With `glyphs`, also each character read, in reading order, with a space between
// words, placed in the image's pixels (its box's centre, its line's top and baseline), for the
// table finder.
std::optional<std::string> recognise(const unsigned char* gray, int width, int height, int stride,
                                     int dpi, const char* languages,
                                     std::vector<Glyph>* glyphs = nullptr);

// Whether an engine for `languages` can be set up (its language data is installed).
bool has_languages(const char* languages);

}  // namespace tavrik::pdf::ocr
