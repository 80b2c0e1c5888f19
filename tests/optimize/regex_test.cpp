// The regular-expression layer: the engine's \w, \s, \b, anchors and case rules where PCRE2's own
// differ, alternation order, and substitution without overlap.
#include "optimize/regex.hpp"

#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrik::optimize::regex;
using tavrik::core::to_u32;
using tavrik::core::to_utf8;

namespace {

bool full_match(const char* pattern, std::u32string text, Case c = Case::sensitive) {
  return Pattern(std::string("^(?:") + pattern + ")$", c).found_in(text);
}

std::string sub(const char* pattern, const std::string& text, const std::string& with,
                Case c = Case::sensitive) {
  return to_utf8(Pattern(pattern, c).substitute(to_u32(text), to_u32(with)));
}

}  // namespace

TEST(Regex, WhitespaceIsExactlyTheEnginesSet) {
  const std::u32string members = U"\t\n\v\f\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003"
                                 U"\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
  for (const char32_t c : members) {
    EXPECT_TRUE(full_match(R"(\s)", std::u32string(1, c))) << std::hex << unsigned(c);
    EXPECT_FALSE(full_match(R"(\S)", std::u32string(1, c))) << std::hex << unsigned(c);
    EXPECT_TRUE(full_match(R"([\s])", std::u32string(1, c))) << std::hex << unsigned(c);
  }
  for (const char32_t c : std::u32string(U"\x1b\x08\u180e\u200b\ufeff\u00ada_")) {
    EXPECT_FALSE(full_match(R"(\s)", std::u32string(1, c))) << std::hex << unsigned(c);
  }
}

TEST(Regex, WordCharactersAreLettersNumbersAndUnderscore) {
  // Letters of any script (Turkish, Greek, Han, beyond the BMP), digits, other numeric characters
  // (superscript two, Roman twelve, vulgar fraction), the underscore.
  for (const char32_t c : std::u32string(U"aZıİçΩ中𝐚\U0001E922٣²\u216b\u00bd_"))
    EXPECT_TRUE(full_match(R"(\w)", std::u32string(1, c))) << std::hex << unsigned(c);
  // Combining marks, connector punctuation other than "_", symbols, spaces.
  for (const char32_t c : std::u32string(U"\u0301\u0307\u0345\u203f-'$ \u3000"))
    EXPECT_FALSE(full_match(R"(\w)", std::u32string(1, c))) << std::hex << unsigned(c);
}

TEST(Regex, WordBoundariesFollowTheWordRule) {
  struct Row {
    std::u32string text;
    bool found;
  };
  const Row rows[] = {
      {U"u", true},          {U"(u)", true},        {U"u\u0301", true},  // a mark ends a word
      {U"uu", false},        {U"u_", false},        {U"u²", false},
      {U"\u0301u", true},    {U"ıu", false},        {U"𝐚u", false},
      {U"u\U0001E922", false},
  };
  const Pattern whole(R"(\bu\b)");
  for (const Row& row : rows) EXPECT_EQ(whole.found_in(row.text), row.found) << to_utf8(row.text);
}

TEST(Regex, AnchorsHoldOnlyAtTheEndsOfTheWholeText) {
  EXPECT_FALSE(Pattern("a$").found_in(U"a\n"));
  EXPECT_FALSE(Pattern("^b").found_in(U"a\nb"));
  EXPECT_TRUE(Pattern("^a").found_in(U"a\nb"));
  EXPECT_EQ(sub("(^|x)y", "yxy\ny", "Z"), "ZZ\ny");
}

TEST(Regex, CaseInsensitiveMatchingJoinsSimpleCaseMappings) {
  // Each group matches one another in both directions.
  const std::vector<std::u32string> groups = {U"iIİı", U"sSſ", U"kKK", U"ÅåÅ", U"σςΣ", U"ßẞ", U"µμΜ"};
  for (const std::u32string& group : groups) {
    for (const char32_t a : group) {
      const Pattern p(to_utf8(std::u32string(1, a)), Case::insensitive);
      for (const char32_t b : group)
        EXPECT_TRUE(p.found_in(std::u32string(1, b))) << std::hex << unsigned(a) << " " << unsigned(b);
    }
  }
  // Case-sensitive patterns compare exactly; [a-z] is the ASCII letters only.
  EXPECT_FALSE(Pattern("i").found_in(U"İıI"));
  EXPECT_FALSE(Pattern("[a-z]").found_in(U"ıſKÀ"));
  EXPECT_TRUE(Pattern("[a-z]", Case::insensitive).found_in(U"İ"));
  EXPECT_FALSE(Pattern("[^a-z]", Case::insensitive).found_in(U"ıKſ"));
  // Letters without a case relation stay apart, and a mark never joins a letter's class.
  EXPECT_FALSE(Pattern("s", Case::insensitive).found_in(U"ş"));
  EXPECT_FALSE(Pattern("ι", Case::insensitive).found_in(U"\u0345"));
  EXPECT_FALSE(Pattern(R"(\w)", Case::insensitive).found_in(U"\u0345"));
}

