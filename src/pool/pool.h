// A fixed number of worker threads fed through an unbounded pending queue.
//
// Submitters never wait for a free worker: AddTask appends the task to the
// pending queue under the pool's lock and wakes an idle worker, if any. Idle
// workers take tasks from the head of the queue, so tasks start in submission
// order. A task that throws is logged and counted
// (thread_exceptions_total{thread="pool"}); its worker goes on. Stop is orderly: intake closes,
// running tasks finish, pending tasks are dropped with a DATALOSS error line.
//
// All public member functions are thread-safe, except that Do is called once,
// right after NewWorkerPool, and Stop/Abort must not be called from a task
// running on the pool itself (they wait for every worker to end).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "locking/mutex.h"
#include "pool/queue.h"
#include "pool/task.h"

namespace pool {

// Periods of the keep-alive lines; tests shorten them.
struct Timings {
  // The pending queue's line (counts of tasks in and out), written by an
  // idle worker.
  std::chrono::nanoseconds pendingKeepAlive = std::chrono::seconds(30);
  // Each worker's own line (tasks it has run).
  std::chrono::nanoseconds workerKeepAlive = std::chrono::seconds(60);
};

inline constexpr std::string_view kRefusedText =
    "WorkerPool shutting down/already shut down. No new tasks can be served.";

class WorkerPool {
 public:
  WorkerPool(std::int64_t numWorkers, Timings timings);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops the pool when it is still running.
  ~WorkerPool();

  // Starts the workers ("<name>#1" ... "<name>#N").
  void Do(std::string name);

  // Submits a task; nullptr error on acceptance. Never waits for a worker.
  errors::Err AddTask(std::shared_ptr<Task> task);

  // Orderly shutdown: refuses further submissions, lets running tasks
  // finish, drops pending ones, returns when every pool thread has ended.
  // A second call only logs the request.
  void Stop();

  // Quits at once: refuses further submissions, tells every worker to leave
  // (tasks already running still finish), drops what is pending and returns
  // when every pool thread has ended.
  void Abort();

  // Tasks accepted but not yet taken by a worker.
  std::int64_t GetPendingTaskCount() const;

  std::int64_t NumWorkers() const { return numWorkers_; }

  // At most `limit` tasks run at once (1 to NumWorkers(); clamped), the
  // other workers waiting; NumWorkers() until set. Lowering it lets the
  // tasks running finish; no new one starts until fewer than the new limit
  // run. For a pool whose tasks each hold one request to a server that
  // should have no more than so many of them at a time.
  void SetRunLimit(std::int64_t limit);
  std::int64_t RunLimit() const;
  // Tasks being run by a worker now.
  std::int64_t Running() const;
  const std::string& Name() const { return name_; }

 private:
  using Clock = std::chrono::steady_clock;

  // A periodic ticker: the next tick after a given moment, skipping ticks
  // that were missed while the owner was busy (at most one tick is ever
  // delivered late).
  class Ticker {
   public:
    explicit Ticker(std::chrono::nanoseconds period)
        : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)),
          next_(Clock::now() + period_) {}
    Clock::time_point Next() const { return next_; }
    // Whether a tick is due at `now`; consumes it.
    bool Due(Clock::time_point now) {
      if (now < next_) return false;
      const auto missed = (now - next_) / period_;
      next_ += period_ * (missed + 1);
      return true;
    }

   private:
    std::chrono::nanoseconds period_;
    Clock::time_point next_;
  };

  // What closing the intake took out of the pending queue.
  struct Closed {
    std::int64_t incoming;
    std::int64_t outgoing;
    std::int64_t lost;  // dropped tasks that are not replayable
  };

  enum : unsigned { kCreated = 1, kShutdownStarted = 2, kShutdownCompleted = 4 };

  bool shutdownStarted() const { return (state_.load() & kShutdownStarted) != 0; }
  bool shutdownCompleted() const { return (state_.load() & kShutdownCompleted) != 0; }
  void setShutdownStarted() { state_.fetch_or(kShutdownStarted); }
  void setShutdownCompleted() { state_.fetch_or(kShutdownCompleted); }

  void Work(std::string workerName);
  // Refuses every later submission and drops the pending tasks; with `kill`
  // also tells the workers to leave as soon as they are not running a task.
  Closed CloseIntake(bool kill);
  void ReportLoss(std::int64_t lost) const;
  void JoinAll();

  const std::int64_t numWorkers_;
  const Timings timings_;
  std::atomic<unsigned> state_{kCreated};
  std::string name_;  // set by Do before any pool thread starts

  // Held for the whole of a Stop or Abort: serialises them.
  locking::Mutex shutdownSequencer_;

  // Meeting point of submitters and workers.
  mutable locking::Mutex mu_;
  std::condition_variable workCv_;  // task pending, queue closed, kill
  // Accepted tasks no worker has taken yet, oldest at the head. Once the
  // intake is closed nothing more is accepted, and the tasks still here are
  // dropped and counted there and then.
  Queue<std::shared_ptr<Task>> pending_ AGG_GUARDED_BY(mu_);
  bool intakeClosed_ AGG_GUARDED_BY(mu_) = false;
  bool queueClosed_ AGG_GUARDED_BY(mu_) = false;   // idle workers leave
  bool kill_ AGG_GUARDED_BY(mu_) = false;          // workers leave
  int idleWorkers_ AGG_GUARDED_BY(mu_) = 0;        // waiting on workCv_
  std::int64_t runLimit_ AGG_GUARDED_BY(mu_);      // tasks run at once at most
  std::int64_t running_ AGG_GUARDED_BY(mu_) = 0;   // tasks being run
  std::int64_t incoming_ AGG_GUARDED_BY(mu_) = 0;  // tasks accepted
  std::int64_t outgoing_ AGG_GUARDED_BY(mu_) = 0;  // tasks taken by workers
  // The pending queue's keep-alive line, written by whichever idle worker
  // finds it due, and the counts it last reported.
  Ticker pendingTicker_ AGG_GUARDED_BY(mu_);
  std::int64_t keptIncoming_ AGG_GUARDED_BY(mu_) = 0;
  std::int64_t keptOutgoing_ AGG_GUARDED_BY(mu_) = 0;

  locking::Mutex threadsMu_;  // guards threads_ and started_
  std::vector<std::thread> threads_ AGG_GUARDED_BY(threadsMu_);
  bool started_ AGG_GUARDED_BY(threadsMu_) = false;
};

std::shared_ptr<WorkerPool> NewWorkerPool(std::int64_t numWorkers, Timings timings = {});

}  // namespace pool
