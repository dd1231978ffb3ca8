// A timer on a thread of its own, owned by whoever holds it: once `delay`
// has passed it runs `action`, unless it was stopped before. Destroying it
// stops it and joins its thread at once, whatever is left of the delay.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

#include "locking/mutex.h"

namespace service {

class AbortTimer {
 public:
  AbortTimer(std::chrono::nanoseconds delay, std::function<void()> action)
      : thread_([this, delay, action = std::move(action)](std::stop_token stop) {
          {
            locking::UniqueLock lk(mu_);
            // Nothing but the stop request wakes it before the delay.
            wake_.wait_for(lk, stop, delay, [] { return false; });
          }
          if (stop.stop_requested()) return;
          fired_.store(true);
          action();
        }) {}
  AbortTimer(const AbortTimer&) = delete;
  AbortTimer& operator=(const AbortTimer&) = delete;
  ~AbortTimer() = default;  // the thread's stop request, then its join

  // Whether the delay passed and the action ran (or is running).
  bool Fired() const { return fired_.load(); }

 private:
  locking::Mutex mu_;
  std::condition_variable_any wake_;
  std::atomic<bool> fired_{false};
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace service