TEST(Regex, BackReferencesIgnoreCaseInCaseInsensitivePatterns) {
  const Pattern twice(R"(\b(\w+)\s+\1\b)", Case::insensitive);
  EXPECT_EQ(to_utf8(twice.substitute(U"the THE end", U"X")), "X end");
  EXPECT_EQ(to_utf8(twice.substitute(U"İSTANBUL istanbul ıstanbul", U"X")), "X ıstanbul");
  EXPECT_EQ(to_utf8(twice.substitute(U"ıslak ISLAK", U"X")), "X");
  EXPECT_EQ(to_utf8(twice.substitute(U"the theme", U"X")), "the theme");
  // Groups hand back the text as typed, not its folded copy.
  std::string first;
  twice.for_each_match(U"Kelvin KELVIN", [&](const Match& m) { first = to_utf8(m.group(1)); });
  EXPECT_EQ(first, "Kelvin");
  // Case-sensitive back-references compare exactly.
  EXPECT_FALSE(Pattern(R"((\w+) \1)").found_in(U"the THE"));
}

TEST(Regex, TheFirstAlternativeThatLetsTheWholePatternMatchWins) {
  std::vector<std::string> groups;
  Pattern("(a|ab)(c|bcd)(d*)").for_each_match(U"abcd", [&](const Match& m) {
    for (int g = 1; g <= 3; ++g) groups.push_back(to_utf8(m.group(g)));
  });
  EXPECT_EQ(groups, (std::vector<std::string>{"a", "bcd", ""}));
  EXPECT_EQ(sub("(can you|can)", "can you go", "X"), "X go");
}

TEST(Regex, SubstitutionRunsLeftToRightWithoutOverlap) {
  EXPECT_EQ(sub("aa", "aaaaa", "x"), "xxa");
  EXPECT_EQ(sub(R"((^|\s)i(\s|$))", "i i i", "<I>"), "<I>i<I>");
  // An empty match is taken once at each place, also right after a longer match.
  EXPECT_EQ(sub("x*", "abxd", "-"), "-a-b--d-");
  // Optional groups that did not take part read as empty.
  std::string unset;
  Pattern("a(b)?").for_each_match(U"a", [&](const Match& m) {
    unset = m.matched(1) ? "matched" : "unset:" + to_utf8(m.group(1));
  });
  EXPECT_EQ(unset, "unset:");
}

TEST(Regex, ASubjectRewrittenStepByStepIsSearchedAsItNowReads) {
  // Case-insensitive patterns search a folded copy that each substitution carries along; what a
  // replacement writes must be found in its folded form by the next pattern.
  Subject text(U"ab ab");
  EXPECT_TRUE(Pattern("AB", Case::insensitive).substitute(text, U"İx"));
  EXPECT_EQ(to_utf8(text.text()), "İx İx");
  EXPECT_TRUE(Pattern("ix", Case::insensitive).found_in(text));
  EXPECT_TRUE(Pattern("x", Case::sensitive).substitute(text, U"Y"));
  EXPECT_FALSE(Pattern("ix", Case::insensitive).found_in(text));
  EXPECT_TRUE(Pattern(R"(\bıY\b)", Case::insensitive).found_in(text));
  EXPECT_FALSE(Pattern("zz", Case::insensitive).substitute(text, U"-"));
  EXPECT_EQ(to_utf8(text.text()), "İY İY");
}

TEST(Regex, RefusesNotationItCannotTranslate) {
  for (const char* bad : {"(?P<x>a)", "a\\", "[abc", R"(\q)", "a{1,x}", "[z-a]"})
    EXPECT_THROW(Pattern{bad}, std::invalid_argument) << bad;
}
