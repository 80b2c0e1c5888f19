// .gitignore rules: one row per pattern form of gitignore(5), judged against paths relative to
// the rules' folder.
#include "mcp/gitignore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace tavrik::mcp::gitignore;

namespace {

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

struct Case {
  std::string_view rules;
  std::string_view path;
  bool is_folder;
  Verdict expected;
};

}  // namespace

TEST(Gitignore, JudgesEachPatternFormAsGitDoes) {
  const Case cases[] = {
      // A name without a slash matches at any depth, files and folders alike.
      {"*.log", "x.log", false, Verdict::ignored},
      {"*.log", "a/b/x.log", false, Verdict::ignored},
      {"*.log", "x.logs", false, Verdict::none},
      {"*.log", "logs/x.txt", false, Verdict::none},
      // A leading or middle slash anchors to the rules' folder.
      {"/build", "build", true, Verdict::ignored},
      {"/build", "src/build", true, Verdict::none},
      {"doc/*.txt", "doc/a.txt", false, Verdict::ignored},
      {"doc/*.txt", "doc/x/a.txt", false, Verdict::none},
      {"doc/*.txt", "src/doc/a.txt", false, Verdict::none},
      // A trailing slash: folders only, still at any depth.
      {"build/", "build", false, Verdict::none},
      {"build/", "build", true, Verdict::ignored},
      {"build/", "src/build", true, Verdict::ignored},
      // "**" segments.
      {"**/foo", "foo", false, Verdict::ignored},
      {"**/foo", "a/b/foo", false, Verdict::ignored},
      {"a/**/b", "a/b", false, Verdict::ignored},
      {"a/**/b", "a/x/y/b", false, Verdict::ignored},
      {"a/**/b", "a/x/c", false, Verdict::none},
      {"abc/**", "abc", true, Verdict::none},
      {"abc/**", "abc/x", false, Verdict::ignored},
      {"abc/**", "abc/x/y", false, Verdict::ignored},
      {"x**y", "xay", false, Verdict::ignored},  // not a whole segment: an ordinary star
      {"x**y", "xa/y", false, Verdict::none},
      // Negation: the last matching rule decides.
      {"*.log\n!keep.log", "keep.log", false, Verdict::kept},
      {"*.log\n!keep.log", "other.log", false, Verdict::ignored},
      {"!keep.log\n*.log", "keep.log", false, Verdict::ignored},
      // Escapes, comments, blank lines, spaces, line ends.
      {"\\!bang", "!bang", false, Verdict::ignored},
      {"\\#hash", "#hash", false, Verdict::ignored},
      {"# comment\n\n   \n", "# comment", false, Verdict::none},
      {"name   ", "name", false, Verdict::ignored},
      {"trail\\ ", "trail ", false, Verdict::ignored},
      {"trail\\ ", "trail", false, Verdict::none},
      {"x.tmp\r\ny.tmp\r\n", "y.tmp", false, Verdict::ignored},
      // Sets and single characters.
      {"[a-c]at", "bat", false, Verdict::ignored},
      {"[a-c]at", "dat", false, Verdict::none},
      {"[!a]x", "bx", false, Verdict::ignored},
      {"[!a]x", "ax", false, Verdict::none},
      {"[]]x", "]x", false, Verdict::ignored},
      {"?.c", "\xc3\xa9.c", false, Verdict::ignored},  // "?" is one character, not one byte
      {"?.c", "ab.c", false, Verdict::none},
      {"[ab", "[ab", false, Verdict::ignored},  // no closing bracket: an ordinary "["
      // A star never crosses a slash.
      {"src/*", "src/a/b", false, Verdict::none},
      {"src/*", "src/a", true, Verdict::ignored},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge(parse(c.rules), segments(c.path), c.is_folder), c.expected)
        << "rules \"" << c.rules << "\" path \"" << c.path << "\"";
  }
}

TEST(Gitignore, ManyStarsAgainstALongNameEndWithoutBacktrackingBlowUp) {
  // A matcher that recursed at every star would take exponential time here.
  const std::string name(5000, 'a');
  EXPECT_FALSE(segment_matches("*a*a*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(segment_matches("*a*a*a*a*a*a*a*a*a*a", name));
}
