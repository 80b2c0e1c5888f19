// Telling a document's language from its letters.
#include "pdf/ocr_language.hpp"

#include "pdf/ocr.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tavrik::pdf;

namespace {

TEST(OcrLanguage, TellsTurkishFromItsOwnLetters) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> language;
  };
  const Case cases[] = {
      {"English",
       "It is assumed the file contains the description of graphs using the DOT language.", "eng"},
      {"Turkish", "Uzun seçenekler için zorunlu olan girdiler kısa seçenekler için de zorunludur.",
       "tur"},
      // ö, ü and ç are German and French letters too: they alone do not make a text Turkish.
      {"German", "Über die Größe der Dateien können Sie sich später noch Gedanken machen, schön.",
       "eng"},
      {"too few letters", "1.2 Kısa", std::nullopt},
      {"no letters", "12 34 56 78 90 -- .. ** 12 34 56 78 90 -- .. ** 12 34 56 78 90",
       std::nullopt},
  };
  for (const auto& c : cases) {
    LanguageEvidence evidence;
    evidence.add(c.text);
    const auto found = evidence.language();
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.language) << c.name;
  }

  // Evidence adds up across pages: one short Turkish page among long English ones stays English.
  LanguageEvidence document;
  document.add(cases[3].text);
  EXPECT_FALSE(document.language());
  for (int i = 0; i < 3; ++i) document.add(cases[0].text);
  EXPECT_EQ(std::string(*document.language()), ocr::ENGLISH);
}

}  // namespace
