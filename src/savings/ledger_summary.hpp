// The summary of a ledger's events for the dashboard (GET /stats): totals, sums by
// source and by day, and the newest events. Totals, sources and days also split
// their sums into what the engine caused and what it only observed: after the
// members every summary has, `engine_caused_tokens_saved`, `engine_caused_usd_saved`,
// `not_engine_caused_tokens_saved` and `not_engine_caused_usd_saved` (dollars to 4
// decimals). An event's `engine_caused` is its boolean member; an event without one
// (written before the member existed, or edited by hand) counts as caused by the
// engine unless its source is "prompt caching": whether those cache reads came from
// the engine's marker or from the client's own cannot be told afterwards, and the
// dashboard must not claim a saving the engine may not have caused. Counts are summed in 128 bits
// and saturate to int64 only for output, so hand-edited counts, however large or negative, never
// overflow; dollar amounts are summed in file order and rounded only for output.
//
// Pure; any thread; throws std::bad_alloc only.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace tavrik::savings::ledger_summary {

// {totals, by_source, daily, recent} of the events list `events`. Entries that
// are not objects are no events and count nowhere; members that are missing or
// of another type count as 0 (or as "other" for the source).
boost::json::object summarise(const boost::json::array& events);

}  // namespace tavrik::savings::ledger_summary
