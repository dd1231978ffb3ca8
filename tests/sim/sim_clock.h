// The simulated clock and its timer queue.
//
// Time moves only when the simulation moves it. Timers fire in deadline
// order (ties in the order they were set), on the simulation's one thread,
// from whatever frame advances the clock: the top-level step loop, or a
// store request that "takes time" in the middle of an attempt. A timer
// belongs to an epoch: a simulated crash drops the timers of the process
// that died without running them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace sim {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

class SimClock {
 public:
  // Far from the steady clock's zero, so that "no time yet" (a zero
  // time_point) is never a time the simulation runs at.
  SimClock() : now_(Clock::time_point(std::chrono::hours(1000))) {}

  Clock::time_point Now() const { return now_; }

  // Runs fn once the clock reaches now + delay (at once on the next
  // advance when delay <= 0). A timer of the process dies with it (see
  // NewEpoch); one of the world around it (the store, the broker) does not.
  void After(Clock::duration delay, std::function<void()> fn) { Add(delay, epoch_, std::move(fn)); }
  void AfterAlways(Clock::duration delay, std::function<void()> fn) {
    Add(delay, kAlways, std::move(fn));
  }

  // Timers set before are dropped when they come due.
  void NewEpoch() { ++epoch_; }
  std::uint64_t Epoch() const { return epoch_; }

  std::optional<Clock::time_point> NextDue() const {
    if (due_.empty()) return std::nullopt;
    return due_.begin()->first.at;
  }

  // Fires every timer due at the current time (and those they set that are
  // due as well). Returns how many fired.
  int FireDue() { return AdvanceTo(now_); }

  // Moves the clock to `to`, firing the timers due on the way, each at its
  // own time. A timer may advance the clock itself (re-entrantly).
  int AdvanceTo(Clock::time_point to) {
    int fired = 0;
    while (!due_.empty() && due_.begin()->first.at <= to) {
      auto node = due_.extract(due_.begin());
      if (node.key().at > now_) now_ = node.key().at;
      if (node.mapped().epoch != epoch_ && node.mapped().epoch != kAlways) continue;
      ++fired;
      node.mapped().fn();
    }
    if (to > now_) now_ = to;
    return fired;
  }

  int Advance(Clock::duration d) { return AdvanceTo(now_ + d); }

  std::size_t Pending() const { return due_.size(); }

 private:
  static constexpr std::uint64_t kAlways = ~std::uint64_t{0};
  void Add(Clock::duration delay, std::uint64_t epoch, std::function<void()> fn) {
    if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
    due_.emplace(Key{now_ + delay, nextSeq_++}, Timer{epoch, std::move(fn)});
  }

  struct Key {
    Clock::time_point at;
    std::uint64_t seq;
    friend bool operator<(const Key& a, const Key& b) {
      return std::tie(a.at, a.seq) < std::tie(b.at, b.seq);
    }
  };
  struct Timer {
    std::uint64_t epoch;
    std::function<void()> fn;
  };

  Clock::time_point now_;
  std::uint64_t nextSeq_ = 0;
  std::uint64_t epoch_ = 0;
  std::multimap<Key, Timer> due_;
};

}  // namespace sim
