// Prompt cleaning (see prompt_clean.hpp). The text is decoded once into code points, goes through
// the steps and is encoded again at the end.
#include "optimize/prompt_clean.hpp"

#include "core/text.hpp"
#include "optimize/code_words.hpp"
#include "optimize/regex.hpp"

#include <array>
#include <memory>
#include <vector>

namespace tavrik::optimize {

namespace {

using regex::Case;
using regex::Match;
using regex::Pattern;

struct Typo {
  const char* pattern;
  Case case_rule;
  std::u32string_view replacement;
};

// Applied in this order, each to all of its matches; replacements are literal.
constexpr std::array<Typo, 24> TYPO_ROWS{{
    {R"(\bu\b)", Case::insensitive, U"you"},
    {R"(\bur\b)", Case::insensitive, U"your"},
    {R"(\bpls\b)", Case::insensitive, U"please"},
    {R"(\bdont\b)", Case::insensitive, U"don't"},
    {R"(\bwont\b)", Case::insensitive, U"won't"},
    {R"(\bcant\b)", Case::insensitive, U"can't"},
    {R"(\bisnt\b)", Case::insensitive, U"isn't"},
    {R"(\barent\b)", Case::insensitive, U"aren't"},
    {R"(\bdidnt\b)", Case::insensitive, U"didn't"},
    {R"(\bwouldnt\b)", Case::insensitive, U"wouldn't"},
    {R"(\bcouldnt\b)", Case::insensitive, U"couldn't"},
    {R"(\bshouldnt\b)", Case::insensitive, U"shouldn't"},
    {R"(\bhasnt\b)", Case::insensitive, U"hasn't"},
    {R"(\bhavent\b)", Case::insensitive, U"haven't"},
    {R"(\bwasnt\b)", Case::insensitive, U"wasn't"},
    {R"(\bwerent\b)", Case::insensitive, U"weren't"},
    {R"(\bthats\b)", Case::insensitive, U"that's"},
    {R"(\bwhats\b)", Case::insensitive, U"what's"},
    {R"(\bwanna\b)", Case::insensitive, U"want to"},
    {R"(\bgonna\b)", Case::insensitive, U"going to"},
    {R"(\bsmth\b)", Case::insensitive, U"something"},
    {R"(\bbcs\b)", Case::insensitive, U"because"},
    {R"(\bim\b)", Case::sensitive, U"I'm"},
    {R"(\bive\b)", Case::sensitive, U"I've"},
}};

// Every run of \w or \s is possessive (++): what follows it in each pattern can never match
// inside the run, so giving characters back only costs time, and on a run of megabytes it would
// pass PCRE2's match limit and fail the request.
struct Patterns {
  std::vector<std::unique_ptr<Pattern>> typos;
  Pattern lone_i{R"((^|[\s,;])i([\s,;.'!?]|$))"};
  Pattern dedup{R"(\b(\w++)\s++\1\b)", Case::insensitive};
  Pattern neg_want{R"(I\s++don'?t\s++want\s++(you\s++to\s++)?)", Case::insensitive};
  Pattern filler{
      R"((I\s++want\s++you\s++to|I\s++need\s++you\s++to|I'?d\s++like\s++you\s++to|can\s++you\s++(please\s++)?|could\s++you\s++(please\s++)?|I\s++want\s++to)\s*)",
      Case::insensitive};
  Pattern do_not{R"(([a-z])\s++(Do not\b))"};
  Pattern split{R"([.;]\s++(?:also|and\s++also|additionally|plus)\s++)", Case::insensitive};
  Pattern sentence_start{R"((^|[.!?]\s++)([a-z]))"};

