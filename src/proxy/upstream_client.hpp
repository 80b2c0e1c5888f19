// The proxy's HTTP client: connections to providers reused between calls, HTTPS with
// certificate and host-name verification (SNI) against the system CA store, and
// plain HTTP only for loopback targets, so that a caller's key never crosses a
// network in the clear. Upstream answers are asked for with
// `accept-encoding: identity`, so relayed bytes are never compressed.
//
// Transport failures are TransportError with a short kind name:
//   invalid_target, insecure_target, name_resolution_failed, connection_refused,
//   connect_failed, tls_handshake_failed, timeout, connection_closed, protocol_error.
// Event-loop thread only (coroutines on the caller's executor).
#pragma once

#include "service/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrik::proxy {

// Header name (lower case) and value, in the order they are sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every wait of a whole exchange (connect, send, each read) is bounded by this.
inline constexpr auto WHOLE_TIMEOUT = std::chrono::seconds(300);

struct Endpoint {
  bool tls = true;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  std::string target;  // path and query
};

class TransportError : public std::runtime_error {
 public:
  explicit TransportError(std::string kind) : std::runtime_error(kind), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// "scheme://host[:port]" (a trailing slash allowed) followed by `target`.
// Throws TransportError("invalid_target") for anything else and
// TransportError("insecure_target") for plain HTTP to a host that is not loopback.
Endpoint make_endpoint(std::string_view base_url, std::string_view target);

struct UpstreamAnswer {
  unsigned status = 0;
  std::string body;
};

// POSTs `body` and reads the whole answer. Throws TransportError.
boost::asio::awaitable<UpstreamAnswer> post_whole(const Endpoint& endpoint, const Headers& headers,
                                                  std::string body);

// A streamed relay of one POST: the first next() connects and sends, then every
// call yields the answer's body bytes as they arrive (transfer coding removed,
// content untouched), whatever the status. No time-out. A transport failure is
// thrown from next(), so that the caller's answer ends cut short. When the answer
// has ended normally, `on_complete` (if set) receives every byte relayed, from
// finish(): after the caller has the whole stream. Destroying the stream closes the
// upstream connection.
class UpstreamStream : public service::BodyStream {
 public:
  using CompletionHandler = std::function<boost::asio::awaitable<void>(const std::string& relayed)>;
  UpstreamStream(Endpoint endpoint, Headers headers, std::string body,
                 CompletionHandler on_complete = {});
  ~UpstreamStream() override;
  boost::asio::awaitable<std::optional<std::string>> next() override;
  // Cancels the call: a waiting next(), whether it connects, shakes hands, waits for the
  // answer's head or reads its body, then throws connection_closed.
  void abort() override;
  boost::asio::awaitable<void> finish() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrik::proxy
