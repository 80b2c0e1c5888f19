// The savings ledger (see stats_store.hpp). Every rewrite goes through a
// temporary file renamed over the old ledger, so a crash or a full disk in the
// middle of a write leaves the previous ledger whole. Every call reads the file;
// when it reads back exactly the bytes this process last read or wrote, it reuses
// their parse. A record splices its events into the text it read, never writing
// out what it parsed: a number beyond 64 bits that another tool wrote stays as
// it was written, where the parse holds only a double (or an infinity).
#include "savings/stats_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/file_descriptor.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace tavrik::savings::stats_store {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t RECENT_EVENTS = 10;

[[noreturn]] void throw_os_error(int error, std::string_view action, const fs::path& file) {
  throw std::system_error(error, std::generic_category(),
                          std::string(action) + " " + file.string());
}

// ---- Files -------------------------------------------------------------------

using core::FileDescriptor;

// Reads the whole file into `text`; returns 0, or the errno that stopped it
// (ENOENT when there is no file). Reads straight into a string of the file's size.
int read_file(const fs::path& file, std::string& text) {
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
    return errno;
  }
  // One byte beyond the size shows at once whether the file grew meanwhile.
  text.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      text.resize(text.size() * 2);
    }
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0) {
      text.resize(filled);
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

// The next content of a file, written to a temporary file in the same directory
// that replaces the target by rename(), so that readers see the old or the new
// content and never a part of it. Unless committed, the temporary file is
// removed when this goes out of scope.
class PendingFile {
 public:
  explicit PendingFile(fs::path target) : target_(std::move(target)) {
    // The pid and a counter keep names apart across processes and writes;
    // O_EXCL turns a leftover of a crashed run with the same pid into a retry.
    static std::atomic<unsigned long> counter{0};
    for (;;) {
      path_ = target_;
      path_ += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
      fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd_.get() >= 0) {
        return;
      }
      if (errno != EEXIST) {
        throw_os_error(errno, "cannot create", path_);
      }
    }
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!committed_) {
      ::unlink(path_.c_str());
    }
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw_os_error(errno, "cannot write", path_);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Unbuffered writes leave nothing to flush in user space; fsync before the
  // rename so that after a crash the name never points at unwritten data. The
  // directory is not synced: losing the rename itself only brings back the
  // previous ledger, which is whole.
  void commit() {
    if (::fsync(fd_.get()) != 0) {
      throw_os_error(errno, "cannot sync", path_);
    }
    if (const int error = fd_.close()) {
      throw_os_error(error, "cannot write", path_);
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
      throw_os_error(errno, "cannot replace", target_);
    }
    committed_ = true;
  }

 private:
  fs::path target_;
  fs::path path_;
  FileDescriptor fd_;
  bool committed_ = false;
};

// ---- Clock -------------------------------------------------------------------

std::tm local_time(std::time_t moment) {
  std::tm local{};
  if (::localtime_r(&moment, &local) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot read the local clock");
  }
  return local;
}

std::string format_time(const std::tm& time, const char* format) {
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, format, &time));
}

// ---- Reading and writing the ledger --------------------------------------------

// A new ledger, as text and as its parse.
constexpr std::string_view EMPTY_LEDGER = R"({"events": []})";

json::object fresh_store() {
  json::object store;
  store.emplace("events", json::array());
  return store;
}

// Where the events list and each of its entries lie in a ledger's text.
struct Layout {
  std::size_t open = 0;            // the list's '['
  std::deque<std::size_t> starts;  // the first byte of each entry
  std::size_t end = 0;             // just past the last entry (past '[' when there is none)
};

// The ledger as this process last read or wrote it: the file's exact bytes and
// their parse. The layout is found when the ledger is first recorded to.
struct Snapshot {
  fs::path file;
  std::string bytes;
  json::object store;
  std::optional<Layout> layout;
};

