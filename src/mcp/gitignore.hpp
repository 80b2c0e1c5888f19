// .gitignore rules as git reads them, for the folder walks of the MCP tools: a folder's rules
// apply to the paths below it, later lines win over earlier ones, deeper files over shallower
// ones, and "!" takes a path back in. Patterns follow gitignore(5): "#" comments, "\" escapes,
// trailing spaces dropped unless escaped, a trailing "/" for folders only, a pattern with a "/"
// before its end anchored to its folder and one without matching a name at any depth, "*" and
// "?" within one path segment, "[...]" sets with ranges and "!" or "^" negation, and "**" as a
// whole segment for any number of segments. Letters compare exactly, as on Linux. Named
// character classes ("[[:alpha:]]") are not supported: such a "[" is an ordinary character.
//
// Pure values and functions; any thread; throw nothing but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrik::mcp::gitignore {

struct Rule {
  std::vector<std::string> segments;  // the pattern split at "/", escapes kept
  bool negated = false;               // "!pattern": takes a path back in
  bool folders_only = false;          // "pattern/"
};

// The rules of one .gitignore file, in file order.
std::vector<Rule> parse(std::string_view text);

// What the rules say about one path, given relative to the folder of their file (segments
// without "." or ".."): true or false when a rule matches (the last matching rule decides),
// nothing when none does.
enum class Verdict { none, ignored, kept };
Verdict judge(const std::vector<Rule>& rules, const std::vector<std::string_view>& path,
              bool is_folder);

// One path segment against one pattern segment ("*", "?", "[...]", "\" escapes).
bool segment_matches(std::string_view pattern, std::string_view name);

}  // namespace tavrik::mcp::gitignore
