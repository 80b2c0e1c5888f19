// How one party cancels another's wait: the waiting side registers what stops its current wait
// (cancelling a resolver, closing a socket), and cancel() runs it, so the wait ends with an
// error; a wait that would begin after the cancel is refused at once. The HTTP session cancels a
// request's handler this way when the client hangs up, and the proxy stops a provider call with it.
// Event-loop thread only: a cancel comes while the waiting coroutine is suspended. Throws nothing
// but what the registered stop throws.
#pragma once

#include <functional>
#include <utility>

namespace tavrik::core {

class CallCancel {
 public:
  void cancel() {
    cancelled_ = true;
    if (stop_current_) stop_current_();
  }
  bool cancelled() const { return cancelled_; }
  // Makes `stop` what cancel() runs from now on and gives back what it ran before.
  std::function<void()> replace_stop(std::function<void()> stop) {
    return std::exchange(stop_current_, std::move(stop));
  }

 private:
  std::function<void()> stop_current_;
  bool cancelled_ = false;
};

}  // namespace tavrik::core
