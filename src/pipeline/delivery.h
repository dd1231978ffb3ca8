// Delivery of consumed events to the indices: nothing acknowledged before it
// is written (or, refused for good, before its dead letter is acknowledged),
// events of one volume applied in order, transient store failures retried,
// memory and unfinished offsets bounded without ever blocking the intake.
//
// The parts, each usable alone:
//   OffsetTracker  (offset_tracker.h) the position that may be committed for
//                  one partition: the first offset not yet finished,
//                  whatever order events finish in;
//   Sequencer      (ordering.h) which events may run: an event waits for
//                  every earlier event it conflicts with (same volume;
//                  statuses of the same agent and scanner run), file chunks
//                  of one scanner run run side by side; ClaimOf reads what
//                  an event conflicts on from its payload;
//   Backoff        (retry_timing.h) capped exponential delays with jitter;
//   RetryTimer     (retry_timing.h) runs a callback after a delay on a
//                  thread of its own, so that a waiting retry never holds a
//                  worker;
//   Delivery       (this file) the engine joining them: the intake submits
//                  messages, the worker pool runs attempts, finished events
//                  move the committed position.
//
// Every wait of the engine (retry backoff, dead-letter backoff, the grace of
// a hand-over) runs on Deps::after and every reading of time on Deps::now, so
// that a test on simulated time drives all of them; only the blocking
// wrappers ClosePartitions and Close wait on the real clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/errors.h"
#include "locking/mutex.h"
#include "pipeline/offset_tracker.h"
#include "pipeline/ordering.h"
#include "pipeline/retry_timing.h"
#include "pool/task.h"

namespace pipeline {

// One consumed event on its way to the store, with what its retries need.
struct Event {
  std::string kind;  // the message key
  std::string data;  // the payload, padded for the JSON reader
  std::int32_t partition = 0;
  std::int64_t offset = 0;
  // When the message was written, as the broker tells it (the producer's
  // create time or the broker's append time), Unix milliseconds; -1 when
  // the message carries none. The event's latency is counted from it.
  std::int64_t timestampMs = -1;
  std::uint64_t ticket = 0;  // the engine's handle
  Claim claim;
  std::size_t bytes = 0;  // counted against the memory cap
  // Touched only by the event's running attempt: the engine runs at most one
  // attempt of an event at a time.
  int attempts = 0;  // attempts made
  // The handler's own state between attempts (e.g. the bulk lines still to
  // be written); the engine only keeps it.
  std::shared_ptr<void> state;
  // Bytes the handler keeps in `state` (set by the handler, e.g. the bulk
  // lines of a chunk); counted against the memory cap with `bytes` once the
  // attempt returns.
  std::size_t stateBytes = 0;
  // What decoding the payload will hold in memory on top of it (its records;
  // Deps::decodedBytes), counted against the cap from the intake until an
  // attempt has decoded it and kept what it needs in `state`.
  std::size_t decodedBytes = 0;
  // Stopped when the event's partition is handed over and its grace ended:
  // the attempt under way gives up (its requests end as cancelled) and
  // nothing of it is marked. Handlers copy it into every request they send.
  std::stop_token cancel;
};

// A document or a whole event the store refused for good.
struct Refusal {
  std::string docID;         // "" for the event as a whole
  std::string reason;        // the store's or the decoder's words
  std::string_view index{};  // the index it was meant for, a fixed name; "" unknown
};

// What one attempt at an event came to.
struct Attempt {
  enum class Verdict {
    kDone,     // written (refusals, if any, were final)
    kRetry,    // a transient failure: try again later
    kRefused,  // the event as a whole cannot be written, ever
  };
  Verdict verdict = Verdict::kDone;
  std::string reason;             // why it failed (kRetry, kRefused)
  std::vector<Refusal> refusals;  // final refusals of single documents
  // Called by the engine once the event is written; it calls `finished`
  // when the event may count as finished (e.g. after the statistics refresh
  // that covers it). Empty: finished at once.
  std::function<void(std::function<void()> finished)> after;

