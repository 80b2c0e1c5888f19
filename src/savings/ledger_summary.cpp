// The summary's arithmetic (see ledger_summary.hpp).
#include "savings/ledger_summary.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_number.hpp"
#include "core/text.hpp"

namespace tavrik::savings::ledger_summary {

namespace json = boost::json;

namespace {

constexpr std::size_t RECENT_EVENTS = 10;

// Sums run in 128 bits, which no ledger can overflow, and saturate to int64 only
// for output: hand-edited counts may be huge or negative.
using core::wide_int;

std::int64_t saturate(wide_int value) {
  constexpr wide_int min = std::numeric_limits<std::int64_t>::min();
  constexpr wide_int max = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(value, min, max));
}

// A token count as stored. The engine writes integers, but any whole number
// (core/json_number) is plainly a count too; fractions, other types and a missing
// member count as 0.
wide_int stored_count(const json::object& event, std::string_view key) {
  const json::value* value = event.if_contains(key);
  return value != nullptr ? core::whole_number(*value).value_or(0) : 0;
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

// Sums of the events of one key, one part for what the engine caused and one for the rest,
// each added in file order.
struct Sums {
  wide_int tokens = 0;
  double usd = 0.0;  // rounded only for output

  void add(wide_int event_tokens, double event_usd) {
    tokens += event_tokens;
    usd += event_usd;
  }
};

struct Split {
  Sums all;
  Sums engine_caused;
  Sums not_engine_caused;

  void add(wide_int tokens, double usd, bool caused) {
    all.add(tokens, usd);
    (caused ? engine_caused : not_engine_caused).add(tokens, usd);
  }

  // The split's members, after the members every entry has.
  void append_to(json::object& entry) const {
    entry.emplace("engine_caused_tokens_saved", saturate(engine_caused.tokens));
    entry.emplace("engine_caused_usd_saved", core::round_half_even(engine_caused.usd, 4));
    entry.emplace("not_engine_caused_tokens_saved", saturate(not_engine_caused.tokens));
    entry.emplace("not_engine_caused_usd_saved", core::round_half_even(not_engine_caused.usd, 4));
  }
};

struct Group {
  std::string key;
  Split sums;
};

// Sums per key, in order of first occurrence.
class Grouping {
 public:
  void add(std::string key, wide_int tokens, double usd, bool caused) {
    const auto [at, inserted] = index_.try_emplace(key, groups_.size());
    if (inserted) {
      groups_.push_back(Group{std::move(key), {}});
    }
    groups_[at->second].sums.add(tokens, usd, caused);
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
    json::object entry{
        {key_name, group.key},
        {"tokens_saved", saturate(group.sums.all.tokens)},
        {"usd_saved", core::round_half_even(group.sums.all.usd, 4)},
    };
    group.sums.append_to(entry);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Whether the engine caused an event's saving (see ledger_summary.hpp for events
// without the member).
bool caused_by_engine(const json::object& event, std::string_view source) {
  const json::value* value = event.if_contains("engine_caused");
  if (value != nullptr && value->is_bool()) {
    return value->get_bool();
  }
  return source != "prompt caching";
}

double reduction_pct(std::int64_t tokens_saved, std::int64_t baseline_tokens) {
  if (baseline_tokens == 0) {
    return 0.0;
  }
  const double pct =
      static_cast<double>(tokens_saved) / static_cast<double>(baseline_tokens) * 100.0;
  return core::round_half_even(std::clamp(pct, 0.0, 100.0), 1);
}

}  // namespace

// Entries that are not objects count nowhere, not even in totals.events; the
// ledger file keeps them untouched.
json::object summarise(const json::array& stored) {
  std::vector<const json::object*> events;
  events.reserve(stored.size());
  for (const json::value& entry : stored) {
    if (const json::object* event = entry.if_object()) {
      events.push_back(event);
    }
  }

  Split totals_split;
  wide_int baseline = 0;
  Grouping by_source;
  Grouping daily;
  for (const json::object* event : events) {
    const wide_int event_tokens = stored_count(*event, "tokens_saved");
    const double event_usd = stored_amount(*event, "usd_saved");
    const std::string_view source = stored_text(*event, "source", "other");
    const bool caused = caused_by_engine(*event, source);
    totals_split.add(event_tokens, event_usd, caused);
    baseline += stored_count(*event, "baseline_tokens");
    by_source.add(std::string(source), event_tokens, event_usd, caused);
    daily.add(core::cp_slice(stored_text(*event, "time", ""), 0, 10), event_tokens, event_usd,
              caused);
  }

  std::stable_sort(by_source.groups().begin(), by_source.groups().end(),
                   [](const Group& a, const Group& b) { return a.sums.all.usd > b.sums.all.usd; });
  // Date texts sort chronologically; the empty date of events without a time first.
  std::stable_sort(daily.groups().begin(), daily.groups().end(),
                   [](const Group& a, const Group& b) { return a.key < b.key; });

  json::array recent;
  const std::size_t recent_count = std::min(events.size(), RECENT_EVENTS);
  for (std::size_t i = 1; i <= recent_count; ++i) {
    recent.push_back(*events[events.size() - i]);
  }

  const Sums& all = totals_split.all;
  json::object totals;
  totals.emplace("tokens_saved", saturate(all.tokens));
  totals.emplace("estimated_savings_usd", events.empty()
                                              ? json::value(std::int64_t{0})
                                              : json::value(core::round_half_even(all.usd, 2)));
  totals.emplace("reduction_pct", reduction_pct(saturate(all.tokens), saturate(baseline)));
  totals.emplace("events", static_cast<std::int64_t>(events.size()));
  totals_split.append_to(totals);

  json::object summary;
  summary.emplace("totals", std::move(totals));
  summary.emplace("by_source", group_entries(by_source.groups(), "source"));
  summary.emplace("daily", group_entries(daily.groups(), "date"));
  summary.emplace("recent", std::move(recent));
  return summary;
}

}  // namespace tavrik::savings::ledger_summary
