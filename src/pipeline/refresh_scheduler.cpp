#include "pipeline/refresh_scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "locking/mutex.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "search_store/types.h"

namespace pipeline {
namespace {

struct RefreshCounters {
  metrics::Counter& written;
  metrics::Counter& noFullRun;
  metrics::Counter& transient;
  metrics::Counter& permanent;
  metrics::Counter& debounced;

  void Count(RefreshResult r) const {
    switch (r) {
      case RefreshResult::kWritten: written.Inc(); break;
      case RefreshResult::kNoFullRun: noFullRun.Inc(); break;
      case RefreshResult::kTransient: transient.Inc(); break;
      case RefreshResult::kPermanent: permanent.Inc(); break;
    }
  }
};

const RefreshCounters& RefreshMetrics() {
  static const RefreshCounters c = [] {
    auto& m = metrics::Registry();
    auto run = [&m](const char* outcome) -> metrics::Counter& {
      return m.Counter("refreshes_total", "Volume statistics refreshes run, by outcome",
                       {{"outcome", outcome}});
    };
    return RefreshCounters{
        run("written"), run("no_full_run"), run("failed_transient"), run("failed_permanent"),
        m.Counter("refreshes_debounced_total", "Refresh requests merged into one already waiting")};
  }();
  return c;
}

// Registered when the program starts: every outcome reads 0 until it happens.
[[maybe_unused]] const bool kRefreshSeries = (RefreshMetrics(), true);

using Clock = RefreshScheduler::Clock;
using Done = std::function<void()>;

logging::LogFields Log(errors::Err err = nullptr) {
  return logging::LogFields{logging::mod::AGGREST, logging::op::PROCESSFILEINFO, std::move(err)};
}

std::optional<std::chrono::nanoseconds> Seconds(
    const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const double secs = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(secs > 0) || secs > 86400) {
    Log().WarnAlwaysf("%s=%s is not a number of seconds in (0, 86400], using the default", name, v);
    return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}

// A summary document: the volume and its scanner run.
struct Key {
  std::string volume;
  std::uint32_t scannerRun = 0;
  friend bool operator<(const Key& a, const Key& b) {
    return std::tie(a.volume, a.scannerRun) < std::tie(b.volume, b.scannerRun);
  }
};

class CallbackTask final : public pool::Task {
 public:
  CallbackTask(Done fn, std::string text) : fn_(std::move(fn)), text_(std::move(text)) {}
  void Execute() override { fn_(); }
  std::string String() const override { return text_; }

 private:
  Done fn_;
  std::string text_;
};

}  // namespace

RefreshResult ClassifyStoreFailure(const errors::Err& err) {
  // The kind travels with the error from the store's answer (status and
  // error type) through the service's wrapping; events ask the same rule.
  return errors::Retry(errors::KindOf(err)) ? RefreshResult::kTransient : RefreshResult::kPermanent;
}

std::chrono::nanoseconds RefreshBackoff::Pause(int n) const {
  auto pause = transientFirst;
  for (int i = 1; i < n && pause < transientMax; ++i) pause *= 2;
  return std::min(pause, transientMax);
}

RefreshSettings RefreshSettings::From(const std::function<const char*(const char*)>& getenv) {
  RefreshSettings s;
  if (auto d = Seconds(getenv, "AGGREGATOR_REFRESH_DEBOUNCE")) s.debounce = *d;
  if (auto d = Seconds(getenv, "AGGREGATOR_REFRESH_MAX_DELAY")) s.maxDelay = *d;
  return s;
}

// The scheduler's state, shared with the refreshes handed to the pool so
// that one still queued there after the scheduler is gone finds it stopped.
struct RefreshScheduler::Core {
  // One request: its completion, the partition of the event that asked,
  // and the RunID it asked for.
  struct Ask {
    Done done;
    std::int32_t partition = 0;
    std::uint32_t runID = 0;
  };

  // One summary document with requests waiting or a refresh running.
  struct Entry {
    VolMetadataUpdate update;  // ID, ScannerRunID and the latest RunID
    // Requests no started refresh covers yet, in the order they arrived;
    // `due` is when their refresh starts, `firstWaiting` when the oldest of
    // them arrived.
    std::vector<Ask> waiting;
    Clock::time_point due{};
    Clock::time_point firstWaiting{};
    // When the latest of the waiting (or covered) requests arrived.
    Clock::time_point lastRequest{};
    // A failed refresh is tried again no earlier than this.
    Clock::time_point retryAt{};
    // Handed to the pool, not started yet: requests arriving meanwhile are
    // still covered by it (the pool may be busy with events for a while).
    bool queued = false;
    // Started: it covers the requests that were waiting when it started.
    bool running = false;
    std::vector<Ask> covered;
    // Transient failures in a row, since when, and whether the long failure
    // was logged.
    int failures = 0;
    Clock::time_point failingSince{};
    bool longFailureLogged = false;
  };

