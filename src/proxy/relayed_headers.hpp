// Which headers of a provider's answer reach the caller: those a client needs to back off and to
// report a call (retry-after, request-id, x-request-id, anthropic-ratelimit-*, x-ratelimit-*),
// on every status, whole or streamed. Everything else stays the engine's own: framing and
// hop-by-hop headers, content type and cross-origin headers are the engine's to set.
// Pure functions; safe on any thread; throw nothing but std::bad_alloc.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrik::proxy {

// Header name (lower case) and value, in the order they are sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// True for a header name (any case) that is relayed to the caller.
bool is_relayed(std::string_view name);

// The relayed headers of a provider's answer, names in lower case, in the provider's order.
Headers relayed_headers(const boost::beast::http::fields& answer);

}  // namespace tavrik::proxy
