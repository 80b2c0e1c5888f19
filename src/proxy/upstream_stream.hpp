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