  explicit Core(Deps d) : deps(std::move(d)) {}

  const Deps deps;

  mutable locking::Mutex mu;
  std::condition_variable_any cv;  // timer: deadlines changed or stop; Stop: done calls ended
  std::map<Key, Entry> entries AGG_GUARDED_BY(mu);
  bool stopped AGG_GUARDED_BY(mu) = false;
  // Counts the changes the timer must look at (requests, finished
  // refreshes), so that one between its pass and its wait is not missed.
  std::uint64_t changes AGG_GUARDED_BY(mu) = 0;
  int callingDone AGG_GUARDED_BY(mu) = 0;  // `done` calls in progress

  // The visibility pass: whether a request arrived that no pass handed to
  // the pool covers, when the pass for it is due, the latest such request,
  // and whether a pass is in the pool.
  struct Pass {
    bool pending = false;
    Clock::time_point due{};
    Clock::time_point latest{};
    bool queued = false;
  };
  Pass pass AGG_GUARDED_BY(mu);

  void PassWanted(Clock::time_point latest, Clock::time_point due) AGG_REQUIRES(mu) {
    if (!deps.searchable) return;
    pass.due = pass.pending ? std::min(pass.due, due) : due;
    pass.pending = true;
    pass.latest = std::max(pass.latest, latest);
  }

  // The deadline of an entry's waiting requests: a debounce after the last
  // one, at most the max delay after the first, never before a retry is due.
  Clock::time_point DueOf(const Entry& e, Clock::time_point lastRequest) const {
    auto due =
        std::min(lastRequest + deps.settings.debounce, e.firstWaiting + deps.settings.maxDelay);
    return std::max(due, e.retryAt);
  }

  void Request(VolMetadataUpdate key, Done done, const RefreshAsker& from) {
    const auto now = deps.now();
    {
      locking::MutexLock lk(mu);
      if (stopped) return;
      // Read under the lock: a hand-over stops its events' tokens before it
      // drops their partition's requests, so a request either is dropped by
      // it or sees the token stopped here.
      if (from.cancel.stop_requested()) {
        Log().Debugf(
            "Refresh of %s_%d asked by an event of partition %d after its hand-over: "
            "left to the partition's next owner",
            key.ID, key.ScannerRunID, from.partition);
        return;
      }
      Entry& e = entries[Key{key.ID, key.ScannerRunID}];
      if (e.update.ID.empty()) {
        e.update.ID = key.ID;
        e.update.ScannerRunID = key.ScannerRunID;
      }
      e.update.RunID = key.RunID;
      if (e.waiting.empty()) {
        e.firstWaiting = now;
      } else {
        RefreshMetrics().debounced.Inc();  // joins a refresh already waiting
      }
      e.waiting.push_back(Ask{std::move(done), from.partition, key.RunID});
      e.lastRequest = std::max(e.lastRequest, now);
      e.due = DueOf(e, now);
      PassWanted(now, now + deps.settings.debounce);
      ++changes;
    }
    // The timer may be waiting for a later deadline than this one (the max
    // delay can bring a deadline forward); a notify is cheap.
    cv.notify_all();
  }

  std::optional<Clock::time_point> Tick(const std::shared_ptr<Core>& self) {
    std::vector<Key> starts;
    const auto now = deps.now();
    std::optional<Clock::time_point> passFor;
    {
      locking::MutexLock lk(mu);
      if (stopped) return std::nullopt;
      // Handed over before the recounts due with it: they find its refresh
      // under way and wait for it instead of sending their own.
      if (pass.pending && !pass.queued && pass.due <= now) {
        passFor = pass.latest;
        pass.pending = false;
        pass.queued = true;
      }
      for (auto& [key, e] : entries) {
        if (e.queued || e.running || e.waiting.empty() || e.due > now) continue;
        e.queued = true;
        starts.push_back(key);
      }
    }
    if (passFor) {
      bool accepted = false;
      try {
        accepted = deps.submit([self, latest = *passFor] { self->RunPass(latest); });
      } catch (...) {
        accepted = false;
      }
      if (!accepted) {
        locking::MutexLock lk(mu);
        pass.queued = false;
        PassWanted(*passFor, now + deps.backoff.transientFirst);
      }
    }
    for (const auto& key : starts) {
      auto run = [self, key] { self->Run(key); };
      bool accepted = false;
      try {
        accepted = deps.submit(std::move(run));
      } catch (const std::exception& ex) {
        // Counted as a failed attempt of that refresh: it waits again.
        RefreshMetrics().transient.Inc();
        Log().Errorf("Handing the refresh of %s_%d to the workers failed: %s", key.volume,
                     key.scannerRun, ex.what());
      } catch (...) {
        RefreshMetrics().transient.Inc();
        Log().Errorf("Handing the refresh of %s_%d to the workers failed", key.volume,
                     key.scannerRun);
      }
      if (!accepted) Refused(key, now);
    }
    return NextDeadline();
  }

