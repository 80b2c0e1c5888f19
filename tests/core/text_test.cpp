// Whitespace and line-break sets, code-point arithmetic and locale-free casing.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace core = tavrik::core;

TEST(Text, WhitespaceSetIsExactlyTheEnginesSet) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                             0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                             0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : spaces)
    EXPECT_TRUE(core::is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  const char32_t others[] = {0x08, 0x0E, 0x1B, 0x21, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001};
  for (char32_t cp : others)
    EXPECT_FALSE(core::is_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(Text, TrimRemovesOnlyWhitespaceAtBothEnds) {
  EXPECT_EQ(core::trim("\u3000\t a b \u00a0\u2029"), "a b");
  EXPECT_EQ(core::trim("\u200bx\u200b"), "\u200bx\u200b");
  EXPECT_EQ(core::trim(" \x1f "), "");
  EXPECT_EQ(core::trim_start("  x "), "x ");
  EXPECT_EQ(core::trim_end("  x \u0085"), "  x");
  EXPECT_EQ(core::trim_end("x\xff "), "x\xff");  // a stray byte is not whitespace
  EXPECT_TRUE(core::is_blank(" \u2000\r\n"));
  EXPECT_FALSE(core::is_blank(" . "));
}

TEST(Text, SplitLinesUsesTheLineBreakSet) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(core::split_lines("a\r\nb\rc\nd\x0b"
                              "e\x0c"
                              "f\x1cg\u0085h\u2028i\u2029j"),
            (V{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
  EXPECT_EQ(core::split_lines("a\n"), (V{"a"}));
  EXPECT_EQ(core::split_lines("a\n\n"), (V{"a", ""}));
  EXPECT_EQ(core::split_lines("\r\r\n"), (V{"", ""}));
  EXPECT_EQ(core::split_lines(""), V{});
  EXPECT_EQ(core::split_lines("a\x1f"
                              "b"),
            (V{"a\x1f"
               "b"}));  // U+001F is space, not a break
}

TEST(Text, CodePointLengthsAndSlices) {
  const std::string s = "aİ😀z";
  EXPECT_EQ(core::cp_length(s), 4u);
  EXPECT_EQ(core::cp_slice(s, 1, 3), "İ😀");
  EXPECT_EQ(core::cp_slice(s, 2), "😀z");
  EXPECT_EQ(core::cp_slice(s, 3, 99), "z");
  EXPECT_EQ(core::cp_slice(s, 9, 12), "");
  EXPECT_EQ(core::to_utf8(core::to_u32(s)), s);
  EXPECT_EQ(core::to_u32("a\xffz"), (std::u32string{U'a', 0xFFFD, U'z'}));
  EXPECT_TRUE(core::is_valid_utf8(s + "\uFFFD"));
  EXPECT_EQ(core::drop_invalid_utf8("a\xff\xe2\x82" "b\uFFFD\xed\xa0\x80" "c"), "ab\uFFFDc");
  const char* bad[] = {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"};
  for (const char* b : bad) EXPECT_FALSE(core::is_valid_utf8(b)) << b;
}

TEST(Text, CaseMappingIsFullAndIgnoresTheLocale) {
  std::setlocale(LC_ALL, "tr_TR.UTF-8");  // must not matter, even where installed
  EXPECT_EQ(core::to_lower("İ"), "i\u0307");
  EXPECT_EQ(core::to_lower("I"), "i");
  EXPECT_EQ(core::to_upper("ı"), "I");
  EXPECT_EQ(core::to_upper("i"), "I");
  EXPECT_EQ(core::to_upper("ß"), "SS");
  EXPECT_EQ(core::to_upper("ŉ"), "ʼN");
  EXPECT_EQ(core::to_lower("GPT-4O-MINI"), "gpt-4o-mini");
  EXPECT_EQ(core::to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  std::setlocale(LC_ALL, "C");
}
