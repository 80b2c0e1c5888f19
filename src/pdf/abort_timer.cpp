// The deadline thread behind AbortAfter (see abort_timer.hpp).
#include "pdf/abort_timer.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tavrik::pdf {

namespace {

using Clock = std::chrono::steady_clock;

struct Watch {
  Clock::time_point deadline;
  int* flag;
};

// The flags waiting for their deadline, by registration; the thread lives as long as the
// process (detached: it holds no resource but this table, which outlives it).
class Timer {
 public:
  static Timer& get() {
    static Timer* timer = new Timer();  // never destroyed: pages may run until exit
    return *timer;
  }

  unsigned long long add(int* flag, Clock::duration limit) {
    std::lock_guard lock(mutex_);
    const unsigned long long id = next_id_++;
    watches_.emplace(id, Watch{Clock::now() + limit, flag});
    changed_.notify_one();
    return id;
  }

  void remove(unsigned long long id) {
    std::lock_guard lock(mutex_);
    watches_.erase(id);
  }

 private:
  Timer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      Clock::time_point earliest = Clock::time_point::max();
      const Clock::time_point now = Clock::now();
      for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->second.deadline <= now) {
          std::atomic_ref<int>(*it->second.flag).store(1, std::memory_order_relaxed);
          it = watches_.erase(it);
        } else {
          earliest = std::min(earliest, it->second.deadline);
          ++it;
        }
      }
      if (earliest == Clock::time_point::max())
        changed_.wait(lock);
      else
        changed_.wait_until(lock, earliest);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<unsigned long long, Watch> watches_;  // under mutex_
  unsigned long long next_id_ = 0;               // under mutex_
};

}  // namespace

AbortAfter::AbortAfter(int* flag, std::chrono::steady_clock::duration limit)
    : id_(Timer::get().add(flag, limit)) {}

AbortAfter::~AbortAfter() {
  Timer::get().remove(id_);
}

}  // namespace tavrik::pdf
