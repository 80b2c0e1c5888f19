// The spend file (see spend_file.hpp). The file is small (a row per day, provider and model), so
// every write reads it whole, adds to it and writes it whole: an edit or a removal between
// writes is seen, as with the ledger.
#include "savings/spend_file.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "core/decimal.hpp"
#include "core/json_number.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "savings/atomic_file.hpp"
#include "savings/ledger_file.hpp"

namespace tavrik::savings::spend_file {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view FILE_NAME = "tavrik_spend.json";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::string text_member(const json::object& row, std::string_view name) {
  const json::value* value = row.if_contains(name);
  const json::string* text = value ? value->if_string() : nullptr;
  return text ? std::string(*text) : std::string();
}

std::int64_t count_member(const json::object& row, std::string_view name) {
  const json::value* value = row.if_contains(name);
  return value ? core::whole_int64(*value).value_or(0) : 0;
}

double amount_member(const json::object& row, std::string_view name) {
  const json::value* value = row.if_contains(name);
  if (value == nullptr) return 0.0;
  boost::system::error_code not_a_number;
  const double amount = value->to_number<double>(not_a_number);
  return !not_a_number && std::isfinite(amount) ? amount : 0.0;
}

// The rows of a file's text, or nothing when the text is not a spend file.
std::optional<Rows> parse(std::string_view text) {
  boost::system::error_code ec;
  const json::value store = core::read_json(text, ec);
  const json::object* object = ec ? nullptr : store.if_object();
  const json::value* days = object ? object->if_contains("days") : nullptr;
  if (days == nullptr || !days->is_array()) return std::nullopt;
  Rows rows;
  for (const json::value& entry : days->get_array()) {
    const json::object* row = entry.if_object();
    if (row == nullptr) continue;
    RowTotals totals{count_member(*row, "calls"),
                     count_member(*row, "input_tokens"),
                     count_member(*row, "cache_write_tokens"),
                     count_member(*row, "cache_read_tokens"),
                     count_member(*row, "output_tokens"),
                     amount_member(*row, "usd")};
    rows[{text_member(*row, "day"), text_member(*row, "provider"), text_member(*row, "model")}].add(
        totals);
  }
  return rows;
}

json::array row_entries(const Rows& rows) {
  json::array days;
  days.reserve(rows.size());
  for (const auto& [key, totals] : rows) {
    days.push_back(json::object{
        {"day", key.day},
        {"provider", key.provider},
        {"model", key.model},
        {"calls", totals.calls},
        {"input_tokens", totals.input_tokens},
        {"cache_write_tokens", totals.cache_write_tokens},
        {"cache_read_tokens", totals.cache_read_tokens},
        {"output_tokens", totals.output_tokens},
        {"usd", core::round_half_even(totals.usd, 6)},
    });
  }
  return days;
}

}  // namespace

void RowTotals::add(const RowTotals& other) {
  calls = saturating_add(calls, other.calls);
  input_tokens = saturating_add(input_tokens, other.input_tokens);
  cache_write_tokens = saturating_add(cache_write_tokens, other.cache_write_tokens);
  cache_read_tokens = saturating_add(cache_read_tokens, other.cache_read_tokens);
  output_tokens = saturating_add(output_tokens, other.output_tokens);
  usd += other.usd;
}

fs::path path_in(const fs::path& folder) {
  return folder / FILE_NAME;
}

fs::path store_path() {
  return path_in(ledger_file::data_dir());
}

Rows read_at(const fs::path& file) {
  std::string text;
  if (atomic_file::read_file(file, text) != 0) return {};
  return parse(text).value_or(Rows{});
}

void add_at(const fs::path& file, const Rows& added) {
  std::string text;
  Rows rows;
  if (const int error = atomic_file::read_file(file, text); error == ENOENT) {
    // A first write.
  } else if (error != 0) {
    // Out of reach for now (permissions, an I/O error): it may hold good rows, so it stays.
    atomic_file::throw_os_error(error, "cannot read", file);
  } else if (std::optional<Rows> stored = parse(text)) {
    rows = std::move(*stored);
  } else {
    atomic_file::move_aside(file);
  }
  for (const auto& [key, totals] : added) rows[key].add(totals);

  atomic_file::PendingFile pending(file);
  pending.write(core::write_json(json::object{{"days", row_entries(rows)}}, core::FILE_JSON));
  pending.commit();
}

json::object answer(const Rows& rows) {
  double total = 0.0;
  for (const auto& entry : rows) total += entry.second.usd;
  return json::object{{"days", row_entries(rows)}, {"total_usd", core::round_half_even(total, 6)}};
}

}  // namespace tavrik::savings::spend_file
