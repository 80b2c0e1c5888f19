// Cost of the ledger file at its cap: every record reads, parses and
// rewrites (syncing the file and its folder) the whole 5000-event file, and every
// summary reads and parses it, so these numbers bound what a saving and GET /stats
// cost; savings that wait together share one rewrite (record_all_at).
// Runs in a temporary directory (TMPDIR picks the disk); main comes from
// benchmark::benchmark_main.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "savings/ledger_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ledger_file = tavrik::savings::ledger_file;

// A temporary directory holding a ledger of MAX_EVENTS events, removed at the end.
class FullLedger {
 public:
  FullLedger() {
    std::string dir = (fs::temp_directory_path() / "tavrik-stats-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    dir_ = dir;
    file_ = dir_ / "tavrik_stats.json";

    const char* sources[] = {"context selection", "compression", "pdf", "prompt caching"};
    json::array events;
    for (std::size_t i = 0; i < ledger_file::MAX_EVENTS; ++i) {
      const std::int64_t tokens = static_cast<std::int64_t>(i % 4000);
      events.push_back(json::object{
          {"time", "2025-03-" + std::to_string(10 + i % 20) + "T14:05:09"},
          {"source", sources[i % 4]},
          {"tokens_saved", tokens},
          {"usd_saved", static_cast<double>(tokens) * 3e-6},
          {"model", "claude-sonnet-4-5"},
          {"baseline_tokens", tokens * 4},
      });
    }
    std::ofstream(file_, std::ios::binary) << tavrik::core::write_json(
        json::object{{"events", std::move(events)}}, tavrik::core::FILE_JSON);
  }
  FullLedger(const FullLedger&) = delete;
  FullLedger& operator=(const FullLedger&) = delete;
  ~FullLedger() { fs::remove_all(dir_); }

  const fs::path& file() const { return file_; }

 private:
  fs::path dir_;
  fs::path file_;
};

void BM_record_at(benchmark::State& state) {
  const FullLedger ledger;
  for (auto _ : state) {
    ledger_file::record_at(ledger.file(), "prompt caching", 10000, 0.045, "claude-opus-4", 10000);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(ledger.file())));
}
BENCHMARK(BM_record_at)->Unit(benchmark::kMillisecond);

// state.range(0) savings in one rewrite, as savings arriving together on the ledger's thread
// are written; items per second are savings per second.
void BM_record_all_at(benchmark::State& state) {
  const FullLedger ledger;
  const std::vector<ledger_file::Saving> savings(
      static_cast<std::size_t>(state.range(0)),
      ledger_file::Saving{"prompt caching", 10000, 0.045, "claude-opus-4", 10000});
  for (auto _ : state) {
    ledger_file::record_all_at(ledger.file(), savings);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_record_all_at)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_summary_at(benchmark::State& state) {
  const FullLedger ledger;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ledger_file::summary_at(ledger.file()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(ledger.file())));
}
BENCHMARK(BM_summary_at)->Unit(benchmark::kMillisecond);

}  // namespace
