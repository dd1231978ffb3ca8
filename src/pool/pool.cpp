#include "pool/pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "logging/logging.h"
#include "metrics/thread_exceptions.h"

namespace pool {
namespace {

// Label of the pending queue's own lines (intake, hand-over to the workers,
// keep-alive, closing).
constexpr std::string_view kQueueLabel = "PendingQManager:";

logging::LogFields Log(std::string_view operation) {
  return logging::LogFields{logging::mod::THREADPOOL, operation};
}

// Tasks waiting behind the head of a queue of `len`: the head is the one the
// next free worker starts, the others wait for it to go.
std::int64_t Behind(std::int64_t len) { return len > 0 ? len - 1 : 0; }

// Runs a task; one that throws is logged and counted, and the worker goes
// on with the next (whatever the task left undone is its own business, as
// any other outcome of it).
void RunGuarded(Task& task, const std::string& label) {
  try {
    task.Execute();
    return;
  } catch (const std::exception& e) {
    metrics::ThreadExceptions("pool").Inc();
    Log(logging::op::EXECUTE).Errorf("%s Task %+v threw: %s", label, TaskText{&task}, e.what());
  } catch (...) {
    metrics::ThreadExceptions("pool").Inc();
    Log(logging::op::EXECUTE)
        .Errorf("%s Task %+v threw an exception that is not a std::exception", label,
                TaskText{&task});
  }
}

}  // namespace

WorkerPool::WorkerPool(std::int64_t numWorkers, Timings timings)
    : numWorkers_(numWorkers),
      timings_(timings),
      runLimit_(std::max<std::int64_t>(numWorkers, 1)),
      pendingTicker_(timings.pendingKeepAlive) {}

void WorkerPool::SetRunLimit(std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, std::max<std::int64_t>(numWorkers_, 1));
  bool raised;
  {
    locking::MutexLock lk(mu_);
    raised = limit > runLimit_;
    runLimit_ = limit;
  }
  // Workers waiting at the old limit may start pending tasks now.
  if (raised) workCv_.notify_all();
}

std::int64_t WorkerPool::RunLimit() const {
  locking::MutexLock lk(mu_);
  return runLimit_;
}

std::int64_t WorkerPool::Running() const {
  locking::MutexLock lk(mu_);
  return running_;
}

WorkerPool::~WorkerPool() {
  bool started;
  {
    locking::MutexLock lk(threadsMu_);
    started = started_;
  }
  if (started && !shutdownCompleted()) Stop();
}

std::shared_ptr<WorkerPool> NewWorkerPool(std::int64_t numWorkers, Timings timings) {
  return std::make_shared<WorkerPool>(numWorkers, timings);
}

void WorkerPool::Do(std::string name) {
  name_ = std::move(name);
  if (shutdownStarted() || shutdownCompleted()) {
    // A misuse, not reachable from outside input.
    std::fputs("WorkerPool in Shutdown progress/complete mode. Cant start now\n", stderr);
    std::abort();
  }
  locking::MutexLock lk(threadsMu_);
  if (started_) {
    std::fputs("WorkerPool already started\n", stderr);
    std::abort();
  }
  started_ = true;
  for (std::int64_t i = 1; i <= numWorkers_; ++i) {
    threads_.emplace_back(&WorkerPool::Work, this, logging::Sprintf("%s#%v", name_, i));
  }
  Log(logging::op::INIT).Debugf("Started all (%v) workers..\n", numWorkers_);
  Log(logging::op::INIT).Debugf("%s Running on pool %s :\n", kQueueLabel, name_);
  Log(logging::op::INIT).Infof("Started PendingQManager.. %s", name_);
}

