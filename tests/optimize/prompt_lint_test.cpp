// Prompt lint: the documented examples, the messages word for word, and the boundary rules.
#include "optimize/prompt_lint.hpp"

#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tavrik::optimize::_has_word;
using tavrik::optimize::lint;

namespace {

const std::string NO_FORMAT =
    "Çıktı formatı belirtilmemiş — 'JSON olarak', 'madde listesi', 'diff' gibi bir biçim ekle.";
const std::string NO_EXAMPLE = "Örnek yok — bir girdi/çıktı örneği kaliteyi belirgin artırır.";
const std::string TOO_SHORT = "Prompt çok kısa — bağlam ve kısıt (constraint) ekle.";

std::string vague(const std::string& words) {
  return "Muğlak kelimeler: " + words + " — somut ol (renk, boyut, ölçüt, örnek).";
}

struct Row {
  std::string task;
  std::vector<std::pair<std::string, std::string>> expected;  // code, message
};

const Row ROWS[] = {
    {"", {{"no_format", NO_FORMAT}, {"no_example", NO_EXAMPLE}, {"too_short", TOO_SHORT}}},
    {"Make the UI good and fast",
     {{"vague_words", vague("fast, good")},
      {"no_format", NO_FORMAT},
      {"no_example", NO_EXAMPLE},
      {"too_short", TOO_SHORT}}},
    {"güzel ve şık ve temiz bir arayüz yap, JSON olarak, örneğin şöyle",
     {{"vague_words", vague("güzel, temiz, şık")}}},
    {"daha iyi bir kod yaz",
     {{"vague_words", vague("daha iyi, iyi")},
      {"no_format", NO_FORMAT},
      {"no_example", NO_EXAMPLE},
      {"too_short", TOO_SHORT}}},
    {"daha iyileştir bunu lütfen, madde madde, mesela", {{"vague_words", vague("daha iyi")}}},
    {"KODU HIZLI VE İYİ YAP", {{"no_format", NO_FORMAT}, {"no_example", NO_EXAMPLE}, {"too_short", TOO_SHORT}}},
    {"Modern and MODERN and modern ui",
     {{"vague_words", vague("modern")},
      {"no_format", NO_FORMAT},
      {"no_example", NO_EXAMPLE},
      {"too_short", TOO_SHORT}}},
    {"Keep the API stable, e.g. version one", {{"too_short", TOO_SHORT}}},
    {"Use a clean-up step; cleanup is not enough; goodbye",
     {{"vague_words", vague("clean")}, {"no_example", NO_EXAMPLE}}},
    {"ADIM ADIM anlat", {{"no_example", NO_EXAMPLE}, {"too_short", TOO_SHORT}}},
    // 39 code points after trimming, then 40 surrounded by spaces.
    {"Return a JSON list, for example: 1, 2,3", {{"too_short", TOO_SHORT}}},
    {"  Return a JSON list, for example: 1, 2, 3  ", {}},
    // Case-insensitive format and example words by simple case mapping: i, I, İ and ı are one.
    {"BİÇİM ver, ÖRNEK ile, uzun bir açıklama yazalım burada", {}},
    {"adim adim anlat, örnegin bir tane ekle lütfen burada", {{"no_example", NO_EXAMPLE}}},
    {"e.g without the last stop, and for  instance twice spaced", {{"no_format", NO_FORMAT}, {"no_example", NO_EXAMPLE}}},
};

}  // namespace

TEST(PromptLint, GivesEveryDocumentedSuggestion) {
  for (const Row& row : ROWS) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& s : lint(row.task)) got.emplace_back(s.code, s.message);
    EXPECT_EQ(got, row.expected) << "task: " << row.task;
  }
}

TEST(PromptLint, FindsVagueWordsOnlyBetweenUnicodeWordBoundaries) {
  const auto low = [](const std::string& s) { return tavrik::core::to_u32(s); };
  struct Case {
    std::string text;
    std::string word;
    bool found;
  };
  const Case cases[] = {
      {"good,", "good", true},
      {"(good)", "good", true},
      {"goodbye", "good", false},
      {"good_path", "good", false},
      {"good2", "good", false},
      {"²good", "good", false},           // other numeric characters are word characters
      {"çok iyi", "iyi", true},
      {"iyiler", "iyi", false},
      {"şıkça", "şık", false},
      {"good\u0301", "good", true},       // a combining mark is not a word character
      {"iyi\u0307", "iyi", true},
      {"daha iyileştir", "daha iyi", true},  // a word with a space is a plain substring
      {"𝐚good", "good", false},           // letters beyond the Basic Multilingual Plane
  };
  for (const Case& c : cases) EXPECT_EQ(_has_word(low(c.text), c.word), c.found) << c.text;
}
