// Trimming of stale tool output (see history.hpp).
#include "proxy/history.hpp"

#include "core/env.hpp"
#include "core/text.hpp"
#include "proxy/json_shape.hpp"
#include "proxy/request_shaping.hpp"
#include "savings/pricing.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace tavrik::proxy::history {

namespace json = boost::json;

namespace {

constexpr std::string_view COUNT_PLACEHOLDER = "{n}";
constexpr double READ_PRICE = savings::pricing::CACHE_READ_MULTIPLIER;

// Block types the provider lets carry a marker.
constexpr std::array<std::string_view, 5> MARKABLE_TYPES{"text", "tool_use", "tool_result", "image",
                                                         "document"};

// Calls `visit` on each text of a tool_result block that trimming may cut: a
// string `content`, or the string `text` of each "text" part of an array `content`.
template <class Visit>
void for_each_result_text(json::object& block, Visit&& visit) {
  json::value* content = block.if_contains("content");
  if (content == nullptr) return;
  if (json::string* text = content->if_string()) {
    visit(*text);
    return;
  }
  json::array* parts = content->if_array();
  if (parts == nullptr) return;
  for (json::value& part : *parts) {
    if (!has_type(part, "text")) continue;
    if (json::value* text = part.get_object().if_contains("text"); text && text->is_string()) {
      visit(text->get_string());
    }
  }
}

// The same for every tool_result block of one message whose `content` is an array.
template <class Visit>
void for_each_tool_text(json::value& message, Visit&& visit) {
  json::object* object = message.if_object();
  json::value* content = object != nullptr ? object->if_contains("content") : nullptr;
  json::array* blocks = content != nullptr ? content->if_array() : nullptr;
  if (blocks == nullptr) return;
  for (json::value& block : *blocks) {
    if (has_type(block, "tool_result")) for_each_result_text(block.get_object(), visit);
  }
}

// Characters that a limit cuts from `text`.
std::size_t excess(const json::string& text, std::size_t limit) {
  if (text.size() <= limit) return 0;  // no more code points than bytes: it fits
  const std::size_t length = core::cp_length(text);
  return length > limit ? length - limit : 0;
}

// Shortens the string `value` in place when it is longer than `limit`.
std::size_t trim_string(json::string& value, std::size_t limit) {
  if (value.size() <= limit) return 0;  // no more code points than bytes: it fits, skip the copy
  Truncated cut = _truncate_text(value, limit);
  if (cut.removed > 0) value = cut.text;
  return cut.removed;
}

// Code points of every key and string inside `value`: the size of a message as
// the provider counts it, give or take its punctuation. Recursion depth is
// bounded by the JSON reader's nesting limit.
std::size_t text_size(const json::value& value) {
  if (const json::string* text = value.if_string()) return core::cp_length(*text);
  std::size_t size = 0;
  if (const json::object* object = value.if_object()) {
    for (const auto& member : *object)
      size += core::cp_length(member.key()) + text_size(member.value());
  } else if (const json::array* array = value.if_array()) {
    for (const json::value& element : *array) size += text_size(element);
  }
  return size;
}

// Calls `visit` on every non-null `cache_control` member inside `value`, in
// document order; it counts at any depth, as the provider's limit is checked.
template <class Visit>
void for_each_marker(const json::value& value, Visit&& visit) {
  if (const json::object* object = value.if_object()) {
    for (const auto& member : *object) {
      if (member.key() == "cache_control" && !member.value().is_null()) visit(member.value());
      for_each_marker(member.value(), visit);
    }
  } else if (const json::array* array = value.if_array()) {
    for (const json::value& element : *array) for_each_marker(element, visit);
  }
}

bool is_one_hour(const json::value& marker) {
  const json::object* object = marker.if_object();
  const json::string* ttl = object != nullptr ? string_member(*object, "ttl") : nullptr;
  return ttl != nullptr && *ttl == "1h";
}

CacheTerms cache_terms(const json::object& body) {
  CacheTerms terms;
  const json::value* last = nullptr;
  for_each_marker(member_or_null(body, "messages"),
                  [&](const json::value& marker) { last = &marker; });
  if (last == nullptr) return terms;
  terms.cached = true;
  terms.write_price = is_one_hour(*last) ? ONE_HOUR_CACHE_WRITE_PRICE : CACHE_WRITE_PRICE;
  std::size_t markers = 0;
  for (std::string_view name : {"tools", "system", "messages"}) {
    for_each_marker(member_or_null(body, name), [&](const json::value&) { ++markers; });
  }
  terms.boundary_marked = markers < MAX_CACHE_MARKERS;
  return terms;
}

// Puts a copy of the first marker after message `index` on that message's last
// block, so that the provider caches the prompt up to it; the copy keeps the
// markers' lifetime order. A block that cannot carry one, or has a
// `cache_control` member already, is left as it is.
void mark_message(json::array& messages, std::size_t index) {
  const json::value* next = nullptr;
  for (std::size_t i = index + 1; i < messages.size() && next == nullptr; ++i) {
    for_each_marker(messages[i], [&](const json::value& marker) {
      if (next == nullptr) next = &marker;
    });
  }
  json::object* message = messages[index].if_object();
  json::value* content = message != nullptr ? message->if_contains("content") : nullptr;
  json::array* blocks = content != nullptr ? content->if_array() : nullptr;
  if (next == nullptr || blocks == nullptr || blocks->empty()) return;
  json::object* block = blocks->back().if_object();
  if (block == nullptr || block->contains("cache_control")) return;
  const json::string* type = string_member(*block, "type");
  if (type == nullptr ||
      std::find(MARKABLE_TYPES.begin(), MARKABLE_TYPES.end(), *type) == MARKABLE_TYPES.end()) {
    return;
  }
  if (*type == "text") {  // the provider refuses a marker on an empty text
    const json::string* text = string_member(*block, "text");
    if (text == nullptr || text->empty()) return;
  }
  block->emplace("cache_control", json::value(*next));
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
  std::size_t removed = 0;
  for_each_result_text(block, [&](json::string& text) { removed += trim_string(text, limit); });
  return removed;
}

Plan _plan(std::span<const MessageCost> messages, std::size_t keep_recent,
           const CacheTerms& terms) {
  // Running sums, so that every range below is two look-ups.
  std::vector<double> chars_before(messages.size() + 1, 0.0);
  std::vector<double> removable_before(messages.size() + 1, 0.0);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    chars_before[i + 1] = chars_before[i] + static_cast<double>(messages[i].chars);
    removable_before[i + 1] = removable_before[i] + static_cast<double>(messages[i].removable);
  }
  auto chars = [&](std::size_t from, std::size_t to) {
    return to > from ? chars_before[to] - chars_before[from] : 0.0;
  };
  auto removable = [&](std::size_t from, std::size_t to) {
    return to > from ? removable_before[to] - removable_before[from] : 0.0;
  };

