// The language a document is recognised in, told from text already read: its own text layer
// where it has one, else a first page read in English and Turkish together. Reading a page in
// both costs time and loses words of English pages (Turkish's letter shapes win on worn type:
// "7.5.1 Specialvalues"), so each document is read in the one language its text shows: Turkish
// when the letters only Turkish has (ğ, ş, dotless ı, dotted İ) make at least TURKISH_SHARE of
// its letters, English otherwise.
//
// A plain value; safe on any thread. Throws nothing but std::bad_alloc.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tavrik::pdf {

// Letters needed before the text tells a language, and the share of Turkish letters that makes
// it Turkish (about 4-5 % of a Turkish page's letters, none of an English page's: see
// bench/RESULTS-pdf.md).
inline constexpr std::size_t MIN_LETTERS = 50;
inline constexpr double TURKISH_SHARE = 0.01;

class LanguageEvidence {
 public:
  void add(std::string_view utf8);
  // ocr::ENGLISH or ocr::TURKISH once MIN_LETTERS letters were seen, else nullopt.
  std::optional<const char*> language() const;

 private:
  std::size_t letters_ = 0;
  std::size_t turkish_ = 0;
};

}  // namespace tavrik::pdf
