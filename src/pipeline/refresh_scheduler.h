// The volume statistics refresh scheduler: one deadline per volume and
// scanner run, due refreshes handed to the worker pool, failed ones retried.
//
// A file chunk, a completed scanner run or a full run's summary asks for a
// refresh of a run's volume summary. Requests for one (volume, scanner run)
// arriving less than the debounce apart end in one refresh, run a debounce
// after the last of them, but no later than the max delay after the first
// request still waiting, so that a long uninterrupted stream is recounted
// regularly. Each (volume, scanner run) has its own deadline: requests for
// other volumes or other runs never end a debounce. Nothing waits on a
// worker: the scheduler's own timer thread hands a refresh to the pool only
// when it is due, and at most one refresh of a (volume, scanner run) is in
// the pool at a time: a request that arrives while it still waits there is
// covered by it; one that arrives while it runs gets a refresh of its own
// afterwards.
//
// Every request may carry a completion callback, called once after a refresh
// that started after the request has finished: written, found no full run
// for the volume (the full run's summary asks for a recount of the volume's
// runs once it is written), or refused for good. A refresh that fails for a
// transient reason never completes anything: it is tried again with a capped
// backoff until it succeeds or the scheduler stops. Nothing is completed once
// the scheduler has stopped: what was pending at a stop or a crash is asked
// for again when its event is consumed again.
//
// A volume's refreshes run where its partition is consumed. Every request
// names the partition of the event that asked; when a partition leaves this
// member (handed over, lost, or its consumer closed), the requests of its
// events that no refresh has completed are dropped (HandOver): another
// member consumes those events again from the committed offset and asks for
// the recount itself, so an old owner's recount can no longer start after
// the new owner's.
//
// Beside the recounts, one visibility pass per debounce window makes what
// the window's requests wrote searchable to every reader (Deps::searchable).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "pipeline/records.h"
#include "pool/pool.h"

namespace pipeline {

// ---- outcome of one refresh -------------------------------------------------

enum class RefreshResult {
  kWritten,    // the summary was recounted and upserted
  kTransient,  // the store was unreachable, timed out or answered 429/5xx: retry
  kNoFullRun,  // the volume has no full run yet: nothing written; the full
               // run's summary, once written, asks for the recount again
  kPermanent,  // anything else: retrying would fail the same way
};

struct RefreshOutcome {
  RefreshResult result = RefreshResult::kWritten;
  errors::Err err;  // the failure; nullptr when written
};

// How a failure of a store request is retried: by the error's kind
// (errors::Retry), the one rule events follow too. No answer at all, a busy,
// blocked or broken store, a closed or missing index are transient; a
// refusal of the request as it is is permanent.
RefreshResult ClassifyStoreFailure(const errors::Err& err);

// ---- settings ----------------------------------------------------------------

// How long a refresh waits for a newer request of the same volume and run.
inline constexpr std::chrono::seconds kRefreshDebounce{2};
// The longest a waiting request goes without a refresh starting.
inline constexpr std::chrono::seconds kRefreshMaxDelay{30};

// Pauses before a refresh that failed for a transient reason is tried
// again: the first pause, doubled after each further failure up to the
// longest. There is no last attempt: the requests it covers hold their
// events until it succeeds.
struct RefreshBackoff {
  std::chrono::nanoseconds transientFirst = std::chrono::seconds(1);
  std::chrono::nanoseconds transientMax = std::chrono::seconds(30);
  // A refresh still failing this long after its first failure is logged
  // once more (its first failure is logged, the attempts between are not).
  std::chrono::nanoseconds longFailure = std::chrono::minutes(5);

