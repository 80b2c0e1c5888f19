// Code inside a task text: the words that look like code and the backticked spans, which prompt
// cleaning must leave exactly as typed. A file name, a call or an identifier that cleaning
// capitalised or punctuated ("Retry.py", "Async_handshake()") would name something that does not
// exist.
//
// A word is a maximal run of characters outside the engine's whitespace set. It looks like code
// when it holds "_", "/", "\", "(", ")", "`", "::" or "->", a "." followed by a letter or digit,
// a run of digits with a letter on both sides, or an upper-case letter after its first character.
//
// Backticked spans follow the Markdown rule: a run of n backticks opens a span that the next run
// of exactly n backticks closes, across lines too (so a fenced block is one span); a run that is
// never closed is plain text. protect_code_spans puts one SPAN_MARK in place of each span (and of
// each SPAN_MARK the text already held), so that no cleaning pattern can see into a span;
// restore_code_spans puts them back.
//
// Pure; safe on any thread; throws nothing but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrik::optimize {

// A private-use character: not a letter, digit, "_" or whitespace to any cleaning pattern.
inline constexpr char32_t SPAN_MARK = U'\uE000';

struct ProtectedText {
  std::u32string text;                // the task with a SPAN_MARK for each span
  std::vector<std::u32string> spans;  // what each SPAN_MARK stands for, in order
};

ProtectedText protect_code_spans(std::u32string_view text);

// The text with each SPAN_MARK replaced, in order, by the next span. Marks beyond the spans (which
// cleaning never makes) stay as they are.
std::u32string restore_code_spans(std::u32string_view text, const std::vector<std::u32string>& spans);

// Whether the word looks like code (above); a SPAN_MARK in it counts as a backtick.
bool looks_like_code(std::u32string_view word);

// The word of `text` that holds position `at` (empty when `at` is whitespace or past the end).
std::u32string_view word_at(std::u32string_view text, std::size_t at);

// looks_like_code(word_at(text, at)) for one text and positions that only move forward, looking
// at each word once however many positions fall into it (a megabyte without a space is one word).
class CodeWordTest {
 public:
  explicit CodeWordTest(std::u32string_view text) : text_(text) {}
  bool operator()(std::size_t at);

 private:
  std::u32string_view text_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool code_ = false;
};

}  // namespace tavrik::optimize
