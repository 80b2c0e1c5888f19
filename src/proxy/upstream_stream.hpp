// The streamed relay of one provider call: the answer's body bytes go to the caller as they
// arrive. Event-loop thread only.
#pragma once

#include "proxy/upstream_client.hpp"
#include "service/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrik::proxy {

// A streamed relay of one POST: open() connects, sends and reads the answer's head, then every
// next() yields the answer's body bytes as they arrive (transfer coding removed, content
// untouched), whatever the status. No time-out. A transport failure is thrown from open() or
// next(). When the answer has ended normally, `on_complete` (if set) receives every byte relayed,
// from finish(): after the caller has the whole stream. Destroying the stream closes the upstream
// connection.
class UpstreamStream : public service::BodyStream {
 public:
  using CompletionHandler = std::function<boost::asio::awaitable<void>(const std::string& relayed)>;
  UpstreamStream(Endpoint endpoint, Headers headers, std::string body,
                 CompletionHandler on_complete = {});
  ~UpstreamStream() override;
  // Sends the call and waits for the answer's head; `cancel`, when given, ends the wait wherever
  // it is (connecting, shaking hands, waiting for the head). Call once, before next().
  boost::asio::awaitable<void> open(CallCancel* cancel = nullptr);
  // The headers of the answer's head that reach the caller; after open().
  Headers relayed_headers() const;
  boost::asio::awaitable<std::optional<std::string>> next() override;
  // Cancels the call: a next() waiting for the body then throws connection_closed.
  void abort() override;
  boost::asio::awaitable<void> finish() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrik::proxy