  // On a worker: one visibility pass.
  void RunPass(Clock::time_point latest) {
    {
      locking::MutexLock lk(mu);
      if (stopped) return;
    }
    bool ok = false;
    try {
      ok = deps.searchable(latest);
    } catch (const std::exception& ex) {
      Log().Debugf("The visibility pass threw: %s", ex.what());
    } catch (...) {
      Log().Debugf("The visibility pass threw");
    }
    {
      locking::MutexLock lk(mu);
      pass.queued = false;
      // What it did not make searchable gets another pass; the recounts
      // refresh for themselves meanwhile.
      if (!ok && !stopped) PassWanted(latest, deps.now() + deps.settings.debounce);
      ++changes;
    }
    cv.notify_all();
  }

  std::optional<Clock::time_point> NextDeadline() const {
    locking::MutexLock lk(mu);
    std::optional<Clock::time_point> next;
    if (pass.pending && !pass.queued) next = pass.due;
    for (const auto& [key, e] : entries) {
      if (e.queued || e.running || e.waiting.empty()) continue;
      if (!next || e.due < *next) next = e.due;
    }
    return next;
  }

  // The pool did not take a refresh (it is shutting down, or handing it
  // over threw): it waits again, and is handed over after a pause unless the
  // scheduler stops first.
  void Refused(const Key& key, Clock::time_point now) {
    locking::MutexLock lk(mu);
    auto it = entries.find(key);
    if (it == entries.end()) return;
    Entry& e = it->second;
    e.queued = false;
    e.retryAt = now + deps.backoff.transientFirst;
    e.due = std::max(e.due, e.retryAt);
    Log().Debugf("The pool refused the refresh of %s_%d; trying again later", key.volume,
                 key.scannerRun);
  }

  // Puts the covered requests back in front of those that arrived since.
  static void Requeue(Entry& e) {
    e.running = false;
    if (e.covered.empty()) return;
    if (e.waiting.empty()) {
      e.waiting = std::move(e.covered);
    } else {
      e.waiting.insert(e.waiting.begin(), std::make_move_iterator(e.covered.begin()),
                       std::make_move_iterator(e.covered.end()));
    }
    e.covered.clear();
  }

  // The refresh, with whatever it throws turned into a transient failure:
  // an exception must not end the worker, nor leave the summary marked as
  // running for ever.
  RefreshOutcome Refresh(const VolMetadataUpdate& update, Clock::time_point latest) const {
    try {
      return deps.refresh(update, latest);
    } catch (const std::exception& ex) {
      return RefreshOutcome{RefreshResult::kTransient,
                            errors::Plain(std::string("the refresh threw: ") + ex.what())};
    } catch (...) {
      return RefreshOutcome{RefreshResult::kTransient,
                            errors::Plain("the refresh threw an unknown exception")};
    }
  }

