// The spend file: what the proxied calls cost, as totals per local day, provider and model, in
// tavrik_spend.json beside the ledger. It holds no prompt and no answer text: a row is a day, a
// provider key, a model name and numbers.
//
// File form: {"days": [row...]}, one line, ASCII only, like the ledger; a row is
// {"day": "YYYY-MM-DD", "provider", "model", "calls", "input_tokens", "cache_write_tokens",
// "cache_read_tokens", "output_tokens", "usd"}, the rows ordered by day, provider and model.
// Dollars are stored to 6 decimals. Rewritten atomically (savings/atomic_file), so a crash in the
// middle of a write leaves the previous file whole. A file that is not JSON or not of this form
// is moved aside by the next write (atomic_file::move_aside) and a new one begun; members of a
// row that are missing or of another type count as 0 (or ""); a file that exists but cannot be
// read at all is never replaced.
//
// Thread: any; calls on one file must not overlap (savings/spend runs them on one thread).
// Calls block on the disk.
#pragma once

#include <boost/json/object.hpp>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace tavrik::savings::spend_file {

struct RowKey {
  std::string day;       // local date, YYYY-MM-DD
  std::string provider;  // "anthropic", or the OpenAI-style provider's key
  std::string model;     // as the provider named it
  auto operator<=>(const RowKey&) const = default;
};

struct RowTotals {
  std::int64_t calls = 0;
  std::int64_t input_tokens = 0;
  std::int64_t cache_write_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t output_tokens = 0;
  double usd = 0.0;

  // Adds `other` member by member; counts saturate at the int64 range.
  void add(const RowTotals& other);
};

using Rows = std::map<RowKey, RowTotals>;

// The engine's spend file, in `folder` (the ledger's).
std::filesystem::path path_in(const std::filesystem::path& folder);
// The engine's spend file: beside the ledger, in ledger_file::data_dir(). Throws what that
// throws.
std::filesystem::path store_path();

// The file's rows: none when it is missing, damaged or cannot be read. Throws std::bad_alloc only.
Rows read_at(const std::filesystem::path& file);

// Adds `added` to the file's rows, row by row, and rewrites it. Throws std::system_error naming
// the file and the OS error when it cannot be read, moved aside or written; it is then left as
// it was.
void add_at(const std::filesystem::path& file, const Rows& added);

// GET /spend's answer: {"days": [row...], "total_usd"}, the rows in file order and form, the
// total the sum of the rows' dollars, to 6 decimals.
boost::json::object answer(const Rows& rows);

}  // namespace tavrik::savings::spend_file
