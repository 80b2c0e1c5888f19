// JSON writer with exact float and escape forms (see json_writer.hpp).
#include "core/json_writer.hpp"

#include "core/text.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <boost/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tavrik::core {
namespace json = boost::json;

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

// Decodes one UTF-8 sequence starting at s[i]; the input comes from the JSON
// reader, which has already rejected malformed UTF-8.
char32_t decode_at(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  char32_t cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
  for (int k = 0; k < extra && i + 1 < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F);
  }
  ++i;
  return cp;
}

// Bytes written as they are: printable ASCII other than the quote and the backslash, and with
// UTF-8 output every byte of a multi-byte character.
bool written_as_is(unsigned char c, bool ascii_only) {
  return c >= 0x20 && c != '"' && c != '\\' && (c < 0x80 || !ascii_only);
}

// The end of the run of bytes written as they are that starts at `i`. Prompts are long texts
// with few characters to escape, so the scan looks at 16 bytes at a time.
std::size_t end_of_plain_run(std::string_view s, std::size_t i, bool ascii_only) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Unsigned c <= 0x1F exactly when max(c, 0x1F) == 0x1F.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control);
    const __m128i special = _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (ascii_only) stops |= static_cast<unsigned>(_mm_movemask_epi8(bytes));  // bytes >= 0x80
    if (stops != 0) return i + static_cast<std::size_t>(__builtin_ctz(stops));
  }
#endif
  while (i < s.size() && written_as_is(static_cast<unsigned char>(s[i]), ascii_only)) ++i;
  return i;
}

void append_string(std::string& out, std::string_view s, bool ascii_only) {
  if (!ascii_only && !simdjson::validate_utf8(s.data(), s.size())) {
    // Text echoed from outside (a request path, a header) may hold bytes that are not UTF-8; the
    // JSON text stays UTF-8, each ill-formed byte written as U+FFFD.
    append_string(out, to_utf8(to_u32(s)), false);
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = end_of_plain_run(s, i, ascii_only);
    out.append(s, i, run - i);
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp = decode_at(s, i);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:  // the other control characters
        append_u_escape(out, c);
    }
  }
  out += '"';
}

void append_value(std::string& out, const json::value& v, JsonStyle style) {
  const char* item_sep = style.spaced ? ", " : ",";
  const char* key_sep = style.spaced ? ": " : ":";
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::double_:
      append_double(out, v.get_double());
      break;
    case json::kind::string:
      append_string(out, v.get_string(), style.ascii_only);
      break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += item_sep;
        first = false;
        append_value(out, item, style);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      if (style.sort_keys) {
        // UTF-8 byte order is code-point order.
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return a->key() < b->key(); });
      }
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += item_sep;
        first = false;
        append_string(out, kv->key(), style.ascii_only);
        out += key_sep;
        append_value(out, kv->value(), style);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digits += ch;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);

  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (exponent < -4 || exponent >= 16) {
    // Python repr: scientific with at least two exponent digits.
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1), std::string::npos);
  }
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

std::string write_json(const json::value& value, JsonStyle style) {
  std::string out;
  append_value(out, value, style);
  return out;
}

}  // namespace tavrik::core
