// What the parts of the delivery engine share: the records of a generation,
// its partitions' tenures, a held event, a hand-over and a written event's
// completion, and the helpers of the lines about an event. The parts:
//   delivery.cpp              the engine itself and an event's attempts: the
//                             intake, dispatch to the pools, retries, the
//                             memory cap, the figures;
//   delivery_handover.cpp     partitions handed over and generations closed,
//                             with their grace;
//   delivery_dead_letters.cpp events refused for good: their dead letters,
//                             produced again until acknowledged, and the
//                             lines that name their refusals.
// Internal to the pipeline library: not part of pipeline/delivery.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "locking/mutex.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "pipeline/delivery.h"

namespace pipeline {

inline std::string VolumeOf(const Event& ev) {
  return OnVolumeLane(ev.claim.lanes) ? ev.claim.volume : "";
}

// What a line about one event carries besides its message.
inline logging::Fields EventFields(const Event& ev, std::string_view volume,
                                   std::string_view reason) {
  return {.partition = ev.partition,
          .offset = ev.offset,
          .kind = ev.kind,
          .volume = volume,
          .reason = reason};
}

// A duration in whole seconds, as the lines give it.
inline std::int64_t Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The lines of an event refused for good (delivery_dead_letters.cpp).
void LogRefusals(const Event& ev, bool whole, const std::string& reason,
                 const std::vector<Refusal>& refusals);
// The count of dead letters by outcome (delivery.cpp, with the engine's
// other figures).
metrics::Counter& DeadLetterCounter(bool produced);

struct Delivery::HandOver {
  std::weak_ptr<Generation> gen;
  std::vector<std::shared_ptr<Partition>> parts;  // null: never taken
  std::vector<PartitionClose> out;
  std::function<void(std::vector<PartitionClose>)> done;
  std::atomic<bool> ended{false};
};

struct Delivery::Partition {
  OffsetTracker tracker;
  std::atomic<bool> closing{false};  // handed over: takes nothing, starts no attempt

  // Lock order: the engine's mu_ before this one, never the other way; the
  // mark is called under it, so that no mark follows the end of the tenure.
  locking::Mutex mu;
  std::atomic<bool> closed{false};                      // written under mu; marks nothing more
  std::size_t unfinished AGG_GUARDED_BY(mu) = 0;        // taken, not finished
  std::size_t dropped AGG_GUARDED_BY(mu) = 0;           // of those, dropped
  std::weak_ptr<HandOver> handOver AGG_GUARDED_BY(mu);  // while being handed over
  bool deliveredAgain AGG_GUARDED_BY(mu) = false;       // a repeat logged this tenure

  // The hand-over to end now that every event taken has finished or been
  // dropped (mu held); null when there is none or something is under way.
  std::shared_ptr<HandOver> SettledLocked() const AGG_REQUIRES(mu) {
    return unfinished == dropped ? handOver.lock() : nullptr;
  }
};

class Delivery::Generation {
 public:
  explicit Generation(Mark m) : mark(std::move(m)) {}

  // The partition's current tenure, begun on first use.
  std::shared_ptr<Partition> Current(std::int32_t partition) {
    locking::MutexLock lk(mu);
    auto& p = partitions[partition];
    if (!p) p = std::make_shared<Partition>();
    return p;
  }
  // The partition's current tenure, if one is under way.
  std::shared_ptr<Partition> Find(std::int32_t partition) {
    locking::MutexLock lk(mu);
    auto it = partitions.find(partition);
    return it == partitions.end() ? nullptr : it->second;
  }
  // The partitions whose tenure is under way.
  std::vector<std::int32_t> Partitions() {
    locking::MutexLock lk(mu);
    std::vector<std::int32_t> out;
    for (const auto& [p, _] : partitions) out.push_back(p);
    return out;
  }
  // When the first unfinished event of its tenures was taken.
  std::optional<std::chrono::steady_clock::time_point> OldestUnfinished() {
    locking::MutexLock lk(mu);
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (const auto& [_, p] : partitions) {
      auto t = p->tracker.OldestUnfinished();
      if (t && (!oldest || *t < *oldest)) oldest = t;
    }
    return oldest;
  }
  // Ends the partition's tenure: the next Current begins a new one.
  std::shared_ptr<Partition> Detach(std::int32_t partition) {
    locking::MutexLock lk(mu);
    auto it = partitions.find(partition);
    if (it == partitions.end()) return nullptr;
    auto p = std::move(it->second);
    partitions.erase(it);
    return p;
  }
  void AddHandOver(std::shared_ptr<HandOver> h) {
    locking::MutexLock lk(mu);
    handOvers.push_back(std::move(h));
  }
  void RemoveHandOver(const std::shared_ptr<HandOver>& h) {
    locking::MutexLock lk(mu);
    std::erase(handOvers, h);
  }
  std::vector<std::shared_ptr<HandOver>> TakeHandOvers() {
    locking::MutexLock lk(mu);
    return std::move(handOvers);
  }

