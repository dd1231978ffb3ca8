// The timing of retries: Backoff, capped exponential delays with jitter, and
// RetryTimer, which runs a callback after a delay on a thread of its own, so
// that a waiting retry never holds a worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <stop_token>
#include <thread>

#include "locking/mutex.h"

namespace pipeline {

// Delay before attempt n+1 after n failed ones: base doubling up to cap, then
// "equal jitter" (half fixed, half random) so that retries of many events do
// not arrive at the store together.
struct Backoff {
  std::chrono::milliseconds base{100};
  std::chrono::milliseconds cap{30000};
  std::function<double()> random;  // in [0,1); empty: a per-thread generator

  std::chrono::milliseconds Delay(int failedAttempts) const;
};

// Runs callbacks after a delay, on one thread of its own. Thread-safe. A
// callback that throws is logged; the timer goes on.
class RetryTimer {
 public:
  RetryTimer();
  ~RetryTimer();
  RetryTimer(const RetryTimer&) = delete;
  RetryTimer& operator=(const RetryTimer&) = delete;

  void After(std::chrono::milliseconds delay, std::function<void()> fn);
  // Ends the thread; callbacks not yet due are dropped, never run.
  void Stop();
  std::size_t Pending() const;

 private:
  void Run(std::stop_token stop);

  mutable locking::Mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_
      AGG_GUARDED_BY(mu_);
  bool stopped_ AGG_GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

}  // namespace pipeline
