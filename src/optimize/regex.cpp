// Regular expressions with the engine's rules (see regex.hpp): a translator from the common
// notation to PCRE2 syntax, the case classes behind case-insensitive matching, and the match loop.
#include "optimize/regex.hpp"

#include "core/text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace tavrik::optimize::regex {

namespace {

// ---- Case classes ---------------------------------------------------------------------------

bool is_word_char(char32_t cp) {
  return cp == U'_' ||
         (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

struct FoldTable {
  std::vector<char32_t> bmp;                     // every code point below U+10000
  std::unordered_map<char32_t, char32_t> other;  // above it, only those whose representative differs
};

// Characters linked by their simple lower- and upper-case mappings form one class (the closure,
// so that i, I, U+0130 and U+0131 are one); its smallest code point represents it.
FoldTable build_fold_table() {
  std::unordered_map<char32_t, char32_t> parent;
  const auto find = [&](char32_t cp) {
    auto it = parent.try_emplace(cp, cp).first;
    char32_t root = cp;
    while (parent.at(root) != root) root = parent.at(root);
    while (it->second != root) {  // path compression
      const char32_t next = it->second;
      it->second = root;
      it = parent.find(next);
    }
    return root;
  };
  const auto unite = [&](char32_t a, char32_t b) {
    const char32_t ra = find(a);
    const char32_t rb = find(b);
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
  };
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const bool word = is_word_char(cp);
    for (const UChar32 mapped : {u_tolower(static_cast<UChar32>(cp)),
                                 u_toupper(static_cast<UChar32>(cp))}) {
      const auto other = static_cast<char32_t>(mapped);
      if (other != cp && is_word_char(other) == word) unite(cp, other);
    }
  }
  FoldTable table;
  table.bmp.resize(0x10000);
  for (char32_t cp = 0; cp < 0x10000; ++cp) table.bmp[cp] = cp;
  std::vector<char32_t> members;
  for (const auto& entry : parent) members.push_back(entry.first);
  for (const char32_t cp : members) {
    const char32_t rep = find(cp);  // the root is the class's smallest member
    if (cp < 0x10000) {
      table.bmp[cp] = rep;
    } else if (rep != cp) {
      table.other.emplace(cp, rep);
    }
  }
  return table;
}

const FoldTable& fold_table() {
  static const FoldTable table = build_fold_table();
  return table;
}

// The representative of the character's case class (itself when it has no other case).
char32_t fold_with(const FoldTable& table, char32_t cp) {
  if (cp < 0x10000) return table.bmp[cp];
  const auto it = table.other.find(cp);
  return it == table.other.end() ? cp : it->second;
}

char32_t case_fold(char32_t cp) { return fold_with(fold_table(), cp); }

// ---- Translation ----------------------------------------------------------------------------

const std::u32string WORD_ITEMS = U"\\p{L}\\p{N}_";
const std::u32string SPACE_ITEMS =
    U"\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    U"\\x{202f}\\x{205f}\\x{3000}";
const std::u32string WORD = U"[" + WORD_ITEMS + U"]";
const std::u32string BOUNDARY =
    U"(?:(?<=" + WORD + U")(?!" + WORD + U")|(?<!" + WORD + U")(?=" + WORD + U"))";
const std::u32string NON_BOUNDARY =
    U"(?:(?<=" + WORD + U")(?=" + WORD + U")|(?<!" + WORD + U")(?!" + WORD + U"))";

// Ranges wider than this are not expanded into case classes.
constexpr char32_t MAX_CASELESS_RANGE = 0x3000;

void append_code(std::u32string& out, char32_t cp) {
  if ((cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z')) {
    out.push_back(cp);
    return;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "\\x{%x}", static_cast<unsigned>(cp));
  for (const char* h = hex; *h; ++h) out.push_back(static_cast<char32_t>(*h));
}

class Translator {
 public:
  Translator(std::u32string_view pattern, Case case_rule)
      : p_(pattern), caseless_(case_rule == Case::insensitive) {}

  std::u32string run() {
    while (i_ < p_.size()) {
      const char32_t c = p_[i_++];
      switch (c) {
        case U'\\': escape(); break;
        case U'[': char_class(); break;
        case U'^': out_ += U"\\A"; break;
        case U'$': out_ += U"\\z"; break;
        case U'(': group_open(); break;
        case U')': case U'|': case U'*': case U'+': case U'?': case U'.': out_.push_back(c); break;
        case U'{': quantifier(); break;
        default: literal(c);
      }
    }
    return out_;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::invalid_argument(std::string("regular expression: ") + what);
  }

  void literal(char32_t c) { append_code(out_, caseless_ ? case_fold(c) : c); }

  void escape() {
    if (i_ >= p_.size()) fail("pattern ends with a backslash");
    const char32_t c = p_[i_++];
    switch (c) {
      case U'w': out_ += WORD; return;
      case U'W': out_ += U"[^" + WORD_ITEMS + U"]"; return;
      case U's': out_ += U"[" + SPACE_ITEMS + U"]"; return;
      case U'S': out_ += U"[^" + SPACE_ITEMS + U"]"; return;
      case U'd': out_ += U"\\p{Nd}"; return;
      case U'D': out_ += U"\\P{Nd}"; return;
      case U'b': out_ += BOUNDARY; return;
      case U'B': out_ += NON_BOUNDARY; return;
      case U'A': out_ += U"\\A"; return;
      case U'z': out_ += U"\\z"; return;
      case U'n': literal(U'\n'); return;
      case U't': literal(U'\t'); return;
      case U'r': literal(U'\r'); return;
      case U'f': literal(U'\f'); return;
      case U'v': literal(U'\v'); return;
      default: break;
    }
    if (c >= U'1' && c <= U'9') {
      out_ += U"\\g{";
      out_.push_back(c);
      out_.push_back(U'}');
      return;
    }
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'0') fail("unknown escape");
    literal(c);  // an escaped punctuation character stands for itself
  }

  void group_open() {
    out_.push_back(U'(');
    if (i_ >= p_.size() || p_[i_] != U'?') return;
    static constexpr std::u32string_view KINDS[] = {U"?:", U"?=", U"?!", U"?<=", U"?<!"};
    for (const std::u32string_view kind : KINDS) {
      if (p_.substr(i_, kind.size()) == kind) {
        out_ += kind;
        i_ += kind.size();
        return;
      }
    }
    fail("unsupported group");
  }

  void quantifier() {
    const std::size_t close = p_.find(U'}', i_);
    if (close == std::u32string_view::npos) fail("unclosed quantifier");
    for (std::size_t k = i_; k < close; ++k)
      if (!(p_[k] == U',' || (p_[k] >= U'0' && p_[k] <= U'9'))) fail("bad quantifier");
    out_.push_back(U'{');
    out_ += p_.substr(i_, close - i_ + 1);
    i_ = close + 1;
  }

  // One character of a class, escapes resolved; false when the item was a class escape (\s, \w,
  // \d), which it has written itself.
  bool class_char(char32_t& c) {
    c = p_[i_++];
    if (c != U'\\') return true;
    if (i_ >= p_.size()) fail("unclosed class");
    const char32_t e = p_[i_++];
    switch (e) {
      case U's': items_ += SPACE_ITEMS; return false;
      case U'w': items_ += WORD_ITEMS; return false;
      case U'd': items_ += U"\\p{Nd}"; return false;
      case U'n': c = U'\n'; return true;
      case U't': c = U'\t'; return true;
      case U'r': c = U'\r'; return true;
      case U'f': c = U'\f'; return true;
      case U'v': c = U'\v'; return true;
      default: break;
    }
    if ((e >= U'a' && e <= U'z') || (e >= U'A' && e <= U'Z') || (e >= U'0' && e <= U'9'))
      fail("unsupported escape in a class");
    c = e;
    return true;
  }

  void class_range(char32_t first, char32_t last) {
    if (last < first) fail("reversed range");
    if (!caseless_) {
      append_code(items_, first);
      if (last != first) {
        items_.push_back(U'-');
        append_code(items_, last);
      }
      return;
    }
    if (last - first > MAX_CASELESS_RANGE) fail("range too wide for case-insensitive matching");
    std::set<char32_t> members;
    for (char32_t c = first; c <= last; ++c) members.insert(case_fold(c));
    for (const char32_t m : members) append_code(items_, m);
  }

  void char_class() {
    items_.clear();
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == U'^') {
      negated = true;
      ++i_;
    }
    bool first_item = true;
    while (true) {
      if (i_ >= p_.size()) fail("unclosed class");
      if (p_[i_] == U']' && !first_item) {
        ++i_;
        break;
      }
      first_item = false;
      char32_t c;
      if (!class_char(c)) continue;
      if (i_ + 1 < p_.size() && p_[i_] == U'-' && p_[i_ + 1] != U']') {
        ++i_;
        char32_t last;
        if (!class_char(last)) fail("class escape as a range end");
        class_range(c, last);
      } else {
        class_range(c, c);
      }
    }
    out_ += negated ? U"[^" : U"[";
    out_ += items_;
    out_.push_back(U']');
  }

  std::u32string_view p_;
  bool caseless_;
  std::size_t i_ = 0;
  std::u32string out_;
  std::u32string items_;
};

// ---- Matching -------------------------------------------------------------------------------

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

// Each thread's match context, with a JIT stack large enough for any backtracking the engine's
// patterns can need.
pcre2_match_context* thread_match_context() {
  struct Context {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
    Context() {
      if (context == nullptr || stack == nullptr) throw std::bad_alloc();
      pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~Context() {
      pcre2_jit_stack_free(stack);
      pcre2_match_context_free(context);
    }
  };
  thread_local Context ctx;
  return ctx.context;
}

}  // namespace

const std::u32string& Subject::folded() const {
  if (!folded_valid_) {
    const FoldTable& table = fold_table();
    folded_.resize(text_.size());
    for (std::size_t i = 0; i < text_.size(); ++i) folded_[i] = fold_with(table, text_[i]);
    folded_valid_ = true;
  }
  return folded_;
}

std::string escape(std::string_view literal) {
  std::string out;
  for (const char c : literal) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && !std::isalnum(b) && b > 0x20) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

struct Pattern::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

bool Match::matched(int group) const {
  return group < groups_ && ovector_[2 * group] != PCRE2_UNSET;
}

std::u32string_view Match::group(int group) const {
  if (!matched(group)) return {};
  return text_.substr(ovector_[2 * group], ovector_[2 * group + 1] - ovector_[2 * group]);
}

Pattern::Pattern(std::string_view notation, Case case_rule)
    : case_rule_(case_rule), compiled_(std::make_unique<Compiled>()) {
  const std::u32string translated = Translator(core::to_u32(notation), case_rule).run();
  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()),
                                  translated.size(), PCRE2_UTF, &error, &offset, nullptr);
  if (compiled_->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, 256);
    std::string text;
    for (const PCRE2_UCHAR* m = message; *m; ++m) text.push_back(static_cast<char>(*m));
    throw std::invalid_argument("regular expression: " + text);
  }
  // Without JIT (not available on every platform) PCRE2's interpreter runs the same pattern.
  pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() = default;

