// The response cache's key, map and first-in-first-out eviction (see
// response_cache.hpp).
#include "proxy/response_cache.hpp"

#include "core/hashing.hpp"
#include "core/json_writer.hpp"
#include "proxy/json_shape.hpp"

#include <deque>
#include <functional>
#include <unordered_map>

namespace tavrik::proxy::response_cache {

namespace json = boost::json;

namespace {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

using Answer = std::shared_ptr<const json::object>;

// Keys never leave the map except by eviction of the oldest insertion, so the
// insertion order is a plain queue beside the map.
std::unordered_map<std::string, Answer, KeyHash, std::equal_to<>> entries;
std::deque<std::string> insertion_order;

}  // namespace

std::string key(const json::object& body) {
  // The canonical text of {"messages": ..., "model": ..., "system": ...}: its
  // three names are already in code-point order, so it is written member by
  // member rather than copying the conversation into a new object first.
  std::string text = "{\"messages\": ";
  text += core::write_json(member_or_null(body, "messages"), core::CANONICAL_JSON);
  text += ", \"model\": ";
  text += core::write_json(member_or_null(body, "model"), core::CANONICAL_JSON);
  text += ", \"system\": ";
  text += core::write_json(member_or_null(body, "system"), core::CANONICAL_JSON);
  text += '}';
  return core::sha256_hex(text);
}

std::shared_ptr<const json::object> lookup(std::string_view key) {
  const auto entry = entries.find(key);
  return entry != entries.end() ? entry->second : nullptr;
}

void store(const std::string& key, json::object answer) {
  auto stored = std::make_shared<const json::object>(std::move(answer));
  if (const auto entry = entries.find(key); entry != entries.end()) {
    entry->second = std::move(stored);
    return;
  }
  if (entries.size() >= MAX_ENTRIES) {
    entries.erase(insertion_order.front());
    insertion_order.pop_front();
  }
  entries.emplace(key, std::move(stored));
  insertion_order.push_back(key);
}

}  // namespace tavrik::proxy::response_cache
