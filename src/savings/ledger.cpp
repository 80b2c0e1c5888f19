// Group commit of savings on the ledger's thread (see ledger.hpp).
#include "savings/ledger.hpp"

#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/offload.hpp"

namespace tavrik::savings::ledger {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Savings of one file that wait for the same rewrite. Filled on any thread under
// PENDING_LOCK until the ledger thread takes it; afterwards only the ledger
// thread touches it.
struct Batch {
  std::vector<ledger_file::Saving> savings;
  bool done = false;
  std::exception_ptr failure;
};

std::mutex PENDING_LOCK;
std::map<fs::path, std::shared_ptr<Batch>> PENDING;  // under PENDING_LOCK

// One thread, so that rewrites run one after another in arrival order. Created
// on first use; a function static, joined at exit after finishing what it holds.
asio::thread_pool& ledger_thread() {
  static asio::thread_pool pool{1};
  return pool;
}

// Ledger thread. Writes the batch unless an earlier job already did; every
// saving of the batch gets the rewrite's outcome.
void write_batch(const fs::path& file, Batch& batch) {
  if (!batch.done) {
    {
      const std::lock_guard lock(PENDING_LOCK);
      if (auto it = PENDING.find(file); it != PENDING.end() && it->second.get() == &batch) {
        PENDING.erase(it);
      }
    }
    try {
      ledger_file::record_all_at(file, batch.savings);
    } catch (...) {
      batch.failure = std::current_exception();
    }
    batch.done = true;
  }
  if (batch.failure) {
    std::rethrow_exception(batch.failure);
  }
}

}  // namespace

asio::awaitable<void> record_at(fs::path file, ledger_file::Saving saving) {
  std::shared_ptr<Batch> batch;
  {
    const std::lock_guard lock(PENDING_LOCK);
    std::shared_ptr<Batch>& pending = PENDING[file];
    if (!pending) {
      pending = std::make_shared<Batch>();
    }
    pending->savings.push_back(std::move(saving));
    batch = pending;
  }
  auto job = [file = std::move(file), batch = std::move(batch)] { write_batch(file, *batch); };
  co_await core::run_on(ledger_thread(), std::move(job));
}

asio::awaitable<void> record(std::string source, std::int64_t tokens_saved, double usd_saved,
                             std::string model, std::int64_t baseline_tokens, bool engine_caused) {
  ledger_file::Saving saving{std::move(source), tokens_saved,    usd_saved,
                             std::move(model),  baseline_tokens, engine_caused};
  fs::path file = ledger_file::store_path();
  co_await record_at(std::move(file), std::move(saving));
}

void finish_pending_savings() {
  ledger_thread().join();
}

asio::awaitable<boost::json::object> summary() {
  auto job = [] { return ledger_file::summary(); };
  co_return co_await core::run_on(ledger_thread(), std::move(job));
}

boost::asio::awaitable<service::Response> stats_endpoint(service::Request&) {
  boost::json::object stats = co_await summary();
  co_return service::json_response(service::http::status::ok, stats);
}

}  // namespace tavrik::savings::ledger
