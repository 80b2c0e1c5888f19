// Code words and backticked spans (see code_words.hpp).
#include "optimize/code_words.hpp"

#include "core/text.hpp"

#include <unicode/uchar.h>

#include <map>

namespace tavrik::optimize {

namespace {

bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }
bool is_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }
bool is_upper(char32_t c) { return u_isupper(static_cast<UChar32>(c)) != 0; }

struct BacktickRun {
  std::size_t begin;
  std::size_t length;
};

}  // namespace

bool looks_like_code(std::u32string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char32_t c = word[i];
    const char32_t next = i + 1 < word.size() ? word[i + 1] : U'\0';
    switch (c) {
      case U'_': case U'/': case U'\\': case U'(': case U')': case U'`': case SPAN_MARK:
        return true;
      case U':':
        if (next == U':') return true;
        break;
      case U'-':
        if (next == U'>') return true;
        break;
      case U'.':
        if (is_letter(next) || is_digit(next)) return true;
        break;
      default:
        break;
    }
    if (i > 0 && is_upper(c)) return true;
    if (i > 0 && is_digit(c) && is_letter(word[i - 1])) {
      std::size_t end = i;
      while (end < word.size() && is_digit(word[end])) ++end;
      if (end < word.size() && is_letter(word[end])) return true;
    }
  }
  return false;
}

std::u32string_view word_at(std::u32string_view text, std::size_t at) {
  if (at >= text.size() || core::is_space(text[at])) return {};
  std::size_t begin = at;
  while (begin > 0 && !core::is_space(text[begin - 1])) --begin;
  std::size_t end = at;
  while (end < text.size() && !core::is_space(text[end])) ++end;
  return text.substr(begin, end - begin);
}

bool CodeWordTest::operator()(std::size_t at) {
  if (at < begin_ || at >= end_) {
    const std::u32string_view word = word_at(text_, at);
    begin_ = word.empty() ? at : static_cast<std::size_t>(word.data() - text_.data());
    end_ = begin_ + word.size();
    code_ = looks_like_code(word);
  }
  return code_;
}

ProtectedText protect_code_spans(std::u32string_view text) {
  // Every run of backticks, and for each length the runs of that length in text order, so that
  // finding a span's closing run never scans the text again (many unclosed runs stay linear).
  std::vector<BacktickRun> runs;
  std::map<std::size_t, std::vector<std::size_t>> runs_of_length;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != U'`') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] == U'`') ++end;
    runs_of_length[end - i].push_back(runs.size());
    runs.push_back({i, end - i});
    i = end;
  }
  std::map<std::size_t, std::size_t> next_of_length;  // length -> index into runs_of_length

  ProtectedText out;
  out.text.reserve(text.size());
  std::size_t copied = 0;
  const auto copy_plain = [&](std::size_t end) {
    for (std::size_t i = copied; i < end; ++i) {
      if (text[i] == SPAN_MARK) {
        out.text.push_back(SPAN_MARK);
        out.spans.emplace_back(1, SPAN_MARK);
      } else {
        out.text.push_back(text[i]);
      }
    }
    copied = end;
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const BacktickRun open = runs[r];
    if (open.begin < copied) continue;  // inside a span already taken
    const std::vector<std::size_t>& same = runs_of_length[open.length];
    std::size_t& next = next_of_length[open.length];
    while (next < same.size() && same[next] <= r) ++next;
    if (next == same.size()) continue;  // never closed: plain text
    const BacktickRun close = runs[same[next]];
    copy_plain(open.begin);
    out.text.push_back(SPAN_MARK);
    out.spans.emplace_back(text.substr(open.begin, close.begin + close.length - open.begin));
    copied = close.begin + close.length;
  }
  copy_plain(text.size());
  return out;
}

std::u32string restore_code_spans(std::u32string_view text, const std::vector<std::u32string>& spans) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t next = 0;
  for (const char32_t c : text) {
    if (c == SPAN_MARK && next < spans.size()) {
      out += spans[next++];
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tavrik::optimize