errors::Err WorkerPool::AddTask(std::shared_ptr<Task> task) {
  auto refuse = [] {
    Log(logging::op::ENQUEUE).Error(kRefusedText);
    return errors::Plain(std::string(kRefusedText));
  };
  if (shutdownStarted() || shutdownCompleted()) return refuse();
  if (task == nullptr) return errors::Plain("no task given");
  Log(logging::op::INIT).Debugf("Got task %+v on pool %s:\n", TaskText{task.get()}, name_);

  locking::UniqueLock lk(mu_);
  if (intakeClosed_) {
    lk.unlock();
    return refuse();
  }
  // `task` keeps its own reference for the lines below: a worker may have
  // run and released the queued one by then.
  pending_.EnqueueTUnsafe(task);
  const std::int64_t incoming = incoming_++;
  const std::int64_t len = pending_.Len();
  // Only a task that finds the queue empty wakes a worker: one behind it is
  // left to the worker that takes the head (see Work).
  const bool wake = len == 1 && idleWorkers_ > 0;
  lk.unlock();
  // Notified outside the lock, so the worker does not wake into a held mutex.
  if (wake) workCv_.notify_one();

  Log(logging::op::ENQUEUE)
      .Debugf("%s Incoming task: %+v on pool %s\n", kQueueLabel, TaskText{task.get()}, name_);
  if (len == 1) {
    Log(logging::op::ENQUEUE)
        .Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n", kQueueLabel,
                Behind(len), incoming, name_);
  } else {
    Log(logging::op::ENQUEUE)
        .Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n", kQueueLabel,
                Behind(len), incoming, name_);
  }
  return nullptr;
}

void WorkerPool::Work(std::string workerName) {
  const std::string label = workerName + ":";
  std::int64_t processed = 0;
  std::int64_t kept = 0;

  Log(logging::op::EXECUTE).Debugf("Running: %s\n", workerName);
  Ticker ticker(timings_.workerKeepAlive);

  locking::UniqueLock lk(mu_);
  auto now = Clock::now();
  for (;;) {
    if (kill_) {
      lk.unlock();
      Log(logging::op::STOP).Infof("%s Total jobs processed %v\n", label, processed);
      Log(logging::op::STOP).Infof("%s kill channel! Bailing out...\n", label);
      return;
    }

    // The keep-alive lines are checked on every round, so that steady
    // traffic does not starve them.
    if (ticker.Due(now) && processed != kept) {
      kept = processed;
      lk.unlock();
      Log(logging::op::KEEPALIVE).Debugf("%s Total jobs processed: %v\n", label, processed);
      lk.lock();
      now = Clock::now();
      continue;  // re-evaluate: the state may have changed while logging
    }
    if (pendingTicker_.Due(now) && (incoming_ != keptIncoming_ || outgoing_ != keptOutgoing_)) {
      const std::int64_t in = keptIncoming_ = incoming_;
      const std::int64_t out = keptOutgoing_ = outgoing_;
      const std::int64_t behind = Behind(pending_.Len());
      lk.unlock();
      Log(logging::op::KEEPALIVE)
          .Debugf(
              "%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending in "
              "q %d on pool %s",
              kQueueLabel, in, out, behind, name_);
      lk.lock();
      now = Clock::now();
      continue;
    }

    // At the run limit a worker leaves the queue alone and sleeps below:
    // the next worker to finish a task takes the head.
    std::optional<std::shared_ptr<Task>> next;
    if (running_ < runLimit_) next = pending_.DequeueTUnsafe();
    if (next) {
      std::shared_ptr<Task> task = std::move(*next);
      const std::int64_t outgoing = ++outgoing_;
      const std::int64_t left = pending_.Len();
      ++running_;
      // Passes the wake-up on: tasks queued behind this one woke nobody.
      const bool wake = left > 0 && idleWorkers_ > 0 && running_ < runLimit_;
      lk.unlock();
      if (wake) workCv_.notify_one();
      Log(logging::op::DEQUEUE)
          .Debugf(
              "%s Moved task out of pending to taskQ. task=%v Outgoing=%v and pending is %d of "
              "pool %s",
              kQueueLabel, task.get(), outgoing, left, name_);
      Log(logging::op::EXECUTE)
          .Debugf("%s Received task:%v *task=%v\n", label, task.get(), TaskText{task.get()});
      const auto start = Clock::now();
      RunGuarded(*task, label);
      now = Clock::now();
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
      Log(logging::op::EXECUTE).Debugf("%s Elapsed time:%v\n", label, elapsed);
      ++processed;
      task.reset();
      lk.lock();
      --running_;
      continue;
    }

    if (queueClosed_) {
      lk.unlock();
      Log(logging::op::STOP).Errorf("%s taskQ closed. Out!\n", label);
      Log(logging::op::STOP).Errorf("%s Total jobs processed %v\n", label, processed);
      return;
    }

    // A worker sleeps only while the queue is empty or the run limit is
    // reached. The submission that
    // fills it again wakes one, and each worker that takes a task with more
    // behind it wakes the next: no task waits while a worker sleeps, and a
    // burst does not cost one wake-up call per task.
    ++idleWorkers_;
    workCv_.wait_until(lk.native(), std::min(ticker.Next(), pendingTicker_.Next()));
    --idleWorkers_;
    now = Clock::now();
  }
}

