// One connection to a provider: plain or TLS behind one small interface, so that the exchange
// above it is written once. Opening one resolves the name, connects and, for HTTPS, shakes hands
// with certificate and host-name verification (SNI) against the system CA store. A call can be
// cancelled wherever it waits. Event-loop thread only (coroutines on the caller's executor).
#pragma once

#include "core/call_cancel.hpp"
#include "proxy/endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace tavrik::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Every wait of a whole exchange (connect, send, each read) is bounded by this.
inline constexpr auto WHOLE_TIMEOUT = std::chrono::seconds(300);

// How a caller cancels a call in progress (see core/call_cancel.hpp).
using CallCancel = core::CallCancel;

// Registers how to stop one wait of a call (nothing when `call` is null) and hands the previous
// registration back afterwards, so that waits nested in a longer one return cancellation to it.
// Throws TransportError("connection_closed") when the call was already cancelled.
class StopWhile {
 public:
  StopWhile(CallCancel* call, std::function<void()> stop) : call_(call) {
    if (!call_) return;
    if (call_->cancelled()) throw TransportError("connection_closed");
    previous_ = call_->replace_stop(std::move(stop));
  }
  ~StopWhile() {
    if (call_) call_->replace_stop(std::move(previous_));
  }
  StopWhile(const StopWhile&) = delete;
  StopWhile& operator=(const StopWhile&) = delete;

 private:
  CallCancel* call_;
  std::function<void()> previous_;
};

// One upstream connection, plain or TLS.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void set_bounded(bool bounded) = 0;
  virtual void close() = 0;
  // False once the provider has closed the connection or sent anything unasked:
  // an idle connection has nothing to read.
  virtual bool idle_and_open() = 0;
  virtual asio::awaitable<beast::error_code> send(http::request<http::string_body>& req) = 0;
  virtual asio::awaitable<beast::error_code> read_whole(
      beast::flat_buffer& buffer, http::response_parser<http::string_body>& parser) = 0;
  virtual asio::awaitable<beast::error_code> read_header(
      beast::flat_buffer& buffer, http::response_parser<http::buffer_body>& parser) = 0;
  virtual asio::awaitable<beast::error_code> read_some(
      beast::flat_buffer& buffer, http::response_parser<http::buffer_body>& parser) = 0;
};

// A new connection to `endpoint`; with `bounded`, each wait is bounded by WHOLE_TIMEOUT. `cancel`,
// when given, ends the opening wherever it waits. Throws TransportError.
asio::awaitable<std::unique_ptr<Connection>> open_connection(const Endpoint& endpoint,
                                                             bool bounded, CallCancel* cancel);

// Throws the TransportError for a failed read or write on an established connection.
[[noreturn]] void throw_io(const beast::error_code& ec);

}  // namespace tavrik::proxy
