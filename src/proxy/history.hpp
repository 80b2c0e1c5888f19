// Trimming of stale tool output. Agent tools resend the whole conversation on
// every call, the output of every earlier tool call included; outside a window
// of the newest messages, the text of `tool_result` blocks is cut to a character
// limit and a mark saying how much was cut is appended. Messages and blocks are
// never added, removed or reordered, so every tool result still answers its
// tool call; only text inside stale tool results gets shorter.
//
// Environment, read on every call:
//   TAVRIK_TRIM_HISTORY         exactly "1" turns trimming on (default off)
//   TAVRIK_TRIM_KEEP_RECENT     newest messages never touched; default 6, below 0 is 0
//   TAVRIK_TRIM_MAX_TOOL_CHARS  characters a stale tool text keeps; default 1500, below 200 is 200
// The numbers are decimal integers, optionally signed and surrounded by white
// space; anything else (empty, 2.5, letters) gives the default, not the clamp.
// Characters are code points throughout: lengths, limits and the cut.
//
// Bodies of unexpected shape are left as they are: `messages` that is not an
// array, messages that are not objects or whose `content` is not an array,
// tool results whose `content` is neither a string nor an array, text parts
// whose `text` is not a string.
//
// Thread: any, as long as nothing calls setenv at the same time; in practice the
// event-loop thread. Throws nothing but std::bad_alloc.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrik::proxy::history {

// Appended to every shortened text; {n} is the number of characters removed.
inline constexpr std::string_view MARK =
    "\n\n\u2026[Tavrik: bayat tool çıktısı kısaltıldı, {n} karakter çıkarıldı]";

inline constexpr std::int64_t DEFAULT_KEEP_RECENT = 6;
inline constexpr std::int64_t DEFAULT_MAX_TOOL_CHARS = 1500;
inline constexpr std::int64_t MIN_MAX_TOOL_CHARS = 200;

struct Truncated {
  std::string text;
  std::size_t removed;  // characters cut off; the mark's own length is not subtracted
};

// Shortens the `tool_result` texts of all messages but the newest keep-recent
// ones, in place, and returns the estimate of tokens removed: the characters
// removed divided by 4, remainder dropped. 0 when trimming is off, when there
// are no more messages than keep-recent, or when nothing was too long.
std::int64_t maybe_trim(boost::json::object& body);

// `text` unchanged with 0 when it has at most `limit` characters; otherwise its
// first `limit` characters followed by MARK for the number removed.
Truncated _truncate_text(std::string_view text, std::size_t limit);

// Shortens one tool_result block in place and returns the characters removed: a
// string `content` as a whole, or each "text" part of an array `content` on its
// own against the full limit; other parts and other contents are left alone.
std::size_t _trim_tool_result_block(boost::json::object& block, std::size_t limit);

bool _enabled();
std::size_t _keep_recent();
std::size_t _max_tool_chars();

}  // namespace tavrik::proxy::history