WorkerPool::Closed WorkerPool::CloseIntake(bool kill) {
  std::vector<std::shared_ptr<Task>> dropped;
  Closed closed{};
  {
    // Set under mu_ so that a submitter either sees the refusal before it
    // takes the lock or finds the intake closed once it holds it.
    locking::MutexLock lk(mu_);
    setShutdownStarted();
    intakeClosed_ = true;
    kill_ = kill_ || kill;
    dropped.reserve(static_cast<std::size_t>(pending_.Len()));
    while (auto t = pending_.DequeueTUnsafe()) dropped.push_back(std::move(*t));
    closed.incoming = incoming_;
    closed.outgoing = outgoing_;
  }
  // Replayable tasks come back by themselves (consumed again from an
  // uncommitted position): dropping them loses nothing.
  for (const auto& t : dropped) closed.lost += t->Replayable() ? 0 : 1;
  return closed;
}

void WorkerPool::ReportLoss(std::int64_t lost) const {
  if (lost > 0) {
    Log(logging::op::STOP)
        .Errorf("DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
                lost, name_);
  }
}

void WorkerPool::JoinAll() {
  std::vector<std::thread> threads;
  {
    locking::MutexLock lk(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void WorkerPool::Stop() {
  Log(logging::op::STOP).Info("Received stop request");
  locking::MutexLock seq(shutdownSequencer_);
  if (shutdownCompleted()) return;
  const Closed closed = CloseIntake(false);
  Log(logging::op::STOP)
      .Infof("%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s",
             kQueueLabel, closed.incoming, closed.outgoing, name_);
  ReportLoss(closed.lost);
  {
    // Only now, so that the workers' closing lines follow the queue's.
    locking::MutexLock lk(mu_);
    queueClosed_ = true;
  }
  workCv_.notify_all();
  JoinAll();
  setShutdownCompleted();
  Log(logging::op::STOP).Debug("Everyone stopped!!");
}

void WorkerPool::Abort() {
  Log(logging::op::STOP).Info("Received abort request");
  locking::MutexLock seq(shutdownSequencer_);
  if (shutdownCompleted()) return;
  const Closed closed = CloseIntake(true);
  workCv_.notify_all();
  Log(logging::op::STOP).Infof("%s Received kill request! Out!! on pool %s\n", kQueueLabel, name_);
  Log(logging::op::STOP)
      .Infof("%s Total jobs Incoming: %v on pool %s\n", kQueueLabel, closed.incoming, name_);
  Log(logging::op::STOP)
      .Infof("%s Total jobs Outgoing: %v on pool %s\n", kQueueLabel, closed.outgoing, name_);
  JoinAll();
  setShutdownCompleted();
  ReportLoss(closed.lost);
  Log(logging::op::STOP).Debug("Everyone stopped!!");
}

std::int64_t WorkerPool::GetPendingTaskCount() const {
  locking::MutexLock lk(mu_);
  return pending_.Len();
}

}  // namespace pool