  // The pause after the n-th failed attempt in a row (n >= 1).
  std::chrono::nanoseconds Pause(int n) const;
};

// The service's settings: AGGREGATOR_REFRESH_DEBOUNCE and
// AGGREGATOR_REFRESH_MAX_DELAY, in seconds (fractions allowed); a value that
// is not a positive number falls back to the default with a warning.
struct RefreshSettings {
  std::chrono::nanoseconds debounce = kRefreshDebounce;
  std::chrono::nanoseconds maxDelay = kRefreshMaxDelay;
  // `getenv` looks a variable up (nullptr: not set); std::getenv for the
  // service.
  static RefreshSettings From(const std::function<const char*(const char*)>& getenv);
};

// ---- who asks -----------------------------------------------------------------------

// The event whose follow-up a request is.
struct RefreshAsker {
  // Its partition (a consumer of partition 0 alone: 0).
  std::int32_t partition = 0;
  // Its Event::cancel, stopped once the partition's tenure ended while the
  // event's attempt was under way. A request made after that is ignored:
  // the event can no longer finish here and is consumed again by the
  // partition's next owner, which asks again.
  std::stop_token cancel;
};

// ---- the scheduler -----------------------------------------------------------------

class RefreshScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  struct Deps {
    // The clock of every deadline. The timer thread waits on the steady
    // clock: a scheduler on another clock is driven by calling Tick.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Runs one refresh (on a worker), given when the latest request it
    // answers arrived (by `now`). An exception it throws is logged and
    // counts as a transient failure.
    std::function<RefreshOutcome(const VolMetadataUpdate&, Clock::time_point latestRequest)>
        refresh;
    // Hands a due refresh to the workers; false when they refuse it (the
    // refresh then stays pending and is handed over again later). One it
    // accepts must run unless the scheduler stops first: until it has run,
    // further requests for that summary wait for it.
    std::function<bool(std::function<void()>)> submit;
    // The visibility pass (on a worker, like a refresh): makes what was
    // written before the given request time searchable to every reader of
    // the indices, true when it did. Due a debounce after the first request
    // no pass has covered yet, whatever volume asked, at most one in the pool
    // at a time; one that fails is due again a debounce later. So files are
    // searchable within about a debounce of their chunk however long the
    // file index's own refresh interval, and the recounts falling due in
    // that window share the pass's refresh instead of each sending one.
    // Empty: no passes.
    std::function<bool(Clock::time_point latestRequest)> searchable;
    RefreshSettings settings;
    RefreshBackoff backoff;
    // Whether the scheduler runs its own timer thread; without it the owner
    // calls Tick (tests, with an injected clock).
    bool timerThread = true;
  };

  explicit RefreshScheduler(Deps deps);
  ~RefreshScheduler();  // Stop()
  RefreshScheduler(const RefreshScheduler&) = delete;
  RefreshScheduler& operator=(const RefreshScheduler&) = delete;

  // Asks for a refresh of the summary named by key: ID ("vol_<volume>"),
  // ScannerRunID and RunID (the latest request's RunID is written); the
  // other members are ignored. `done` (may be empty) is called once, on the
  // worker that ran it, after a refresh that started after this call has
  // finished (written, no full run, or refused for good); never when the
  // scheduler stops first, nor when `from`'s partition is handed over
  // first (HandOver), nor when `from.cancel` is already stopped (the request
  // is then ignored). Thread-safe.
  void Request(VolMetadataUpdate key, std::function<void()> done, RefreshAsker from = {});

  // The partitions' tenure at this member ended: another member consumes
  // them now. Their requests that no refresh has completed are dropped
  // without their `done`: those waiting, and those a running refresh covers
  // (it finishes, but completes nothing of theirs and is not tried again for
  // them). A `done` is what lets its event finish, and an event of a tenure
  // that ended finishes no more: its offset is not committed, so the next
  // owner consumes it again and asks for the recount itself. Requests of the
  // same summaries from other partitions keep their place and deadline.
  // Requests of these partitions made later are taken again (the partition
  // came back) unless their event's tenure ended (RefreshAsker::cancel).
  // Returns how many requests were dropped. Thread-safe; may be called from
  // a `done`.
  std::size_t HandOver(const std::vector<std::int32_t>& partitions);

  // Stops the timer thread and drops every pending request without calling
  // its `done`; a refresh already running may finish, but calls no `done`.
  // Returns once no `done` is running any more. Safe to call twice; must not
  // be called from a `done`.
  void Stop();

  // Hands every refresh due at now() to submit; returns the earliest
  // deadline still pending (none when nothing waits). The timer thread calls
  // it; so do tests that drive the scheduler without one. Thread-safe.
  std::optional<Clock::time_point> Tick();

  // Summaries with requests waiting for a refresh, and refreshes in the
  // pool (queued or running).
  struct Counts {
    std::size_t waiting = 0;
    std::size_t running = 0;
  };
  Counts Snapshot() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;  // shared with the refreshes handed to the pool
  std::jthread timer_;          // after core_: stopped before the state goes
};

// A submit function for RefreshScheduler::Deps that runs each refresh as a
// task of the pool; false when the pool refuses it (shutting down).
std::function<bool(std::function<void()>)> PoolSubmitter(std::shared_ptr<pool::WorkerPool> pool);

}  // namespace pipeline
