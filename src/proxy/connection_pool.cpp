// The pool of idle provider connections (see connection_pool.hpp).
#include "proxy/connection_pool.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrik::proxy {

namespace {

// Idle connections kept per provider address, and how long one may wait: providers
// close idle connections themselves after a minute or more.
constexpr std::size_t IDLE_PER_TARGET = 64;
constexpr auto IDLE_LIMIT = std::chrono::seconds(30);

// Idle connections of one event loop, by provider address. Only that loop's
// thread touches it; destroyed with the loop, closing what it holds.
class ConnectionPool final : public asio::execution_context::service {
 public:
  using key_type = ConnectionPool;
  static inline asio::execution_context::id id;

  explicit ConnectionPool(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // The most recently used idle connection to `key` that is still open, if any.
  std::unique_ptr<Connection> take(const std::string& key) {
    auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    auto& waiting = found->second;
    const auto now = std::chrono::steady_clock::now();
    while (!waiting.empty()) {
      Idle idle = std::move(waiting.back());
      waiting.pop_back();
      if (now - idle.since < IDLE_LIMIT && idle.connection->idle_and_open()) {
        return std::move(idle.connection);
      }
    }
    return nullptr;
  }

  void give(const std::string& key, std::unique_ptr<Connection> connection) {
    auto& waiting = idle_[key];
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(waiting, [&](const Idle& idle) { return now - idle.since >= IDLE_LIMIT; });
    if (waiting.size() >= IDLE_PER_TARGET) waiting.erase(waiting.begin());
    waiting.push_back(Idle{std::move(connection), now});
  }

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };

  void shutdown() override { idle_.clear(); }

  std::unordered_map<std::string, std::vector<Idle>> idle_;
};

std::string pool_key(const Endpoint& endpoint) {
  return (endpoint.tls ? "https://" : "http://") + endpoint.host + "|" + endpoint.port;
}

}  // namespace

asio::awaitable<std::unique_ptr<Connection>> acquire(const Endpoint& endpoint, bool bounded,
                                                     bool& reused, CallCancel* cancel) {
  auto executor = co_await asio::this_coro::executor;
  asio::execution_context& loop = asio::query(executor, asio::execution::context);
  // The pool registers only once a connection exists, so that the loop shuts it
  // down, closing its sockets, before the socket services it depends on.
  if (asio::has_service<ConnectionPool>(loop)) {
    if (auto idle = asio::use_service<ConnectionPool>(loop).take(pool_key(endpoint))) {
      idle->set_bounded(bounded);
      reused = true;
      co_return idle;
    }
  }
  reused = false;
  co_return co_await open_connection(endpoint, bounded, cancel);
}

void release(const asio::any_io_executor& executor, const Endpoint& endpoint,
             std::unique_ptr<Connection> connection, bool keep_alive,
             const beast::flat_buffer& unread) {
  if (!keep_alive || unread.size() != 0) return;
  asio::execution_context& loop = asio::query(executor, asio::execution::context);
  asio::use_service<ConnectionPool>(loop).give(pool_key(endpoint), std::move(connection));
}

}  // namespace tavrik::proxy