  static Attempt Done() { return {}; }
  static Attempt Retry(std::string why) { return {Verdict::kRetry, std::move(why), {}, {}}; }
  static Attempt Refused(std::string why) { return {Verdict::kRefused, std::move(why), {}, {}}; }
};

// Produces the dead letter of an event refused for good (the whole event, or
// its first refused document), then calls `done` exactly once, on any
// thread: nullptr once the broker acknowledged it, the error when producing
// or its delivery failed.
using DeadLetterSink =
    std::function<void(const Event&, const Refusal&, std::function<void(errors::Err)> done)>;

class Delivery : public std::enable_shared_from_this<Delivery> {
 public:
  struct Deps {
    // Hands a runnable attempt to the worker pool; false when refused.
    std::function<bool(std::shared_ptr<pool::Task>)> submit;
    // Hands a runnable attempt at a file chunk ("fileInfo") to the bulk
    // senders instead, so that the bulk requests in flight do not depend on
    // what else the workers are doing; false when refused. Empty: submit.
    std::function<bool(std::shared_ptr<pool::Task>)> submitBulk;
    // Makes one attempt at an event (the handlers). May throw: an exception
    // is a passing failure of that attempt.
    std::function<Attempt(Event&)> attempt;
    // Where a refused event goes. An event refused for good finishes only
    // once its dead letter is acknowledged; a failed one is produced again
    // with backoff, the event holding its offset meanwhile. Empty: refusals
    // are only logged and the event finishes at once.
    DeadLetterSink deadLetter;
    // Runs `fn` after a delay: retries, dead letters produced again, the end
    // of a hand-over's grace. Empty: a RetryTimer of the engine's own.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    Backoff backoff;
    std::size_t maxBytes = 64u << 20;  // bytes of the events held in memory
    // An estimate of what decoding an event will hold (Event::decodedBytes),
    // asked once at the intake. Empty: nothing beyond the payload.
    std::function<std::size_t(const Event&)> decodedBytes;
    // Events of one partition taken and not yet committable (from the first
    // unfinished to the last taken); the intake pauses the partition there.
    std::size_t maxUnfinished = 50000;
    // An event failing for longer than this is logged once more.
    std::chrono::milliseconds failingTooLong = std::chrono::minutes(5);
    std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady clock
    // Told the partitions whose tenure ended: a hand-over's (its grace over
    // or everything settled), or a generation's closed with partitions
    // still under way. By then nothing of theirs is marked any more and
    // their attempts under way have Event::cancel stopped, so whatever their
    // events still wait for (their statistics refreshes) finishes nothing:
    // the next owner consumes them again. Called once per tenure, on the
    // thread that ended it, with no lock of the engine held. Empty: nobody.
    std::function<void(const std::vector<std::int32_t>& partitions)> handedOver;
  };

  // The events of one consumer: their offsets are marked on it, and closing
  // it drops what it has not finished (consumed again from the committed
  // position by the next consumer).
  class Generation;
  using Mark = std::function<void(std::int32_t partition, std::int64_t offset)>;

  // Always owned by a std::shared_ptr: queued attempts keep it alive.
  explicit Delivery(Deps deps);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // `mark(p, o)`: every event of partition p before offset o is finished and
  // o - 1 may be acknowledged (the consumer's CommitOffset(o - 1)).
  std::shared_ptr<Generation> Open(Mark mark);

  // Takes one message (the consumer's intake, in partition order). Never
  // waits: the intake asks Full and pauses the partition instead. An error
  // only when the generation or the partition is closed, or the engine
  // stopped. An offset at or below one already taken in the partition's
  // tenure (the client delivering it again) is skipped: no error, nothing
  // taken. Thread-safe.
  // `timestampMs`: Event::timestampMs.
  errors::Err Submit(const std::shared_ptr<Generation>& gen, std::string kind,
                     std::string_view value, std::int32_t partition, std::int64_t offset,
                     std::int64_t timestampMs = -1);