  Plan plan;
  std::size_t boundary = 0;
  std::size_t previous_end = 0;  // where the previous call's messages ended
  double rent = 0.0;             // reads paid on stale untrimmed output since the last step
  double step_net = 0.0;         // net saving of the calls since the last step
  for (std::size_t end = 1; end <= messages.size(); ++end) {
    if (end < messages.size() && !messages[end - 1].user) continue;
    const std::size_t edge = end > keep_recent ? end - keep_recent : 0;
    const std::size_t boundary_before = boundary;
    const double credited_before = std::max(step_net, 0.0);
    const double pending = removable(boundary, edge);

    bool step = pending > 0.0;
    double rewritten = 0.0;  // trimmed characters the step re-writes
    if (step && terms.cached) {
      const std::size_t from = terms.boundary_marked ? boundary : 0;
      const std::size_t to = std::max(previous_end, from);
      const double read_now = chars(from, to) - removable(from, std::min(boundary, to));
      rewritten = read_now - removable(boundary, std::min(edge, to));
      step = rent >= terms.write_price * rewritten - READ_PRICE * read_now;
    }
    if (step) boundary = edge;

    double net = 0.0;
    if (!terms.cached) {
      net = removable(0, boundary);  // plain input, not sent
    } else if (step) {
      rent = 0.0;
      step_net = READ_PRICE * removable(0, boundary) - (terms.write_price - READ_PRICE) * rewritten;
      net = std::max(step_net, 0.0);
    } else {
      rent += READ_PRICE * pending;
      step_net += READ_PRICE * removable(0, boundary);
      net = std::max(step_net, 0.0) - credited_before;
    }
    plan = {boundary, boundary_before, net};
    previous_end = end;
  }
  return plan;
}

Trim maybe_trim(json::object& body) {
  if (!_enabled()) return {};
  json::value* messages = body.if_contains("messages");
  json::array* list = messages != nullptr ? messages->if_array() : nullptr;
  const std::size_t keep_recent = _keep_recent();
  if (list == nullptr || list->size() <= keep_recent) return {};
  const std::size_t limit = _max_tool_chars();

  std::vector<MessageCost> costs;
  costs.reserve(list->size());
  for (json::value& message : *list) {
    std::size_t removable = 0;
    for_each_tool_text(message, [&](json::string& text) { removable += excess(text, limit); });
    const json::object* object = message.if_object();
    const json::string* role = object != nullptr ? string_member(*object, "role") : nullptr;
    costs.push_back({text_size(message), removable, role != nullptr && *role == "user"});
  }
  const CacheTerms terms = cache_terms(body);
  const Plan plan = _plan(costs, keep_recent, terms);

  std::size_t removed = 0;
  for (std::size_t i = 0; i < plan.boundary; ++i) {
    for_each_tool_text((*list)[i],
                       [&](json::string& text) { removed += trim_string(text, limit); });
  }
  if (terms.cached && terms.boundary_marked && plan.previous_boundary > 0) {
    mark_message(*list, plan.previous_boundary - 1);
  }
  const json::string* model = string_member(body, "model");
  const double input_price = savings::pricing::rates(model != nullptr ? *model : "").input;
  return {static_cast<std::int64_t>(removed / 4), plan.net_saved_chars / 4.0 * input_price / 1e6};
}

}  // namespace tavrik::proxy::history
