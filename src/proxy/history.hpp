// Trimming of stale tool output. Agent tools resend the whole conversation on
// every call, the output of every earlier tool call included; outside a window
// of the newest messages, the text of `tool_result` blocks is cut to a character
// limit and a mark saying how much was cut is appended. Messages and blocks are
// never added, removed or reordered, so every tool result still answers its
// tool call; only text inside stale tool results gets shorter.
//
// Trimming against the provider's prompt cache. A caller that puts
// `cache_control` markers on its messages has the whole conversation cached:
// each call reads it at 0.1x the input price and writes only the new turn at
// 1.25x (2x for one-hour markers). Cutting an older message changes the prompt
// from there on, so that call re-writes everything after the cut. Trimming
// every call would therefore re-write the newest messages, untrimmed outputs
// and all, on every call, and cost more than not trimming. For such callers the
// trim boundary (messages before it are trimmed) moves in steps instead, like a
// rent-or-buy choice: leaving stale output in costs its cache reads on every
// call, moving the boundary costs one re-write. The boundary moves to the stale
// edge once the reads paid on untrimmed stale output since the last step reach
// what the re-write would cost now, which keeps the two costs equal over a
// conversation, the least total for output that piles up at a steady pace.
// The engine keeps no state: every call replays these decisions over its own
// messages, taking each user message as the end of an earlier call, so all
// calls of a conversation agree on the boundary and the prompt changes only at
// a step. When the request has room for one more marker, the last message
// before the boundary of the previous call gets a copy of the caller's next
// marker (so the provider's lifetime order still holds), which keeps the
// trimmed prefix cached: the call that moves the boundary still finds the
// prefix its predecessors cached up to the old one, and re-writes only from there.
// A caller without markers on its messages has no conversation cache to break,
// so its stale output is trimmed on every call, as soon as it leaves the window.
//
// Environment, read on every call:
//   TAVRIK_TRIM_HISTORY         exactly "1" turns trimming on (default off)
//   TAVRIK_TRIM_KEEP_RECENT     newest messages never touched; default 6, below 0 is 0
//   TAVRIK_TRIM_MAX_TOOL_CHARS  characters a stale tool text keeps; default 1500, below 200 is 200
// The numbers are decimal integers, optionally signed and surrounded by white
// space; anything else (empty, 2.5, letters) gives the default, not the clamp.
// Characters are code points throughout: lengths, limits and the cut. Token
// figures are characters / 4.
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
#include <span>
#include <string>
#include <string_view>

namespace tavrik::proxy::history {

// Appended to every shortened text; {n} is the number of characters removed.
inline constexpr std::string_view MARK =
    "\n\n\u2026[Tavrik: bayat tool çıktısı kısaltıldı, {n} karakter çıkarıldı]";

inline constexpr std::int64_t DEFAULT_KEEP_RECENT = 6;
inline constexpr std::int64_t DEFAULT_MAX_TOOL_CHARS = 1500;
inline constexpr std::int64_t MIN_MAX_TOOL_CHARS = 200;

// What the provider bills for writing prompt tokens to its cache, as a multiple
// of the input price (a read is savings::pricing::CACHE_READ_MULTIPLIER).
inline constexpr double CACHE_WRITE_PRICE = 1.25;
inline constexpr double ONE_HOUR_CACHE_WRITE_PRICE = 2.0;

struct Truncated {
  std::string text;
  std::size_t removed;  // characters cut off; the mark's own length is not subtracted
};

// What trimming did to one request.
struct Trim {
  // Estimate of the tokens removed: the characters removed divided by 4,
  // remainder dropped.
  std::int64_t tokens_removed = 0;
  // This request's net saving against sending it untrimmed, in US dollars at
  // the input price of the body's `model`. Without markers on the messages:
  // the removed tokens at the input price. With them: the removed tokens at the
  // cache-read price, less, on the call that moves the boundary, the re-write
  // of the prompt after the old boundary (write price less the read it
  // replaces); a step's calls are summed from that call on and only the part
  // above zero is handed out, call by call, so a step is credited once it has
  // paid for its re-write and never below zero.
  double usd_saved = 0.0;
};

// Shortens the `tool_result` texts of the messages before the trim boundary,
// which never reaches the newest keep-recent messages, in place, and may mark
// the boundary of the previous call (see above). Nothing is done when
// trimming is off or when there are no more messages than keep-recent.
Trim maybe_trim(boost::json::object& body);

// One message as the boundary rule sees it.
struct MessageCost {
  std::size_t chars;      // code points of its keys and strings, untrimmed
  std::size_t removable;  // characters trimming cuts from it
  bool user;              // a user message: an earlier call of the agent ended here
};

// How the provider bills the conversation.
struct CacheTerms {
  bool cached = false;           // the caller marks messages: the conversation is cached
  bool boundary_marked = false;  // the previous call's boundary carries a marker
  double write_price = CACHE_WRITE_PRICE;
};

struct Plan {
  std::size_t boundary = 0;           // messages [0, boundary) are trimmed
  std::size_t previous_boundary = 0;  // the boundary of the agent's previous call
  double net_saved_chars = 0.0;       // Trim::usd_saved in characters at the input price
};

// The boundary rule, replayed over every earlier call (each user message before
// the last message ends one, and the whole list is this call). Uncached: the
// boundary is the stale edge, size - keep_recent, on every call. Cached: it
// starts at 0 and moves to the stale edge at a call where trimming would remove
// something and the cache reads already paid on stale untrimmed characters
// since the last move are at least the move's extra cost, write price x the
// trimmed characters re-written (from the old boundary when it is marked, else
// from the first message, up to the end of the previous call) less the read price
// x the characters that call would otherwise have read there.
Plan _plan(std::span<const MessageCost> messages, std::size_t keep_recent, const CacheTerms& terms);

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
