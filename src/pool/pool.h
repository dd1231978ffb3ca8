// A fixed number of worker threads fed through an unbounded pending queue.
//
// Submitters never wait for a free worker: one pending manager thread takes
// every submission at once and either offers it to the workers or parks it in
// its pending queue. Only one task is offered at a time, so tasks reach the
// workers in submission order. Stop is orderly: intake closes, running tasks
// finish, pending tasks are dropped with a DATALOSS error line.
//
// All public member functions are thread-safe, except that Do is called once,
// right after NewWorkerPool, and Stop/Abort must not be called from a task
// running on the pool itself (they wait for every worker to end).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "pool/queue.h"
#include "pool/task.h"

namespace pool {

// Periods of the keep-alive lines; tests shorten them.
struct Timings {
  std::chrono::nanoseconds pendingKeepAlive = std::chrono::seconds(30);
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

  // Starts the workers ("<name>#1" ... "<name>#N") and the pending manager.
  void Do(std::string name);

  // Submits a task; nullptr error on acceptance. Never waits for a worker.
  errors::Err AddTask(std::shared_ptr<Task> task);

  // Orderly shutdown: refuses further submissions, lets running tasks
  // finish, drops pending ones, returns when every pool thread has ended.
  // A second call only logs the request.
  void Stop();

  // Quits at once: refuses further submissions, tells the pending manager and
  // every worker to leave (tasks already running still finish), drops what
  // is pending and returns when every pool thread has ended.
  void Abort();

  // Tasks accepted but not yet taken by a worker (the offered one included).
  std::int64_t GetPendingTaskCount() const;

  std::int64_t NumWorkers() const { return numWorkers_; }
  const std::string& Name() const { return name_; }

 private:
  enum : unsigned { kCreated = 1, kShutdownStarted = 2, kShutdownCompleted = 4 };

  bool shutdownStarted() const { return (state_.load() & kShutdownStarted) != 0; }
  bool shutdownCompleted() const { return (state_.load() & kShutdownCompleted) != 0; }
  void setShutdownStarted() { state_.fetch_or(kShutdownStarted); }
  void setShutdownCompleted() { state_.fetch_or(kShutdownCompleted); }

  void PendingQManager();
  void Work(std::string workerName);
  void JoinAll();

  const std::int64_t numWorkers_;
  const Timings timings_;
  std::atomic<unsigned> state_{kCreated};
  std::string name_;  // set by Do before any pool thread starts

  // Held for the whole of a Stop or Abort: serialises them.
  std::mutex shutdownSequencer_;

  // Meeting point of submitters, the pending manager and the workers.
  mutable std::mutex mu_;
  std::condition_variable managerCv_;  // intake filled or closed, offer taken, kill
  std::condition_variable workersCv_;  // offer present, taskQ closed, kill
  // Accepted submissions the manager has not taken yet. Accepting is only
  // appending here, so a submitter never waits for the manager either; once
  // the intake is closed nothing more is accepted, and what it still holds
  // was accepted before and is handled (run or counted as lost) like the rest.
  std::deque<std::shared_ptr<Task>> intake_;  // guarded by mu_
  bool intakeClosed_ = false;                 // guarded by mu_
  bool managerWaiting_ = false;               // guarded by mu_
  int workersWaiting_ = 0;                    // guarded by mu_
  std::int64_t inHand_ = 0;  // taken from the intake, not yet placed; guarded by mu_
  // The task offered to the workers; a worker takes it and raises offerTaken_
  // for the manager, which then offers the next pending one.
  std::shared_ptr<Task> offered_;  // guarded by mu_
  bool offerTaken_ = false;        // guarded by mu_
  bool taskQClosed_ = false;       // guarded by mu_
  bool kill_ = false;              // guarded by mu_

  // Owned by the pending manager thread only.
  Queue<std::shared_ptr<Task>> inQ_;
  std::atomic<std::int64_t> pendingCount_{0};  // published by the manager
  std::atomic<std::int64_t> abandoned_{0};     // left unrun by a kill

  std::mutex threadsMu_;  // guards threads_
  std::vector<std::thread> threads_;
};

std::shared_ptr<WorkerPool> NewWorkerPool(std::int64_t numWorkers, Timings timings = {});

}  // namespace pool
