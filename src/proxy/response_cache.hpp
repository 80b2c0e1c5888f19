// Exact response cache for non-streaming Anthropic Messages calls: a request
// whose model, system prompt and conversation equal an earlier one's is answered
// with the provider's earlier answer, without a call upstream.
//
// Entries are kept in memory for the life of the process, at most MAX_ENTRIES;
// when a new key arrives at a full cache the oldest insertion is dropped. A
// lookup is not a use, and storing under a key already present replaces its
// answer without moving it in the eviction order, so eviction is first in,
// first out. Whether a request may use the cache (streaming, the runtime
// setting) is the caller's decision.
//
// Thread: the event-loop thread only (module state without a lock).
// key() throws nothing but std::bad_alloc and std::runtime_error if OpenSSL
// fails; lookup() throws nothing; store() only std::bad_alloc.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tavrik::proxy::response_cache {

inline constexpr std::size_t MAX_ENTRIES = 200;

// 64 lower-case hex digits: SHA-256 of the canonical JSON text (members sorted
// at every depth, ASCII only, ", " and ": ") of {"messages", "model", "system"}
// taken from `body`, each null when absent. Nothing else in the body counts, so
// a repeat with another output limit or temperature has the same key; member
// order inside objects does not count, number kinds (1 and 1.0) do.
std::string key(const boost::json::object& body);

// The answer stored under `key`, or nullptr. The answer is shared and never
// changed, so it stays valid for as long as the caller holds it, even if the
// entry is replaced or evicted meanwhile.
std::shared_ptr<const boost::json::object> lookup(std::string_view key);

// Stores `answer` under `key` (see the eviction rules above).
void store(const std::string& key, boost::json::object answer);

}  // namespace tavrik::proxy::response_cache
