// The offset tracker: the position that may be committed for one partition,
// the first offset not yet finished, whatever order its events finish in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "locking/mutex.h"

namespace pipeline {

// Offsets of one partition in delivery order. Thread-safe.
class OffsetTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // Begins tracking an offset taken at `taken`. Offsets arrive in
  // increasing order; one at or below the last begun is a second delivery
  // of an offset already tracked (the client fetches some messages again
  // after a partition's leader changed) and is refused: false, nothing
  // tracked. The first delivery's outcome stands for both.
  bool Begin(std::int64_t offset, Clock::time_point taken = {});
  // Finishes a tracked offset. Returns the new committable position (the
  // first offset not yet finished, all before it finished) when it moved.
  std::optional<std::int64_t> Finish(std::int64_t offset);
  // The first offset not finished, or one past the last finished when all
  // are; nullopt before anything finished.
  std::optional<std::int64_t> Committable() const;
  std::size_t Unfinished() const;
  // Offsets kept: from the first unfinished one to the last begun, finished
  // or not. What one slow event makes the tracker hold.
  std::size_t Span() const;
  // When the first unfinished offset was taken; nullopt when none is.
  std::optional<Clock::time_point> OldestUnfinished() const;

 private:
  struct Entry {
    std::int64_t offset;
    bool finished;
    Clock::time_point taken;
  };
  mutable locking::Mutex mu_;
  // Begun, in order, each with whether it finished; finished ones leave the
  // front as soon as every earlier one has.
  std::deque<Entry> inflight_ AGG_GUARDED_BY(mu_);
  std::optional<std::int64_t> next_ AGG_GUARDED_BY(mu_);
  std::optional<std::int64_t> lastBegun_ AGG_GUARDED_BY(mu_);
};

}  // namespace pipeline