// Held for the whole of every record and summary, so that one read-append-write
// never interleaves with another and a summary never sees half of one.
std::mutex LEDGER_LOCK;
std::optional<Snapshot> SNAPSHOT;  // under LEDGER_LOCK

enum class Found { nothing, ledger, damaged, unreadable };

// Under LEDGER_LOCK. Reads the file; when it holds a ledger, SNAPSHOT is that
// ledger afterwards. `error` receives the errno of an unreadable file.
Found read_ledger(const fs::path& file, int& error) {
  std::string text;
  if ((error = read_file(file, text)) != 0) {
    return error == ENOENT ? Found::nothing : Found::unreadable;
  }
  if (SNAPSHOT && SNAPSHOT->file == file && SNAPSHOT->bytes == text) {
    return Found::ledger;
  }
  // The parser's default rejects text that is not valid UTF-8.
  boost::system::error_code parse_error;
  json::value parsed = core::read_json(text, parse_error);
  const json::object* store = parse_error ? nullptr : parsed.if_object();
  const json::value* events = store ? store->if_contains("events") : nullptr;
  if (events == nullptr || !events->is_array()) {
    return Found::damaged;
  }
  SNAPSHOT = Snapshot{file, std::move(text), std::move(parsed.get_object()), std::nullopt};
  return Found::ledger;
}

// ---- Finding the events list in a ledger's text ----------------------------------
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
  while (at < text.size() && std::string_view(",]} \t\n\r").find(text[at]) == std::string_view::npos) {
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

// Keeps a damaged ledger's bytes under a free name next to it, so that starting
// a fresh ledger loses nothing and the old one can be repaired by hand. The
// check for a free name cannot race: the engine has a single writer.
void move_aside(const fs::path& file, const std::tm& now) {
  const std::string base = file.string() + ".unreadable-" + format_time(now, "%Y%m%d-%H%M%S");
  fs::path aside = base;
  for (int n = 1; fs::exists(fs::symlink_status(aside)); ++n) {
    aside = base + "-" + std::to_string(n);
  }
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    throw_os_error(errno, "cannot move aside", file);
  }
}

// Caller texts are stored as valid UTF-8, bad bytes as U+FFFD: the file must
// parse back, and the reader rejects anything else.
std::string valid_utf8(std::string_view text) {
  return core::is_valid_utf8(text) ? std::string(text) : core::to_utf8(core::to_u32(text));
}

json::object make_event(const Saving& saving) {
  // NaN and infinities have no JSON form; like negative amounts they save nothing.
  const double usd =
      std::isfinite(saving.usd_saved) && saving.usd_saved > 0.0 ? saving.usd_saved : 0.0;
  return json::object{
      {"time", format_time(local_time(saving.time), "%Y-%m-%dT%H:%M:%S")},
      {"source", valid_utf8(saving.source)},
      {"tokens_saved", std::max<std::int64_t>(saving.tokens_saved, 0)},
      {"usd_saved", core::round_half_even(usd, 6)},
      {"model", valid_utf8(saving.model)},
      {"baseline_tokens", std::max<std::int64_t>(saving.baseline_tokens, 0)},
  };
}

// ---- Summary -----------------------------------------------------------------

// Sums run in 128 bits, which no ledger can overflow, and saturate to int64 only
// for output: hand-edited counts may be huge or negative.
using wide_int = __int128;

std::int64_t saturate(wide_int value) {
  constexpr wide_int min = std::numeric_limits<std::int64_t>::min();
  constexpr wide_int max = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(value, min, max));
}

