#include "pipeline/offset_tracker.h"

#include <algorithm>

namespace pipeline {

bool OffsetTracker::Begin(std::int64_t offset, Clock::time_point taken) {
  locking::MutexLock lk(mu_);
  // Kept in order: Finish looks offsets up by binary search, and one out of
  // place would never finish, holding the position and, as the span grows
  // behind it, the partition.
  if (lastBegun_ && offset <= *lastBegun_) return false;
  lastBegun_ = offset;
  inflight_.push_back({offset, false, taken});
  return true;
}

std::optional<std::int64_t> OffsetTracker::Finish(std::int64_t offset) {
  locking::MutexLock lk(mu_);
  auto it = std::lower_bound(inflight_.begin(), inflight_.end(), offset,
                             [](const Entry& e, std::int64_t o) { return e.offset < o; });
  if (it == inflight_.end() || it->offset != offset || it->finished) return std::nullopt;
  it->finished = true;
  if (it != inflight_.begin()) return std::nullopt;  // an earlier one is still open
  std::int64_t last = offset;
  while (!inflight_.empty() && inflight_.front().finished) {
    last = inflight_.front().offset;
    inflight_.pop_front();
  }
  // The committable position is the first unfinished offset; when none is
  // tracked it is one past the last finished.
  next_ = inflight_.empty() ? last + 1 : inflight_.front().offset;
  return next_;
}

std::optional<std::int64_t> OffsetTracker::Committable() const {
  locking::MutexLock lk(mu_);
  return next_;
}

std::size_t OffsetTracker::Unfinished() const {
  locking::MutexLock lk(mu_);
  return static_cast<std::size_t>(std::count_if(inflight_.begin(), inflight_.end(),
                                                [](const Entry& e) { return !e.finished; }));
}

std::size_t OffsetTracker::Span() const {
  locking::MutexLock lk(mu_);
  return inflight_.size();
}

auto OffsetTracker::OldestUnfinished() const -> std::optional<Clock::time_point> {
  locking::MutexLock lk(mu_);
  // The front is always unfinished: finished ones leave it at once.
  if (inflight_.empty()) return std::nullopt;
  return inflight_.front().taken;
}

}  // namespace pipeline