  // Whether the intake should pause `partition`: the bytes held (events and
  // their handlers' state) reached maxBytes, or the partition's offsets not
  // yet committable (the first unfinished to the last taken) reached
  // maxUnfinished. Messages that arrive while paused are still taken.
  // Thread-safe.
  bool Full(const std::shared_ptr<Generation>& gen, std::int32_t partition) const;

  // Stops taking events for a generation and drops those whose attempt has
  // not begun (waiting, queued, retrying). Attempts in progress, dead letters
  // being produced and the follow-ups of written events get up to `grace`
  // (ClosePartitions of all its partitions) to finish and mark their
  // offsets, so that the consumer's last commit includes them; after that
  // nothing of the generation is marked and attempts still in flight have
  // Event::cancel stopped. Returns how many of its events were not finished
  // (they are consumed again from the committed position).
  std::size_t Close(const std::shared_ptr<Generation>& gen,
                    std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  // What became of a partition handed over.
  struct PartitionClose {
    std::int32_t partition = 0;
    std::size_t unfinished = 0;            // events dropped: consumed again by the next owner
    std::optional<std::int64_t> position;  // the last position marked, if any
  };
  // Hands partitions of a generation over (its consumer's group gave them
  // to other members): takes no more of their events, drops those not under
  // way (waiting, queued, retrying), lets the attempts under way, dead
  // letters being produced and the follow-ups of written events finish for
  // at most `grace`, marking as usual, then forgets what is left, which
  // marks nothing any more (BeginHandOver, waited for). Other
  // partitions go on untouched. A later Submit of the same partition starts
  // it afresh (the partition came back). Blocks for up to `grace`; one
  // result per partition, in the order given.
  std::vector<PartitionClose> ClosePartitions(const std::shared_ptr<Generation>& gen,
                                              const std::vector<std::int32_t>& partitions,
                                              std::chrono::milliseconds grace);
  // The same without blocking: the partitions take nothing more at once and
  // what is not under way is dropped; the tenure ends when everything under
  // way has settled or when `grace` passed on Deps::after, whichever comes
  // first. Then nothing of those partitions is marked, no attempt of theirs
  // starts, and the attempts still in flight have Event::cancel stopped.
  // `done`, when given, gets the results once the tenure ended (on the
  // thread that ended it).
  void BeginHandOver(const std::shared_ptr<Generation>& gen,
                     const std::vector<std::int32_t>& partitions, std::chrono::milliseconds grace,
                     std::function<void(std::vector<PartitionClose>)> done = {});

  // Closes every generation and ends the retry timer.
  void Stop();

  std::size_t HeldBytes() const;
  std::size_t HeldEvents() const;
  // How long the oldest unfinished event of the engine has been waiting
  // (taken, not yet committable), by Deps::now; zero when none is. The
  // gauge oldest_unfinished_event_age_seconds shows the largest of every
  // engine of the process.
  std::chrono::milliseconds OldestUnfinishedAge() const;

  // Runs one attempt (called by the pool's task).
  void Run(const std::shared_ptr<Generation>& gen, const std::shared_ptr<Event>& ev);

  // The events of one partition within a generation, from the first event
  // taken until the partition is handed over.
  struct Partition;

 private:
  struct Held;
  struct HandOver;
  struct Completion;
  struct AttemptEnd;
  // How an event leaves the engine's hold.
  enum class Outcome {
    kWritten,  // written or refused for good: its Completion finishes it
    kDropped,  // not finished, never will be: consumed again
  };
  void StartReady(std::vector<Sequencer::Ticket> tickets);
  // The steps of Run, in order. BeginAttempt moves a queued event to
  // executing and returns its partition; null when it was dropped or another
  // wake started it. EndAttempt records what the attempt came to and leaves
  // the executing state: the last touch of the event (both take mu_).
  // RetryLater queues the event again once `delay` passed, unless something
  // else started or dropped it meanwhile.
  std::shared_ptr<Partition> BeginAttempt(const Event& ev);
  std::optional<AttemptEnd> EndAttempt(const std::shared_ptr<Generation>& gen,
                                       const std::shared_ptr<Partition>& part,
                                       const std::shared_ptr<Event>& ev, Attempt& a,
                                       const std::shared_ptr<Completion>& completion, int attempts);
  void RetryLater(const std::shared_ptr<Generation>& gen, const std::shared_ptr<Event>& ev,
                  std::chrono::milliseconds delay, std::uint64_t wake);
  void Release(const std::shared_ptr<Event>& ev, Outcome outcome);
  void Dispatch(const std::shared_ptr<Generation>& gen, const std::shared_ptr<Event>& ev);
  void WakeRetries(const std::string& kind);
  // Dead letters: one produced at a time per event, again with backoff
  // until acknowledged.
  void ProduceDeadLetter(const std::shared_ptr<Generation>& gen, const std::shared_ptr<Event>& ev);
  void DeadLetterDone(const std::shared_ptr<Generation>& gen, const std::shared_ptr<Event>& ev,
                      errors::Err err);
  std::shared_ptr<HandOver> StartHandOver(const std::shared_ptr<Generation>& gen,
                                          const std::vector<std::int32_t>& partitions,
                                          std::chrono::milliseconds grace,
                                          std::function<void(std::vector<PartitionClose>)> done);
  // Ends a hand-over's tenure (once; later calls do nothing).
  void EndHandOver(const std::shared_ptr<HandOver>& ho);

  static constexpr std::chrono::seconds kRecoveryWakeGap{5};

  Deps deps_;
  std::unique_ptr<RetryTimer> timer_;

  mutable locking::Mutex mu_;
  Sequencer sequencer_ AGG_GUARDED_BY(mu_);
  using HeldMap = std::unordered_map<Sequencer::Ticket, Held>;
  HeldMap held_ AGG_GUARDED_BY(mu_);
  // Lets a held event go (mu_ held); the events its lanes now admit join `ready`.
  HeldMap::iterator DropHeldLocked(HeldMap::iterator it, std::vector<Sequencer::Ticket>& ready)
      AGG_REQUIRES(mu_);
  // Lets go of the held events `forgotten` picks (mu_ not held): those not
  // under way are dropped, those under way are cancelled and end at their
  // next look; the events their lanes now admit start.
  void ForgetHeld(const std::function<bool(const Held&)>& forgotten) AGG_EXCLUDES(mu_);
  // Counts the event's bytes and its handler's state against the cap again (mu_ held).
  void RecountLocked(Held& h) AGG_REQUIRES(mu_);
  // The event a timer armed with `wake` was for, while it still waits for
  // that timer; nullptr once it finished or a newer timer replaced it.
  Held* WaitingFor(const Event& ev, std::uint64_t wake) AGG_REQUIRES(mu_);
  // Its own lock, taken after mu_ or alone and nothing under it but a
  // generation's, so that the age gauge reads the generations without
  // waiting for the engine's lock.
  mutable locking::Mutex gensMu_ AGG_ACQUIRED_AFTER(mu_);
  std::vector<std::weak_ptr<Generation>> generations_ AGG_GUARDED_BY(gensMu_);
  Sequencer::Ticket nextTicket_ AGG_GUARDED_BY(mu_) = 1;
  std::size_t heldBytes_ AGG_GUARDED_BY(mu_) = 0;
  bool stopped_ AGG_GUARDED_BY(mu_) = false;
  std::optional<std::chrono::steady_clock::time_point> lastWake_ AGG_GUARDED_BY(mu_);
};

}  // namespace pipeline