// A token count as stored. The engine writes integers, but a whole double is
// plainly a count too (a hand-edited 5.0; an integer beyond 64 bits, which the
// reader holds as a double; beyond the double range, as an infinity) and counts
// as that integer, saturated to the int64 range. Fractions, other types and a
// missing member count as 0.
wide_int stored_count(const json::object& event, std::string_view key) {
  const json::value* value = event.if_contains(key);
  if (value == nullptr) {
    return 0;
  }
  switch (value->kind()) {
    case json::kind::int64:
      return value->get_int64();
    case json::kind::uint64:
      return value->get_uint64();
    case json::kind::double_: {
      const double count = value->get_double();
      if (std::isnan(count) || count != std::trunc(count)) {
        return 0;
      }
      return static_cast<wide_int>(std::clamp(count, -0x1p63, 0x1p63));
    }
    default:
      return 0;
  }
}

// A dollar amount as stored: any finite number (the reader turns 1e999 into an
// infinity, which has no JSON form); other types and a missing member count as 0.0.
double stored_amount(const json::object& event, std::string_view key) {
  const json::value* value = event.if_contains(key);
  if (value == nullptr) {
    return 0.0;
  }
  boost::system::error_code not_a_number;
  const double amount = value->to_number<double>(not_a_number);
  return !not_a_number && std::isfinite(amount) ? amount : 0.0;
}

std::string_view stored_text(const json::object& event, std::string_view key,
                             std::string_view fallback) {
  const json::value* value = event.if_contains(key);
  const json::string* text = value ? value->if_string() : nullptr;
  return text ? std::string_view(*text) : fallback;
}

struct Group {
  std::string key;
  wide_int tokens = 0;
  double usd = 0.0;  // added in file order, rounded only for output
};

// Sums per key, in order of first occurrence.
class Grouping {
 public:
  void add(std::string key, wide_int tokens, double usd) {
    const auto [at, inserted] = index_.try_emplace(key, groups_.size());
    if (inserted) {
      groups_.push_back(Group{std::move(key)});
    }
    Group& group = groups_[at->second];
    group.tokens += tokens;
    group.usd += usd;
  }
  std::vector<Group>& groups() { return groups_; }

 private:
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::size_t> index_;
};

json::array group_entries(const std::vector<Group>& groups, std::string_view key_name) {
  json::array entries;
  entries.reserve(groups.size());
  for (const Group& group : groups) {
    entries.push_back(json::object{
        {key_name, group.key},
        {"tokens_saved", saturate(group.tokens)},
        {"usd_saved", core::round_half_even(group.usd, 4)},
    });
  }
  return entries;
}

double reduction_pct(std::int64_t tokens_saved, std::int64_t baseline_tokens) {
  if (baseline_tokens == 0) {
    return 0.0;
  }
  const double pct =
      static_cast<double>(tokens_saved) / static_cast<double>(baseline_tokens) * 100.0;
  return core::round_half_even(std::clamp(pct, 0.0, 100.0), 1);
}

// Entries of the events list that are not objects are no events: the summary
// skips them (they count nowhere, not even in totals.events), while record()
// keeps them in the file untouched.
json::object summarise(const json::array& stored) {
  std::vector<const json::object*> events;
  events.reserve(stored.size());
  for (const json::value& entry : stored) {
    if (const json::object* event = entry.if_object()) {
      events.push_back(event);
    }
  }

  wide_int tokens = 0;
  wide_int baseline = 0;
  double usd = 0.0;
  Grouping by_source;
  Grouping daily;
  for (const json::object* event : events) {
    const wide_int event_tokens = stored_count(*event, "tokens_saved");
    const double event_usd = stored_amount(*event, "usd_saved");
    tokens += event_tokens;
    usd += event_usd;
    baseline += stored_count(*event, "baseline_tokens");
    by_source.add(std::string(stored_text(*event, "source", "other")), event_tokens, event_usd);
    daily.add(core::cp_slice(stored_text(*event, "time", ""), 0, 10), event_tokens, event_usd);
  }

  std::stable_sort(by_source.groups().begin(), by_source.groups().end(),
                   [](const Group& a, const Group& b) { return a.usd > b.usd; });
  // Date texts sort chronologically; the empty date of events without a time first.
  std::stable_sort(daily.groups().begin(), daily.groups().end(),
                   [](const Group& a, const Group& b) { return a.key < b.key; });

  json::array recent;
  const std::size_t recent_count = std::min(events.size(), RECENT_EVENTS);
  for (std::size_t i = 1; i <= recent_count; ++i) {
    recent.push_back(*events[events.size() - i]);
  }

  json::object totals;
  totals.emplace("tokens_saved", saturate(tokens));
  totals.emplace("estimated_savings_usd", events.empty()
                                              ? json::value(std::int64_t{0})
                                              : json::value(core::round_half_even(usd, 2)));
  totals.emplace("reduction_pct", reduction_pct(saturate(tokens), saturate(baseline)));
  totals.emplace("events", static_cast<std::int64_t>(events.size()));

  json::object summary;
  summary.emplace("totals", std::move(totals));
  summary.emplace("by_source", group_entries(by_source.groups(), "source"));
  summary.emplace("daily", group_entries(daily.groups(), "date"));
  summary.emplace("recent", std::move(recent));
  return summary;
}

}  // namespace

