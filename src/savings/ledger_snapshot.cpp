// A ledger's text and parse, and records spliced into the text (see
// ledger_snapshot.hpp).
#include "savings/ledger_snapshot.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace tavrik::savings::ledger_snapshot {

namespace json = boost::json;

namespace {

// The text is valid JSON (the reader accepted it), so a scan that tells strings,
// nesting and scalars apart finds its parts; the bounds checks only keep a scan
// inside the text.

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// Just past the JSON value that starts at text[at].
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) {
    return text.size();
  }
  if (text[at] == '"') {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
      at += text[at] == '\\' ? 1 : 0;
    }
    return std::min(at + 1, text.size());
  }
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = value_end(text, at);
        continue;
      }
      depth += c == '{' || c == '[';
      depth -= c == '}' || c == ']';
      ++at;
      if (depth == 0) {
        break;
      }
    }
    return at;
  }
  while (at < text.size() &&
         std::string_view(",]} \t\n\r").find(text[at]) == std::string_view::npos) {
    ++at;
  }
  return at;
}

bool is_events_key(std::string_view key) {
  if (key == R"("events")") {
    return true;
  }
  if (key.find('\\') == std::string_view::npos) {
    return false;
  }
  boost::system::error_code not_json;
  const json::value decoded = core::read_json(key, not_json);
  return !not_json && decoded.is_string() && decoded.get_string() == "events";
}

Layout list_layout(std::string_view text, std::size_t open) {
  Layout layout;
  layout.open = open;
  layout.end = open + 1;
  for (std::size_t at = open + 1; at < text.size() && text[at] != ']';) {
    at = skip_space(text, at);
    if (at < text.size() && text[at] == ',') {
      at = skip_space(text, at + 1);
    }
    if (at >= text.size() || text[at] == ']') {
      break;
    }
    layout.starts.push_back(at);
    at = layout.end = value_end(text, at);
    at = skip_space(text, at);
  }
  return layout;
}

// The layout of a ledger's text: its last "events" member, which is the one the
// parse holds when a key repeats.
Layout find_layout(std::string_view text) {
  Layout layout;
  std::size_t at = skip_space(text, 0) + 1;  // past the object's '{'
  for (;;) {
    at = skip_space(text, at);
    if (at < text.size() && text[at] == ',') {
      at = skip_space(text, at + 1);
    }
    if (at >= text.size() || text[at] == '}') {
      return layout;
    }
    const std::size_t key = at;
    at = value_end(text, at);
    const bool events = is_events_key(text.substr(key, at - key));
    at = skip_space(text, skip_space(text, at) + 1);  // past ':'
    if (events) {
      layout = list_layout(text, at);
    }
    at = value_end(text, at);
  }
}

// `text` (laid out as `layout`) without the first `dropped` entries of its
// events list and with the entries `added` appended; `layout` follows. Every
// other byte of the text is kept as it was.
std::string splice_events(const std::string& text, Layout& layout, std::size_t dropped,
                          const std::vector<std::string>& added) {
  const std::size_t dropped_old = std::min(dropped, layout.starts.size());
  const std::size_t dropped_new = dropped - dropped_old;
  std::size_t added_size = 0;
  for (const std::string& entry : added) added_size += entry.size() + 2;  // ", " before each
  std::string next;
  next.reserve(text.size() + added_size);
  next.append(text, 0, layout.open + 1);
  layout.starts.erase(layout.starts.begin(), layout.starts.begin() + dropped_old);
  if (!layout.starts.empty()) {
    // Kept whole from the list's first byte when nothing before it is dropped.
    const std::size_t from = dropped_old == 0 ? layout.open + 1 : layout.starts.front();
    const std::size_t shift = from - next.size();
    next.append(text, from, layout.end - from);
    for (std::size_t& start : layout.starts) {
      start -= shift;
    }
  }
  for (std::size_t i = dropped_new; i < added.size(); ++i) {
    if (!layout.starts.empty()) {
      next += ", ";
    }
    layout.starts.push_back(next.size());
    next += added[i];
  }
  const std::size_t end = layout.end;
  layout.end = next.size();
  next.append(text, end);
  return next;
}

}  // namespace

Snapshot::Snapshot(std::string text, json::object store)
    : text_(std::move(text)), store_(std::move(store)) {}

std::optional<Snapshot> Snapshot::read(std::string text) {
  // The parser's default rejects text that is not valid UTF-8.
  boost::system::error_code parse_error;
  json::value parsed = core::read_json(text, parse_error);
  const json::object* store = parse_error ? nullptr : parsed.if_object();
  const json::value* events = store ? store->if_contains("events") : nullptr;
  if (events == nullptr || !events->is_array()) {
    return std::nullopt;
  }
  return Snapshot(std::move(text), std::move(parsed.get_object()));
}

Snapshot Snapshot::empty() {
  json::object store;
  store.emplace("events", json::array());
  return Snapshot(R"({"events": []})", std::move(store));
}

const json::array& Snapshot::events() const {
  return store_.at("events").as_array();
}

void Snapshot::append(std::vector<json::object> added, std::size_t max_events) {
  if (!layout_) {
    layout_ = find_layout(text_);
  }
  json::array& events = store_.at("events").as_array();
  std::vector<std::string> added_text;
  added_text.reserve(added.size());
  for (json::object& event : added) {
    added_text.push_back(core::write_json(json::value(event), core::FILE_JSON));
    events.push_back(std::move(event));
  }
  const std::size_t dropped = events.size() > max_events ? events.size() - max_events : 0;
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(dropped));
  text_ = splice_events(text_, *layout_, dropped, added_text);
}

}  // namespace tavrik::savings::ledger_snapshot
