// Telling a document's language from its letters (see ocr_language.hpp).
#include "pdf/ocr_language.hpp"

#include "core/text.hpp"
#include "pdf/ocr.hpp"

#include <unicode/uchar.h>

namespace tavrik::pdf {

namespace {

// Past this many letters the share is known well enough; the rest of a long text layer is not
// looked at.
constexpr std::size_t ENOUGH_LETTERS = 20000;

bool only_turkish(char32_t c) {
  return c == U'\u011E' || c == U'\u011F' || c == U'\u015E' || c == U'\u015F' || c == U'\u0130' ||
         c == U'\u0131';
}

}  // namespace

void LanguageEvidence::add(std::string_view utf8) {
  if (letters_ >= ENOUGH_LETTERS) return;
  for (char32_t c : core::to_u32(utf8)) {
    if (!u_isalpha(static_cast<UChar32>(c))) continue;
    ++letters_;
    if (only_turkish(c)) ++turkish_;
  }
}

std::optional<const char*> LanguageEvidence::language() const {
  if (letters_ < MIN_LETTERS) return std::nullopt;
  return static_cast<double>(turkish_) >= TURKISH_SHARE * static_cast<double>(letters_)
             ? ocr::TURKISH
             : ocr::ENGLISH;
}

}  // namespace tavrik::pdf
