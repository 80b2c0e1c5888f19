// .gitignore parsing and matching (see gitignore.hpp). Both levels, the characters of a segment
// and the segments of a path, match with one remembered wildcard position, which keeps every
// match linear in practice and never recurses.
#include "mcp/gitignore.hpp"

#include <cstddef>
#include <optional>

namespace tavrik::mcp::gitignore {

namespace {

constexpr std::string_view ANY_SEGMENTS = "**";

// Bytes of the UTF-8 sequence that starts with `lead` (1 for a byte that starts none).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

struct SetMatch {
  bool valid = false;  // false: no closing "]", or a named class
  bool matched = false;
  std::size_t end = 0;  // just past the closing "]"
};

// The "[...]" set that opens at pattern[open], against one byte.
SetMatch match_set(std::string_view pattern, std::size_t open, unsigned char byte) {
  std::size_t i = open + 1;
  bool negated = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negated = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  while (i < pattern.size()) {
    if (pattern[i] == ']' && !first) return {true, matched != negated, i + 1};
    if (pattern[i] == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') return {};
    first = false;
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    unsigned char low = static_cast<unsigned char>(pattern[i]);
    unsigned char high = low;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      i += 2;
      if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
      high = static_cast<unsigned char>(pattern[i]);
    }
    if (byte >= low && byte <= high) matched = true;
    ++i;
  }
  return {};
}

bool segments_match(const std::vector<std::string>& pattern,
                    const std::vector<std::string_view>& path) {
  std::size_t p = 0;
  std::size_t s = 0;
  std::optional<std::size_t> star;  // pattern index just past the last "**"
  std::size_t star_path = 0;        // path index that "**" resumes from
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == ANY_SEGMENTS) {
      star = ++p;
      star_path = s;
      continue;
    }
    if (p < pattern.size() && segment_matches(pattern[p], path[s])) {
      ++p;
      ++s;
      continue;
    }
    if (!star) return false;
    p = *star;
    s = ++star_path;
  }
  while (p < pattern.size() && pattern[p] == ANY_SEGMENTS) ++p;
  return p == pattern.size();
}

// Trailing spaces go unless escaped; the escaping backslash stays for the matcher.
std::string_view drop_trailing_spaces(std::string_view line) {
  while (!line.empty() && line.back() == ' ') {
    std::size_t backslashes = 0;
    for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

bool segment_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t s = 0;
  std::optional<std::size_t> star;
  std::size_t star_name = 0;
  while (s < name.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '*') {
        while (p < pattern.size() && pattern[p] == '*') ++p;
        star = p;
        star_name = s;
        continue;
      }
      if (c == '?') {
        s += sequence_length(static_cast<unsigned char>(name[s]));
        ++p;
        continue;
      }
      bool literal = true;
      if (c == '[') {
        const SetMatch set = match_set(pattern, p, static_cast<unsigned char>(name[s]));
        if (set.valid) {
          literal = false;
          if (set.matched) {
            p = set.end;
            ++s;
            continue;
          }
        }
      }
      if (literal) {
        const bool escaped = c == '\\' && p + 1 < pattern.size();
        if (name[s] == pattern[p + (escaped ? 1 : 0)]) {
          p += escaped ? 2 : 1;
          ++s;
          continue;
        }
      }
    }
    if (!star) return false;
    p = *star;
    s = ++star_name;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<Rule> parse(std::string_view text) {
  std::vector<Rule> rules;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = drop_trailing_spaces(line);
    if (line.empty() || line.front() == '#') continue;
    Rule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.folders_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // A "/" at the start or in the middle anchors the pattern to its folder; without one it
    // matches a name at any depth.
    const bool anchored = line.find('/') != std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    if (!anchored) rule.segments.emplace_back(ANY_SEGMENTS);
    while (true) {
      const std::size_t slash = line.find('/');
      rule.segments.emplace_back(line.substr(0, slash));
      if (slash == std::string_view::npos) break;
      line.remove_prefix(slash + 1);
    }
    // "name/**" matches what is inside the folder, not the folder itself: at least one segment.
    if (rule.segments.size() > 1 && rule.segments.back() == ANY_SEGMENTS)
      rule.segments.emplace_back("*");
    rules.push_back(std::move(rule));
  }
  return rules;
}

Verdict judge(const std::vector<Rule>& rules, const std::vector<std::string_view>& path,
              bool is_folder) {
  Verdict verdict = Verdict::none;
  for (const Rule& rule : rules) {
    if (rule.folders_only && !is_folder) continue;
    if (segments_match(rule.segments, path))
      verdict = rule.negated ? Verdict::kept : Verdict::ignored;
  }
  return verdict;
}

}  // namespace tavrik::mcp::gitignore
