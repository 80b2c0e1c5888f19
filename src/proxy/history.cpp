// Trimming of stale tool output (see history.hpp).
#include "proxy/history.hpp"

#include "core/env.hpp"
#include "core/text.hpp"
#include "proxy/json_shape.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <algorithm>

namespace tavrik::proxy::history {

namespace json = boost::json;

namespace {

constexpr std::string_view COUNT_PLACEHOLDER = "{n}";

// Shortens the string `value` in place when it is longer than `limit`.
std::size_t trim_string(json::string& value, std::size_t limit) {
  if (value.size() <= limit) return 0;  // no more code points than bytes: it fits, skip the copy
  Truncated cut = _truncate_text(value, limit);
  if (cut.removed > 0) value = cut.text;
  return cut.removed;
}

}  // namespace

bool _enabled() {
  return core::env_switch("TAVRIK_TRIM_HISTORY");
}

std::size_t _keep_recent() {
  return static_cast<std::size_t>(
      std::max<std::int64_t>(core::env_int("TAVRIK_TRIM_KEEP_RECENT", DEFAULT_KEEP_RECENT), 0));
}

std::size_t _max_tool_chars() {
  return static_cast<std::size_t>(std::max(
      core::env_int("TAVRIK_TRIM_MAX_TOOL_CHARS", DEFAULT_MAX_TOOL_CHARS), MIN_MAX_TOOL_CHARS));
}

Truncated _truncate_text(std::string_view text, std::size_t limit) {
  const std::size_t length = core::cp_length(text);
  if (length <= limit) return {std::string(text), 0};
  const std::size_t removed = length - limit;
  std::string shortened = core::cp_slice(text, 0, limit);
  const std::size_t placeholder = MARK.find(COUNT_PLACEHOLDER);
  shortened += MARK.substr(0, placeholder);
  shortened += std::to_string(removed);
  shortened += MARK.substr(placeholder + COUNT_PLACEHOLDER.size());
  return {std::move(shortened), removed};
}

std::size_t _trim_tool_result_block(json::object& block, std::size_t limit) {
  json::value* content = block.if_contains("content");
  if (content == nullptr) return 0;
  if (json::string* text = content->if_string()) return trim_string(*text, limit);
  json::array* parts = content->if_array();
  if (parts == nullptr) return 0;
  std::size_t removed = 0;
  for (json::value& part : *parts) {
    if (!has_type(part, "text")) continue;
    if (json::value* text = part.get_object().if_contains("text"); text && text->is_string()) {
      removed += trim_string(text->get_string(), limit);
    }
  }
  return removed;
}

std::int64_t maybe_trim(json::object& body) {
  if (!_enabled()) return 0;
  json::value* messages = body.if_contains("messages");
  json::array* list = messages != nullptr ? messages->if_array() : nullptr;
  const std::size_t keep_recent = _keep_recent();
  if (list == nullptr || list->size() <= keep_recent) return 0;
  const std::size_t limit = _max_tool_chars();

  std::size_t removed = 0;
  const std::size_t older = list->size() - keep_recent;
  for (std::size_t i = 0; i < older; ++i) {
    json::object* message = (*list)[i].if_object();
    json::value* content = message != nullptr ? message->if_contains("content") : nullptr;
    json::array* blocks = content != nullptr ? content->if_array() : nullptr;
    if (blocks == nullptr) continue;
    for (json::value& block : *blocks) {
      if (has_type(block, "tool_result"))
        removed += _trim_tool_result_block(block.get_object(), limit);
    }
  }
  return static_cast<std::int64_t>(removed / 4);
}

}  // namespace tavrik::proxy::history
