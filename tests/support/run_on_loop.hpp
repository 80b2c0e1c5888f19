// Runs one coroutine to its end on a fresh event loop on the calling thread, for tests of
// handlers and other awaitable code without a server; gives its result or rethrows its failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace tavrik::test {

template <class T>
T run_on_loop(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  auto result = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  return result.get();
}

}  // namespace tavrik::test
