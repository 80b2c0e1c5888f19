// Runs a blocking job on a thread pool and resumes the calling coroutine on its own executor with
// the job's result, or with what the job threw. The event loop hands the model and the ledger's
// disk work to their own threads this way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace tavrik::core {

template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_on(boost::asio::thread_pool& pool, Job job) {
  using Result = std::invoke_result_t<Job&>;
  // Named rather than a temporary of the co_await expression: GCC 12 destroys such temporaries
  // twice.
  auto run = [job = std::move(job)]() mutable -> boost::asio::awaitable<Result> {
    co_return job();
  };
  co_return co_await boost::asio::co_spawn(pool, std::move(run), boost::asio::use_awaitable);
}

}  // namespace tavrik::core