  Patterns() {
    for (const Typo& row : TYPO_ROWS) typos.push_back(std::make_unique<Pattern>(row.pattern, row.case_rule));
  }
};

// Compiled once, on first use.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

std::u32string_view trim(std::u32string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && core::is_space(text[begin])) ++begin;
  while (end > begin && core::is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Trailing whitespace off every line, at most one empty line in a row, runs of spaces and tabs
// as one space, whitespace off both ends.
std::u32string _compress(std::u32string_view text) {
  std::u32string lines;
  lines.reserve(text.size());
  std::size_t line_start = 0;
  while (true) {
    const std::size_t end = text.find(U'\n', line_start);
    std::u32string_view line = text.substr(line_start, end == std::u32string_view::npos
                                                           ? std::u32string_view::npos
                                                           : end - line_start);
    std::size_t keep = line.size();
    while (keep > 0 && core::is_space(line[keep - 1])) --keep;
    lines.append(line.substr(0, keep));
    if (end == std::u32string_view::npos) break;
    lines.push_back(U'\n');
    line_start = end + 1;
  }
  std::u32string out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size();) {
    const char32_t c = lines[i];
    std::size_t run = 1;
    if (c == U'\n') {
      while (i + run < lines.size() && lines[i + run] == U'\n') ++run;
      out.append(run >= 3 ? 2 : run, U'\n');
    } else if (c == U' ' || c == U'\t') {
      while (i + run < lines.size() && (lines[i + run] == U' ' || lines[i + run] == U'\t')) ++run;
      if (run >= 2) {
        out.push_back(U' ');
      } else {
        out.push_back(c);
      }
    } else {
      out.push_back(c);
    }
    i += run;
  }
  return std::u32string(trim(out));
}

void _fix_typos(regex::Subject& text) {
  const Patterns& p = patterns();
  for (std::size_t row = 0; row < TYPO_ROWS.size(); ++row) {
    // A typo word inside a word that looks like code ("src/u/main.rs") is part of a name.
    CodeWordTest in_code(text.text());
    p.typos[row]->substitute(text, [&](const Match& m, std::u32string& out) {
      out.append(in_code(m.begin()) ? m.group() : TYPO_ROWS[row].replacement);
    });
  }
  p.lone_i.substitute(text, [](const Match& m, std::u32string& out) {
    out.append(m.group(1));
    out.push_back(U'I');
    out.append(m.group(2));
  });
}

// Whether a full stop may follow the text's last word: not when that word looks like code
// ("retry.py." names another file), unless a backticked span ends it and so bounds the code.
bool may_punctuate_after(std::u32string_view text) {
  if (text.empty()) return true;
  return text.back() == SPAN_MARK || !looks_like_code(word_at(text, text.size() - 1));
}

// Upper-cases an ASCII lower-case letter at the start and after ".", "!" or "?" and whitespace,
// unless it begins a word that looks like code.
std::u32string _cap_sentences(std::u32string_view text) {
  CodeWordTest in_code(text);
  return patterns().sentence_start.substitute(text, [&](const Match& m, std::u32string& out) {
    out.append(m.group(1));
    const char32_t letter = m.group(2)[0];
    out.push_back(in_code(m.begin() + m.group(1).size()) ? letter : letter - U'a' + U'A');
  });
}

std::u32string _ensure_punct(std::u32string_view text) {
  std::u32string out(trim(text));
  if (!out.empty() && out.back() != U'.' && out.back() != U'!' && out.back() != U'?' &&
      may_punctuate_after(out))
    out.push_back(U'.');
  return out;
}

std::u32string upper_first(std::u32string_view piece) {
  if (piece.empty() || looks_like_code(word_at(piece, 0))) return std::u32string(piece);
  const std::u32string first = core::to_u32(core::to_upper(core::to_utf8(piece.substr(0, 1))));
  return first + std::u32string(piece.substr(1));
}

// "1. First." and so on, one step a line.
std::u32string numbered_steps(const std::vector<std::u32string_view>& pieces) {
  std::u32string out;
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    std::u32string_view body = pieces[n];
    if (!body.empty() && body.back() == U'.') body.remove_suffix(1);
    body = trim(body);
    if (n > 0) out.push_back(U'\n');
    out += core::to_u32(std::to_string(n + 1));
    out += U". ";
    if (may_punctuate_after(body)) {
      out += upper_first(body);
      out.push_back(U'.');
    } else {
      out += upper_first(pieces[n]);  // ends in code: its own end, full stop or not, stays
    }
  }
  return out;
}

}  // namespace

std::string clean(std::string_view task) {
  const std::string_view trimmed = core::trim(task);
  if (core::cp_length(trimmed) < 8) return std::string(trimmed);
  const Patterns& p = patterns();

  // Backticked text is out of every step's sight from here on, and put back at the end.
  ProtectedText guarded = protect_code_spans(core::to_u32(task));
  regex::Subject subject(_compress(guarded.text));
  _fix_typos(subject);
  // A word typed twice becomes the first one, as typed.
  p.dedup.substitute(subject, [](const Match& m, std::u32string& out) { out.append(m.group(1)); });
  p.neg_want.substitute(subject, U"Do not ");
  p.filler.substitute(subject, U"");
  CodeWordTest in_code(subject.text());
  p.do_not.substitute(subject, [&](const Match& m, std::u32string& out) {
    // No full stop after a word that looks like code: the sentence then runs on.
    const bool code = in_code(m.begin());
    out.append(code ? m.group() : m.group(1));
    if (code) return;
    out.append(U". ");
    out.append(m.group(2));
  });
  const std::u32string& text = subject.text();

  std::vector<std::u32string_view> pieces;
  std::size_t piece_start = 0;
  const auto keep_piece = [&](std::size_t end) {
    const std::u32string_view piece = trim(std::u32string_view(text).substr(piece_start, end - piece_start));
    if (!piece.empty()) pieces.push_back(piece);
  };
  p.split.for_each_match(subject, [&](const Match& m) {
    keep_piece(m.begin());
    piece_start = m.end();
  });
  keep_piece(text.size());

  const std::u32string result =
      pieces.size() >= 2 ? numbered_steps(pieces) : _ensure_punct(_cap_sentences(text));
  return core::to_utf8(restore_code_spans(_compress(result), guarded.spans));
}

}  // namespace tavrik::optimize