  // On a worker: one refresh of the document, then its bookkeeping.
  void Run(const Key& key) {
    VolMetadataUpdate update;
    Clock::time_point latest;
    {
      locking::MutexLock lk(mu);
      if (stopped) return;
      auto it = entries.find(key);
      if (it == entries.end()) return;
      Entry& e = it->second;
      e.queued = false;
      if (e.waiting.empty()) {
        // Every request it was handed over for went with its partition.
        entries.erase(it);
        return;
      }
      // Everything asked for until now is covered: this refresh starts after it.
      e.running = true;
      e.covered = std::move(e.waiting);
      e.waiting.clear();
      update = e.update;
      latest = e.lastRequest;
    }
    const RefreshOutcome outcome = Refresh(update, latest);
    RefreshMetrics().Count(outcome.result);
    const auto now = deps.now();
    std::vector<Ask> finished;
    {
      locking::MutexLock lk(mu);
      if (stopped) return;
      auto it = entries.find(key);
      if (it == entries.end()) return;
      Entry& e = it->second;
      if (outcome.result == RefreshResult::kTransient && e.covered.empty() && e.waiting.empty()) {
        // Its requests went with their partitions: nobody waits for a retry.
        Log().Debugf("Refresh of %s_%d failed; its requests were handed over, not trying again",
                     key.volume, key.scannerRun);
        entries.erase(it);
      } else if (outcome.result == RefreshResult::kTransient) {
        Failed(key, e, outcome, now);
      } else {
        Settled(key, e, outcome);
        finished = std::move(e.covered);
        e.covered.clear();
        // Requests that arrived during the refresh keep their deadline.
        if (e.waiting.empty()) entries.erase(it);
      }
      ++changes;
      ++callingDone;
    }
    cv.notify_all();
    for (auto& ask : finished) {
      auto& done = ask.done;
      if (!done) continue;
      // The callers' callbacks run here, on the worker: one that throws must
      // not keep the others from running, nor Stop waiting for ever.
      try {
        done();
      } catch (const std::exception& ex) {
        Log().Errorf("A refresh completion of %s_%d threw: %s", key.volume, key.scannerRun,
                     ex.what());
      } catch (...) {
        Log().Errorf("A refresh completion of %s_%d threw", key.volume, key.scannerRun);
      }
    }
    {
      locking::MutexLock lk(mu);
      --callingDone;
    }
    cv.notify_all();
  }

  // A transient failure: the covered requests wait for the next
  // attempt, after the backoff. Logged when the refresh starts failing and
  // once more when it has been failing for long.
  void Failed(const Key& key, Entry& e, const RefreshOutcome& outcome, Clock::time_point now)
      AGG_REQUIRES(mu) {
    ++e.failures;
    if (e.failures == 1) e.failingSince = now;
    const bool othersWaiting = !e.waiting.empty();
    Requeue(e);
    const auto pause = deps.backoff.Pause(e.failures);
    e.retryAt = now + pause;
    if (!othersWaiting) e.firstWaiting = now;
    e.due = std::max(e.due, e.retryAt);
    const auto failing = std::chrono::duration_cast<std::chrono::seconds>(now - e.failingSince);
    const auto pauseMs = std::chrono::duration_cast<std::chrono::milliseconds>(pause).count();
    if (e.failures == 1) {
      Log(outcome.err)
          .With({.volume = key.volume})
          .Errorf("Refresh of %s_%d failed, trying again in %dms until it succeeds: %v", key.volume,
                  key.scannerRun, pauseMs, outcome.err);
    } else if (!e.longFailureLogged && now - e.failingSince >= deps.backoff.longFailure) {
      e.longFailureLogged = true;
      Log(outcome.err)
          .With({.volume = key.volume})
          .Errorf("Refresh of %s_%d has been failing for %ds (%d attempts), still trying: %v",
                  key.volume, key.scannerRun, failing.count(), e.failures, outcome.err);
    } else {
      Log(outcome.err)
          .Debugf("Refresh of %s_%d failed (attempt %d), trying again in %dms", key.volume,
                  key.scannerRun, e.failures, pauseMs);
    }
  }

  // The refresh came to an end that completes its requests.
  void Settled(const Key& key, Entry& e, const RefreshOutcome& outcome) AGG_REQUIRES(mu) {
    e.running = false;
    if (e.failures > 0) {
      // The failure was logged as an error; its end is not one.
      Log()
          .With({.volume = key.volume})
          .Infof("Refresh of %s_%d recovered after %d failed attempts", key.volume, key.scannerRun,
                 e.failures);
    }
    e.failures = 0;
    e.longFailureLogged = false;
    e.retryAt = {};
    switch (outcome.result) {
      case RefreshResult::kWritten: break;
      case RefreshResult::kNoFullRun:
        // Expected while a volume's first full run is being scanned: its
        // summary comes at the end and asks for the recount then.
        Log(outcome.err).Infof("%v", outcome.err);
        break;
      case RefreshResult::kPermanent: Log(outcome.err).Errorf("%v", outcome.err); break;
      case RefreshResult::kTransient: break;  // not settled: see Failed
    }
  }

