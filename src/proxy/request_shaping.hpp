// Shaping of an Anthropic Messages request before it goes upstream: a
// prompt-caching marker on the system prompt (the stable prefix of every turn,
// so later turns read it at the cache-read price), the `anthropic-beta` flags
// that the environment asks for, and the caller's headers that the provider
// needs, with the API version filled in when the caller gave none.
//
// The marker must never get a request refused. The provider refuses more than
// MAX_CACHE_MARKERS `cache_control` markers in `tools`, `system` and `messages`
// together, and refuses a one-hour marker that follows a five-minute one in
// that order; agent tools already place markers of their own, so no marker is
// added when it would break either rule.
//
// Bodies of unexpected shape are left as they are: a `system` that is neither a
// string nor an array, blocks that are not objects, a `tools` of any kind.
//
// Environment, read on every call: TAVRIK_CACHE_TTL ("1h" in any case: one-hour
// markers and their beta flag; no trimming) and TAVRIK_TOKEN_EFFICIENT_TOOLS
// (exactly "1": the token-efficient-tools flag for requests with tools).
//
// Thread: any, as long as nothing calls setenv at the same time; in practice the
// event-loop thread. Throws nothing but std::bad_alloc. Header values, the
// caller's key among them, are copied as they are and never logged or kept.
#pragma once

#include "proxy/upstream_client.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrik::proxy {

// The forwarded headers (proxy::Headers): lower-case names, in FORWARD_HEADERS order.

// The caller's headers that go upstream, in the order they are sent; every
// other header the caller sent is dropped.
inline constexpr std::array<std::string_view, 5> FORWARD_HEADERS{
    "x-api-key", "authorization", "anthropic-version", "anthropic-beta", "content-type"};

// The most `cache_control` markers the provider accepts in one request.
inline constexpr std::size_t MAX_CACHE_MARKERS = 4;

// Puts a marker (from _cache_control) on the system prompt, in place:
// - a string that is not blank becomes [{"type": "text", "text": <string>,
//   "cache_control": <marker>}], keeping its place among the body's members;
// - in an array, the last element that is an object with `type` "text" gets the
//   marker as its last member, unless it already has a `cache_control` member
//   (whatever its value); other blocks are passed over;
// - anything else (no system, null, blank string, no text block) is unchanged.
// No marker is added when the request already holds MAX_CACHE_MARKERS non-null
// `cache_control` members anywhere inside `tools`, `system` and `messages`, or
// when the new marker would break the provider's rule that one-hour markers
// come before five-minute ones (tools, then system, then messages).
void add_prompt_caching(boost::json::object& body);

// Whether the request carries `cache_control` markers of its own: a non-null one anywhere
// inside `tools`, `system` or `messages`, counted as add_prompt_caching counts them. The cache
// reads of such a request are the client's doing, not the engine's.
bool has_cache_markers(const boost::json::object& body);

// A new marker: {"type": "ephemeral"}, plus "ttl": "1h" when the one-hour
// lifetime is on.
boost::json::object _cache_control();

// The beta flags this request needs, in this order: the one-hour cache flag when
// the one-hour lifetime is on (marker placed or not), the token-efficient-tools
// flag when that switch is on and `tools` is truthy (a non-empty array).
std::vector<std::string> _beta_tokens(const boost::json::object& body);

// Adds `flags` to the `anthropic-beta` header. With no flags the header stays
// byte for byte as it was. Otherwise its items (split at commas, white space
// trimmed, empty items dropped; repeats kept where they are) are followed by
// each flag that is not already an item (exact comparison), joined by ", "; a
// missing header is added in its FORWARD_HEADERS place.
void _merge_beta(Headers& headers, const std::vector<std::string>& flags);

// The incoming headers whose names are in FORWARD_HEADERS (compared without
// regard to case), values unchanged, and `anthropic-version` "2023-06-01" when
// the caller sent none. A header sent more than once: the lines of
// `anthropic-beta` are joined with ", " (it is a list, and none of the caller's
// flags may be lost); of the others, which hold one value, the first line counts.
Headers _forward_headers(const boost::beast::http::fields& incoming);

}  // namespace tavrik::proxy
