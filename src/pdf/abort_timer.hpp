// Sets a flag once a time has passed: the way a page's run through MuPDF is bounded in time.
// MuPDF's interpreter reads the abort field of the cookie it was given between operators and
// stops the page there; another thread must set it, since the run does not return until then.
//
// One process-wide thread (started on first use) waits for the earliest deadline; an AbortAfter
// registers its flag for the length of its life. Thread: any; the flag is written on the timer's
// thread and read on the thread that runs the page. Throws std::system_error if the timer's
// thread cannot be started, and std::bad_alloc.
#pragma once

#include <chrono>

namespace tavrik::pdf {

class AbortAfter {
 public:
  // `flag` must outlive this object; it is set to 1 once `limit` has passed, unless this object
  // is destroyed first.
  AbortAfter(int* flag, std::chrono::steady_clock::duration limit);
  ~AbortAfter();
  AbortAfter(const AbortAfter&) = delete;
  AbortAfter& operator=(const AbortAfter&) = delete;

 private:
  unsigned long long id_;
};

}  // namespace tavrik::pdf