std::u32string_view Pattern::searched(const Subject& text) const {
  if (case_rule_ == Case::insensitive) return text.folded();
  return text.text();
}

void Pattern::for_each_match(const Subject& text, const Visitor& visit) const {
  run(text.text(), searched(text), visit, false);
}

void Pattern::for_each_match(std::u32string_view text, const Visitor& visit) const {
  run_on_view(text, visit, false);
}

bool Pattern::found_in(const Subject& text) const {
  bool found = false;
  run(text.text(), searched(text), [&](const Match&) { found = true; }, true);
  return found;
}

bool Pattern::found_in(std::u32string_view text) const {
  bool found = false;
  run_on_view(text, [&](const Match&) { found = true; }, true);
  return found;
}

void Pattern::run_on_view(std::u32string_view text, const Visitor& visit, bool first_only) const {
  if (case_rule_ == Case::sensitive) return run(text, text, visit, first_only);
  const Subject subject{std::u32string(text)};
  run(text, subject.folded(), visit, first_only);
}

void Pattern::run(std::u32string_view text, std::u32string_view subject, const Visitor& visit,
                  bool first_only) const {
  const std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(compiled_->code, nullptr));
  if (!data) throw std::bad_alloc();
  pcre2_match_context* context = thread_match_context();
  std::size_t pos = 0;
  std::uint32_t options = 0;
  while (pos <= subject.size()) {
    const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), pos, options | PCRE2_NO_UTF_CHECK, data.get(),
                               context);
    if (rc == PCRE2_ERROR_NOMATCH) return;
    if (rc < 0) {
      throw std::runtime_error("regular expression match failed (" + std::to_string(rc) + ")");
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    visit(Match(text, ov, static_cast<int>(pcre2_get_ovector_count(data.get()))));
    if (first_only) return;
    pos = ov[1];
    // After an empty match the next one may not be empty at the same place.
    options = ov[0] == ov[1] ? PCRE2_NOTEMPTY_ATSTART : 0;
  }
}

