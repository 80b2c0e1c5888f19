// Prompt cleaning: every documented input and output, and inputs that would make a backtracking
// engine or a recursive substitution blow up.
#include "optimize/prompt_clean.hpp"

#include <gtest/gtest.h>

#include <string>

using tavrik::optimize::clean;

namespace {

struct Row {
  std::string input;
  std::string expected;
};

const Row ROWS[] = {
    {"fix it", "fix it"},
    {"   short   ", "short"},
    {"I want you to", ""},
    {"u need to fix the error pls", "You need to fix the error please."},
    {"i think i should refactor this, dont break the tests",
     "I think I should refactor this, don't break the tests."},
    {"im sure ive seen this before", "I'm sure I've seen this before."},
    {"Im sure Ive seen this", "Im sure Ive seen this."},
    {"Fix the U-turn logic in the router", "Fix the you-turn logic in the router."},
    {"CAN YOU fix THE THE parser", "Fix THE parser."},
    {"you you you should fix", "You you should fix."},
    {"so i i agree with (i) that", "So I agree with (i) that."},
    {"I dont want you to touch the database, just fix the query",
     "Do not touch the database, just fix the query."},
    {"I don't want to use regex here", "Do not to use regex here."},
    {"fix it I dont want you to touch the api", "Fix it. Do not touch the api."},
    {"fix it Do nothing else please", "Fix it Do nothing else please."},
    {"I'd like you to fix the parser", "Fix the parser."},
    {"I would like you to fix the parser", "I would like you to fix the parser."},
    {"could you please, fix the parser", "Please, fix the parser."},
    {"Could you make it faster?", "Make it faster?"},
    {"pecan you go", "Pego."},
    {"I want topics sorted by date", "Pics sorted by date."},
    {"I want you to fix the login error. also add tests for it",
     "1. Fix the login error.\n2. Add tests for it."},
    {"can you please fix the parser; plus update the docs. additionally bump the version",
     "1. Fix the parser.\n2. Update the docs.\n3. Bump the version."},
    {"fix the crash; and also add a test. additionally, bump deps",
     "1. Fix the crash.\n2. Add a test. additionally, bump deps."},
    {"Fix A. also fix B?", "1. Fix A.\n2. Fix B?."},
    {"fix the crash.also fix the test", "Fix the crash.also fix the test."},
    {"ürün listesini düzelt lütfen", "ürün listesini düzelt lütfen."},
    {"ürün listesini düzelt. also testleri ekle", "1. Ürün listesini düzelt.\n2. Testleri ekle."},
    {"hello. world! how are you? fine", "Hello. World! How are you? Fine."},
    {"First line\n\n\n\nSecond    line   \nthird", "First line\n\nSecond line\nthird."},
    {"fix this:\n    x = 1", "Fix this:\n x = 1."},
    {"a\tb and a \t b here", "A\tb and a b here."},
    // The engine's own rules beyond the documented rows.
    // Turkish dotted and dotless I are one letter to case-insensitive patterns, s and U+017F too.
    {"I DON'T WANT YOU TO touch it", "Do not touch it."},
    {"İ dont want you to touch it", "Do not touch it."},
    {"ı dont want you to touch it", "Do not touch it."},
    {"CAN YOU PLEAſE fix the parser", "Fix the parser."},
    {"fix the ılık ILIK water", "Fix the ılık water."},
    // A combining mark is not a word character: "u" followed by one is still a whole word.
    {"tell u\u0301 about it now", "Tell you\u0301 about it now."},
    // Every member of the whitespace set separates; U+001F and U+3000 included.
    {"fix THE\u001fthe parser", "Fix THE parser."},
    {"fix the\u3000the parser now", "Fix the parser now."},
    // A step whose first letter upper-cases to two letters.
    {"ßtraße fixen. also ßo weiter", "1. SStraße fixen.\n2. SSo weiter."},
    // Letters outside the Basic Multilingual Plane are word characters.
    {"fix 𝐚𝐛 𝐚𝐛 now please", "Fix 𝐚𝐛 now please."},
};

// Code stays as typed: words that look like code are never capitalised, given a full stop or
// read as typos, and backticked text is untouched by every step.
const Row CODE_ROWS[] = {
    {"async_handshake() fails on retry", "async_handshake() fails on retry."},
    {"retry.py: add backoff", "retry.py: add backoff."},
    {"getUser returns null. src/main.rs panics", "getUser returns null. src/main.rs panics."},
    {"x86_64 builds fail. i18n too. fine", "x86_64 builds fail. i18n too. Fine."},
    {"macOS fails. iPhone works", "macOS fails. iPhone works."},
    {"std::move breaks it. self->next is null", "std::move breaks it. self->next is null."},
    {"path\\to\\file is missing. v2.1 too", "path\\to\\file is missing. v2.1 too."},
    // No full stop after code at the end: "main.rs." would name another file.
    {"the crash is in src/main.rs", "The crash is in src/main.rs"},
    {"call parse() then getUser", "Call parse() then getUser"},
    // Typo words inside a name stay; the ones around it are fixed.
    {"look at src/u/main.rs pls", "Look at src/u/main.rs please."},
    {"rename dont_panic and ur_code", "Rename dont_panic and ur_code"},
    // The "Do not" separator puts no full stop after code either.
    {"rename get_user I dont want you to touch the api",
     "Rename get_user Do not touch the api."},
    {"fix it I dont want you to touch the api", "Fix it. Do not touch the api."},
    // Numbered steps: a step that starts with code keeps its case, one that ends with code its end.
    {"bump the version. also update setup.py", "1. Bump the version.\n2. Update setup.py"},
    {"bump the version. also edit config.yaml.", "1. Bump the version.\n2. Edit config.yaml."},
    {"fix it. also iOS needs a test", "1. Fix it.\n2. iOS needs a test."},
    // Backticks: spaces, typos, repeated words and case inside stay, across lines too.
    {"fix `u  dont   the the` please", "Fix `u  dont   the the` please."},
    {"run `make test`", "Run `make test`."},
    {"`i` is unused. also `pls` too", "1. `i` is unused.\n2. `pls` too."},
    {"fix this:\n```\n    x = 1\n\n\n\n    y = 2   \n```\nthanks",
     "Fix this:\n```\n    x = 1\n\n\n\n    y = 2   \n```\nthanks."},
    {"see ``a ` b`` now", "See ``a ` b`` now."},
    {"fix `a` `a` now", "Fix `a` `a` now."},
    // A backtick never closed is plain text; the word holding it looks like code.
    {"the `foo bar is wrong", "The `foo bar is wrong."},
    // The private-use character that stands for a span inside cleaning comes back as typed.
    {"fix \uE000 and `a` \uE000 here", "Fix \uE000 and `a` \uE000 here."},
};

}  // namespace