fs::path store_path() {
  // The kernel gives the executable's absolute path with every symlink
  // resolved (with " (deleted)" appended after an upgrade, which leaves the
  // directory right), so neither the working directory nor a link used to start
  // the engine moves the ledger.
  static const fs::path path =
      fs::read_symlink("/proc/self/exe").parent_path() / "tavrik_stats.json";
  return path;
}

void record_at(const fs::path& file, std::string_view source, std::int64_t tokens_saved,
               double usd_saved, std::string_view model, std::int64_t baseline_tokens) {
  const Saving saving{std::string(source), tokens_saved, usd_saved, std::string(model),
                      baseline_tokens};
  record_all_at(file, {&saving, 1});
}

void record_all_at(const fs::path& file, std::span<const Saving> savings) {
  const std::lock_guard lock(LEDGER_LOCK);
  int error = 0;
  const Found found = read_ledger(file, error);
  if (found == Found::unreadable) {
    // The file is there but out of reach (permissions, a directory in its place,
    // an I/O error). Unlike a damaged ledger it may hold good events, and the
    // cause may pass: replacing it would destroy events never seen, and moving
    // it aside would split the ledger over a passing error. So the failure
    // reaches the caller and the file stays as it is.
    throw_os_error(error, "cannot read", file);
  }
  if (found == Found::damaged) {
    move_aside(file, local_time(std::time(nullptr)));
  }
  if (found != Found::ledger) {
    SNAPSHOT = Snapshot{file, std::string(EMPTY_LEDGER), fresh_store(), std::nullopt};
  }

  // Until the new text is on disk the snapshot may not match the file.
  Snapshot snapshot = std::move(*SNAPSHOT);
  SNAPSHOT.reset();
  if (!snapshot.layout) {
    snapshot.layout = find_layout(snapshot.bytes);
  }
  json::array& events = snapshot.store.at("events").as_array();
  std::vector<std::string> added;
  added.reserve(savings.size());
  for (const Saving& saving : savings) {
    json::object event = make_event(saving);
    added.push_back(core::write_json(json::value(event), core::FILE_JSON));
    events.push_back(std::move(event));
  }
  const std::size_t dropped = events.size() > MAX_EVENTS ? events.size() - MAX_EVENTS : 0;
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(dropped));
  std::string next = splice_events(snapshot.bytes, *snapshot.layout, dropped, added);

  PendingFile pending(file);
  pending.write(next);
  pending.commit();
  snapshot.bytes = std::move(next);
  SNAPSHOT = std::move(snapshot);
}

json::object summary() {
  return summary_at(store_path());
}

json::object summary_at(const fs::path& file) {
  const std::lock_guard lock(LEDGER_LOCK);
  int error = 0;
  if (read_ledger(file, error) != Found::ledger) {
    return summarise(json::array());
  }
  return summarise(SNAPSHOT->store.at("events").as_array());
}

}  // namespace tavrik::savings::stats_store