bool Pattern::substitute(Subject& text, const Replacer& replacement) const {
  // The folded copy, when there is one, is carried along: copied runs are taken from it and only
  // the replacements are folded, so the next case-insensitive pattern does not fold it all again.
  const bool carry_folded = text.folded_valid_;
  const FoldTable& table = fold_table();
  std::u32string out;
  std::u32string out_folded;
  std::size_t copied = 0;
  bool matched = false;
  const std::u32string_view original = text.text_;
  const std::u32string_view original_folded = text.folded_;
  const auto copy_to = [&](std::size_t end) {
    out.append(original.substr(copied, end - copied));
    if (carry_folded) out_folded.append(original_folded.substr(copied, end - copied));
  };
  for_each_match(text, [&](const Match& m) {
    if (!matched) {
      out.reserve(original.size());
      if (carry_folded) out_folded.reserve(original.size());
    }
    matched = true;
    copy_to(m.begin());
    const std::size_t written = out.size();
    replacement(m, out);
    if (carry_folded)
      for (std::size_t i = written; i < out.size(); ++i) out_folded.push_back(fold_with(table, out[i]));
    copied = m.end();
  });
  if (!matched) return false;
  copy_to(original.size());
  text.text_ = std::move(out);
  text.folded_ = std::move(out_folded);
  text.folded_valid_ = carry_folded;
  return true;
}

bool Pattern::substitute(Subject& text, std::u32string_view literal) const {
  return substitute(text, [literal](const Match&, std::u32string& out) { out.append(literal); });
}

std::u32string Pattern::substitute(std::u32string_view text, const Replacer& replacement) const {
  Subject subject{std::u32string(text)};
  substitute(subject, replacement);
  return subject.text();
}

std::u32string Pattern::substitute(std::u32string_view text, std::u32string_view literal) const {
  Subject subject{std::u32string(text)};
  substitute(subject, literal);
  return subject.text();
}

}  // namespace tavrik::optimize::regex
