// A ledger as this process read or wrote it: the file's exact text together with its parse, so
// that a record changes the text only where it must. The events list and each of its entries are
// found in the text itself, and a record drops the oldest entries there and appends its own after
// the last; every other byte (other members of the object, stored events, spacing, numbers the
// parse can only approximate) stays as it was read.
//
// Thread: any; one snapshot is used by one thread at a time. Throws std::bad_alloc only.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tavrik::savings::ledger_snapshot {

// Where the events list and each of its entries lie in a ledger's text.
struct Layout {
  std::size_t open = 0;            // the list's '['
  std::deque<std::size_t> starts;  // the first byte of each entry
  std::size_t end = 0;             // just past the last entry (past '[' when there is none)
};

class Snapshot {
 public:
  // The ledger in `text`, or nothing when the text is no ledger: not UTF-8, not JSON, or not an
  // object with an `events` list.
  static std::optional<Snapshot> read(std::string text);
  // A new ledger without events, in the engine's file form.
  static Snapshot empty();

  const std::string& text() const { return text_; }
  const boost::json::array& events() const;

  // Appends `added` to the events list, each in the engine's file form, then drops the oldest
  // events beyond `max_events`, in the parse and in the text alike.
  void append(std::vector<boost::json::object> added, std::size_t max_events);

 private:
  Snapshot(std::string text, boost::json::object store);

  std::string text_;
  boost::json::object store_;
  std::optional<Layout> layout_;  // found on the first append
};

}  // namespace tavrik::savings::ledger_snapshot