  std::size_t HandOver(const std::vector<std::int32_t>& partitions) {
    std::size_t dropped = 0;
    {
      locking::MutexLock lk(mu);
      if (stopped) return 0;
      auto gone = [&partitions](const Ask& a) {
        return std::find(partitions.begin(), partitions.end(), a.partition) != partitions.end();
      };
      for (auto it = entries.begin(); it != entries.end();) {
        Entry& e = it->second;
        const std::size_t waited = e.waiting.size();
        dropped += std::erase_if(e.waiting, gone) + std::erase_if(e.covered, gone);
        if (e.waiting.size() != waited && !e.waiting.empty()) {
          // The latest request still waiting names the run id to write.
          e.update.RunID = e.waiting.back().runID;
        }
        // One queued or running finds out itself (Run).
        if (e.waiting.empty() && !e.queued && !e.running) {
          it = entries.erase(it);
        } else {
          ++it;
        }
      }
      ++changes;
    }
    cv.notify_all();
    if (dropped > 0) {
      std::string names;
      for (std::int32_t p : partitions) names += (names.empty() ? "" : ",") + std::to_string(p);
      Log().Infof(
          "Partitions %s handed over: %d refresh requests of their events dropped; their next "
          "owner asks again",
          names, dropped);
    }
    return dropped;
  }

  void TimerLoop(std::stop_token st, const std::shared_ptr<Core>& self) {
    while (!st.stop_requested()) {
      std::uint64_t seen;
      {
        locking::MutexLock lk(mu);
        seen = changes;
      }
      std::optional<Clock::time_point> next;
      bool threw = false;
      try {
        next = Tick(self);
      } catch (const std::exception& ex) {
        threw = true;
        Log().Errorf("The refresh timer's pass failed, trying again: %s", ex.what());
      } catch (...) {
        threw = true;
        Log().Errorf("The refresh timer's pass failed, trying again");
      }
      locking::UniqueLock lk(mu);
      if (stopped) return;
      // Until the deadline, or a change since the pass began (a request may
      // bring a deadline forward, a finished refresh may leave one due).
      auto changed = [&]() AGG_REQUIRES(mu) { return changes != seen || stopped; };
      if (threw) {
        // Not a busy loop: the next pass waits a pause (or the stop).
        cv.wait_for(lk, st, deps.backoff.transientFirst,
                    [&]() AGG_REQUIRES(mu) { return stopped; });
      } else if (next) {
        cv.wait_until(lk, st, *next, changed);
      } else {
        cv.wait(lk, st, changed);
      }
    }
  }
};

RefreshScheduler::RefreshScheduler(Deps deps) : core_(std::make_shared<Core>(std::move(deps))) {
  if (core_->deps.timerThread) {
    timer_ = std::jthread([core = core_](std::stop_token st) { core->TimerLoop(st, core); });
  }
}

RefreshScheduler::~RefreshScheduler() { Stop(); }

void RefreshScheduler::Request(VolMetadataUpdate key, std::function<void()> done,
                               RefreshAsker from) {
  core_->Request(std::move(key), std::move(done), from);
}

std::size_t RefreshScheduler::HandOver(const std::vector<std::int32_t>& partitions) {
  return core_->HandOver(partitions);
}

std::optional<RefreshScheduler::Clock::time_point> RefreshScheduler::Tick() {
  return core_->Tick(core_);
}

void RefreshScheduler::Stop() {
  std::size_t dropped = 0;
  {
    locking::MutexLock lk(core_->mu);
    if (!core_->stopped) {
      core_->stopped = true;
      for (const auto& [key, e] : core_->entries) dropped += e.waiting.size() + e.covered.size();
      core_->entries.clear();
    }
  }
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  locking::UniqueLock lk(core_->mu);
  core_->cv.wait(lk, [&]() AGG_REQUIRES(core_->mu) { return core_->callingDone == 0; });
  if (dropped > 0) {
    Log().Infof("Refresh scheduler stopped with %d refresh requests pending", dropped);
  }
}

RefreshScheduler::Counts RefreshScheduler::Snapshot() const {
  locking::MutexLock lk(core_->mu);
  Counts c;
  for (const auto& [key, e] : core_->entries) {
    if (!e.waiting.empty()) ++c.waiting;
    if (e.queued || e.running) ++c.running;
  }
  return c;
}

std::function<bool(std::function<void()>)> PoolSubmitter(std::shared_ptr<pool::WorkerPool> pool) {
  return [pool = std::move(pool)](std::function<void()> fn) {
    // The pool logs a refusal itself.
    return !pool->AddTask(std::make_shared<CallbackTask>(std::move(fn), "{volume refresh}"));
  };
}

}  // namespace pipeline