  // An event of `part` is finished: the committable position may move, and
  // is marked when it does. Returns the partition's hand-over when this
  // settled it.
  std::shared_ptr<HandOver> Finish(Partition& part, std::int32_t partition, std::int64_t offset) {
    locking::MutexLock lk(part.mu);
    if (part.closed || closed) return nullptr;
    if (auto next = part.tracker.Finish(offset)) {
      if (mark) mark(partition, *next);
    }
    --part.unfinished;
    unfinished.fetch_sub(1);
    return part.SettledLocked();
  }
  static std::shared_ptr<HandOver> Drop(Partition& part, std::size_t n = 1) {
    locking::MutexLock lk(part.mu);
    part.dropped += n;
    return part.SettledLocked();
  }

  const Mark mark;
  std::atomic<bool> draining{false};  // being closed: takes nothing new
  std::atomic<bool> closed{false};
  // Its partitions still under way at the close were told to handedOver.
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> unfinished{0};

 private:
  locking::Mutex mu;
  std::map<std::int32_t, std::shared_ptr<Partition>> partitions AGG_GUARDED_BY(mu);
  std::vector<std::shared_ptr<HandOver>> handOvers AGG_GUARDED_BY(mu);
};

struct Delivery::Held {
  enum class State {
    kWaiting,     // behind earlier events of its lanes
    kQueued,      // handed to the pool
    kExecuting,   // an attempt is under way: only it touches the event
    kRetryWait,   // waiting for its next attempt
    kDeadLetter,  // refused for good: waiting for its dead letter's acknowledgement
  };
  std::shared_ptr<Generation> gen;
  std::shared_ptr<Partition> part;
  std::shared_ptr<Event> ev;
  State state = State::kWaiting;
  std::uint64_t wake = 0;   // which scheduled retry may still start it
  std::size_t counted = 0;  // bytes counted against the cap: the event's and its state's
  std::stop_source cancel;  // stopped when its tenure ends while an attempt is under way
  std::chrono::steady_clock::time_point firstFailure{};
  std::string failure;       // the reason of the first failure, while failing
  bool longFailing = false;  // failing for longer than Deps::failingTooLong: logged

  // Refused for good, waiting for the dead letter.
  bool refusedWhole = false;
  std::string reason;
  std::vector<Refusal> refusals;
  bool producing = false;  // a dead letter is out, its answer not back
  int deadLetterFailures = 0;
  std::chrono::steady_clock::time_point firstDeadLetterFailure{};
  std::shared_ptr<Completion> completion;
};

// What finishes a written event: the engine's own word, and the follow-up's
// when there is one. The last of them marks it.
struct Delivery::Completion {
  std::weak_ptr<Delivery> engine;
  std::weak_ptr<Generation> gen;
  std::weak_ptr<Partition> part;
  std::int32_t partition = 0;
  std::int64_t offset = 0;
  std::int64_t timestampMs = -1;  // Event::timestampMs
  // The figures of the event's kind that its end moves.
  metrics::Counter* finished = nullptr;
  metrics::Histogram* latency = nullptr;
  std::atomic<int> left{1};

  void Done() {
    if (left.fetch_sub(1) != 1) return;
    auto g = gen.lock();
    auto p = part.lock();
    if (!g || !p) return;
    auto settled = g->Finish(*p, partition, offset);
    finished->Inc();
    if (timestampMs >= 0) {
      // Wall-clock times of two machines: a producer's clock ahead of ours
      // would give a negative latency, which is counted as 0.
      const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
      latency->Observe(static_cast<double>(std::max<std::int64_t>(0, nowMs - timestampMs)) /
                       1000.0);
    }
    if (settled) {
      if (auto d = engine.lock()) d->EndHandOver(settled);
    }
  }
};

}  // namespace pipeline
