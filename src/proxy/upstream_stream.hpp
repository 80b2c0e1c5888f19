// The streamed relay of one provider call: the answer's body bytes go to the caller as they
// arrive. Event-loop thread only.
#pragma once

#include "proxy/upstream_client.hpp"
#include "service/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik::proxy {

// What a stream's owner learns of the answer while it is relayed: every piece of the body as it
// passes, and, once the caller has the whole answer, that it ended normally. Destroyed with the
// stream, however the answer ended. Event-loop thread.
class StreamWatcher {
 public:
  virtual ~StreamWatcher() = default;
  virtual void relayed(std::string_view bytes) = 0;
  virtual boost::asio::awaitable<void> completed() = 0;
};

// A streamed relay of one POST: open() connects, sends and reads the answer's head, then every
// next() yields the answer's body bytes as they arrive (transfer coding removed, content
// untouched), whatever the status. No time-out. A transport failure is thrown from open() or
// next(). The watcher (if any) sees each piece of the body as next() yields it, and, from
// finish(), that the answer ended normally: after the caller has the whole stream. Destroying the
// stream closes the upstream connection and destroys the watcher.
class UpstreamStream : public service::BodyStream {
 public:
  UpstreamStream(Endpoint endpoint, Headers headers, std::string body,
                 std::unique_ptr<StreamWatcher> watcher = {});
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