TEST(PromptClean, GivesEveryDocumentedOutput) {
  for (const Row& row : ROWS) EXPECT_EQ(clean(row.input), row.expected) << "input: " << row.input;
}

TEST(PromptClean, LeavesCodeAsTyped) {
  for (const Row& row : CODE_ROWS)
    EXPECT_EQ(clean(row.input), row.expected) << "input: " << row.input;
}

TEST(PromptClean, StaysLinearOnInputThatDefeatsBacktracking) {
  // A megabyte of one word repeated: matches do not overlap, so each pair becomes one word.
  std::string repeated;
  for (int i = 0; i < 200'000; ++i) repeated += "word ";
  std::string halved = "Word";
  for (int i = 1; i < 100'000; ++i) halved += " word";
  EXPECT_TRUE(clean(repeated) == halved + ".");

  // One megabyte with no space at all.
  const std::string solid(1'000'000, 'a');
  EXPECT_TRUE(clean(solid) == "A" + solid.substr(1) + ".");

  // Long runs that make the filler, negation and separator patterns backtrack.
  // (No-break spaces: cleaning shrinks runs of plain spaces before the patterns run.)
  std::string no_break_spaces;
  for (int i = 0; i < 100'000; ++i) no_break_spaces += "\u00a0";
  EXPECT_TRUE(clean("fix it I" + no_break_spaces + "x") == "Fix it I" + no_break_spaces + "x.");
  EXPECT_EQ(clean("fix it a" + no_break_spaces + "Do not wait"), "Fix it a. Do not wait.");
  std::string many_fillers;
  for (int i = 0; i < 50'000; ++i) many_fillers += "can you ";
  EXPECT_EQ(clean(many_fillers + "go"), "Go.");
  std::string many_steps = "a";
  for (int i = 0; i < 20'000; ++i) many_steps += ". also a";
  const std::string steps = clean(many_steps);
  EXPECT_EQ(steps.substr(0, 10), "1. A.\n2. A");
  EXPECT_EQ(steps.substr(steps.size() - 9), "20001. A.");

  // Eleven megabytes in one word: a pattern that gave back its characters one by one would pass
  // PCRE2's match limit (ten million steps) and fail the request.
  const std::string word(11'000'000, 'a');
  EXPECT_TRUE(clean(word) == "A" + word.substr(1) + ".");

  // A megabyte of typo words inside one path-like word: each is looked at once.
  std::string path = "src";
  while (path.size() < 1'000'000) path += "/u";
  EXPECT_TRUE(clean(path) == path);
  // Backtick runs of a thousand lengths, none closed: no run scans the text for its closer.
  std::string runs;
  for (std::size_t n = 1; n <= 1400; ++n) runs += "x " + std::string(n, '`') + " ";
  EXPECT_TRUE(clean(runs) == "X" + runs.substr(1, runs.size() - 2));
}

TEST(PromptClean, KeepsNulAndReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(clean(std::string("fix the\0 parser", 15)), std::string("Fix the\0 parser.", 16));
  EXPECT_EQ(clean("fix the \xED\xA0\x80 parser"), "Fix the \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD parser.");
}
