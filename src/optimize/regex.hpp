// Regular expressions with the engine's own rules, on PCRE2 (32-bit code units, so that offsets
// are code points). Patterns are written in the common notation and translated once, when they
// are compiled, so that every pattern behaves alike:
//   \w  a letter of any script, a digit or other numeric character, or "_" (combining marks are
//       not word characters): the class [\p{L}\p{N}_], whatever PCRE2's own \w is;
//   \s  exactly the engine's whitespace set (core::is_space), which PCRE2's \s lacks U+001C..1F of;
//   \b  between a word and a non-word character or an end of the text, by the \w above;
//   ^ $ only at the start and end of the whole text (PCRE2's $ also matches before a final line
//       feed);
//   case-insensitive matching: characters are equal when they are linked by simple lower- or
//       upper-case mappings, so i, I, U+0130 and U+0131 are one letter (PCRE2 keeps the Turkish
//       letters apart) and s matches U+017F. Such a pattern runs over a copy of the text in which
//       every character is replaced by one representative of its case class, with its literals
//       mapped the same way; a back-reference then compares without regard to case too. A case
//       class never joins a word character with a non-word one (U+0345, a combining mark whose
//       upper-case form is a letter, stays on its own), so \w and \b mean the same on the copy.
// Alternatives are tried in order (the first that lets the whole pattern match wins); a
// substitution replaces every match left to right, each search resuming where the previous match
// ended, and an empty match never repeats at the same place.
//
// Threads: a compiled Pattern is immutable and may be used from any thread.
// Throws: the constructor throws std::invalid_argument for a pattern it cannot translate or
// compile (a programmer error); matching throws std::runtime_error only if PCRE2 reports an error
// (its limits), which the engine's patterns never reach.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrik::optimize::regex {

enum class Case { sensitive, insensitive };

// One match: its groups as views of the text that was searched (not of a case-folded copy).
class Match {
 public:
  Match(std::u32string_view text, const std::size_t* ovector, int groups)
      : text_(text), ovector_(ovector), groups_(groups) {}
  bool matched(int group) const;
  // The group's text, empty when the group did not take part in the match.
  std::u32string_view group(int group = 0) const;
  std::size_t begin() const { return ovector_[0]; }
  std::size_t end() const { return ovector_[1]; }

 private:
  std::u32string_view text_;
  const std::size_t* ovector_;
  int groups_;
};

// A text rewritten by successive substitutions. It keeps the case-folded copy that
// case-insensitive patterns search until a substitution changes the text, so a run of patterns
// that find nothing folds the text once.
class Subject {
 public:
  explicit Subject(std::u32string text) : text_(std::move(text)) {}
  const std::u32string& text() const { return text_; }

 private:
  friend class Pattern;
  const std::u32string& folded() const;
  std::u32string text_;
  mutable std::u32string folded_;
  mutable bool folded_valid_ = false;
};

class Pattern {
 public:
  Pattern(std::string_view notation, Case case_rule = Case::sensitive);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Whether the pattern matches anywhere in the text.
  bool found_in(const Subject& text) const;
  bool found_in(std::u32string_view text) const;

  // Every match, left to right without overlap, written by `replacement` in place of the match.
  // The subject changes only when there was a match; returns whether there was.
  using Replacer = std::function<void(const Match&, std::u32string& out)>;
  bool substitute(Subject& text, const Replacer& replacement) const;
  bool substitute(Subject& text, std::u32string_view literal) const;
  std::u32string substitute(std::u32string_view text, const Replacer& replacement) const;
  std::u32string substitute(std::u32string_view text, std::u32string_view literal) const;
  // Calls `visit` for each match, left to right without overlap.
  using Visitor = std::function<void(const Match&)>;
  void for_each_match(const Subject& text, const Visitor& visit) const;
  void for_each_match(std::u32string_view text, const Visitor& visit) const;

 private:
  struct Compiled;
  // Matches in `searched` (the text or its folded copy), reported over `text`.
  void run(std::u32string_view text, std::u32string_view searched, const Visitor& visit,
           bool first_only) const;
  // run() over the text, or over a folded copy made for this search.
  void run_on_view(std::u32string_view text, const Visitor& visit, bool first_only) const;
  std::u32string_view searched(const Subject& text) const;
  Case case_rule_;
  std::unique_ptr<Compiled> compiled_;
};

// The text as a pattern that matches exactly it: ASCII punctuation is escaped.
std::string escape(std::string_view literal);

}  // namespace tavrik::optimize::regex
