#include "pool/pool.h"

#include <cstdio>
#include <cstdlib>

#include "clog/clog.h"

namespace pool {
namespace {

// Empties a queue of dropped tasks and counts those whose loss is final:
// replayable ones (consumed again from an uncommitted position) are not lost.
std::int64_t CountLost(Queue<std::shared_ptr<Task>>& q) {
  std::int64_t lost = 0;
  while (auto t = q.DequeueTUnsafe()) {
    if (*t && !(*t)->Replayable()) ++lost;
  }
  return lost;
}

}  // namespace
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kManagerLabel = "PendingQManager:";

clog::LogFields Log(std::string_view operation) {
  return clog::LogFields{clog::mod::THREADPOOL, operation};
}

// A periodic ticker: the next tick after `now`, skipping ticks that were
// missed while the owner was busy (at most one tick is ever delivered late).
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period)
      : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)),
        next_(Clock::now() + period_) {}
  Clock::time_point Next() const { return next_; }
  // Whether a tick is due; consumes it.
  bool Due() {
    auto now = Clock::now();
    if (now < next_) return false;
    auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
    return true;
  }

 private:
  std::chrono::nanoseconds period_;
  Clock::time_point next_;
};

}  // namespace

WorkerPool::WorkerPool(std::int64_t numWorkers, Timings timings)
    : numWorkers_(numWorkers), timings_(timings) {}

WorkerPool::~WorkerPool() {
  bool running;
  {
    std::lock_guard lk(threadsMu_);
    running = !threads_.empty();
  }
  if (running && !shutdownCompleted()) Stop();
}

std::shared_ptr<WorkerPool> NewWorkerPool(std::int64_t numWorkers, Timings timings) {
  return std::make_shared<WorkerPool>(numWorkers, timings);
}

void WorkerPool::Do(std::string name) {
  inQ_.Init();
  name_ = std::move(name);
  if (shutdownStarted() || shutdownCompleted()) {
    // A misuse, not reachable from outside input.
    std::fputs("WorkerPool in Shutdown progress/complete mode. Cant start now\n", stderr);
    std::abort();
  }
  std::lock_guard lk(threadsMu_);
  if (!threads_.empty()) {
    std::fputs("WorkerPool already started\n", stderr);
    std::abort();
  }
  for (std::int64_t i = 1; i <= numWorkers_; ++i) {
    threads_.emplace_back(&WorkerPool::Work, this, clog::Sprintf("%s#%v", name_, i));
  }
  Log(clog::op::INIT).Debugf("Started all (%v) workers..\n", numWorkers_);
  threads_.emplace_back(&WorkerPool::PendingQManager, this);
  Log(clog::op::INIT).Infof("Started PendingQManager.. %s", name_);
}

errors::Err WorkerPool::AddTask(std::shared_ptr<Task> task) {
  auto refuse = [] {
    Log(clog::op::ENQUEUE).Error(kRefusedText);
    return errors::Plain(std::string(kRefusedText));
  };
  if (shutdownStarted() || shutdownCompleted()) return refuse();
  if (task == nullptr) return errors::Plain("no task given");
  Log(clog::op::INIT).Debugf("Got task %+v on pool %s:\n", TaskText{task.get()}, name_);

  std::unique_lock lk(mu_);
  if (intakeClosed_) {
    lk.unlock();
    return refuse();
  }
  intake_.push_back(std::move(task));
  const bool wake = managerWaiting_;
  lk.unlock();
  // Notified outside the lock, so the manager does not wake into a held mutex.
  if (wake) managerCv_.notify_one();
  return nullptr;
}

void WorkerPool::PendingQManager() {
  std::shared_ptr<Task> outgoing;
  std::int64_t incoming = 0;
  std::int64_t outgoingCount = 0;
  std::int64_t keptIn = 0;
  std::int64_t keptOut = 0;
  auto publish = [&] { pendingCount_.store(inQ_.Len() + (outgoing ? 1 : 0)); };

  Log(clog::op::INIT).Debugf("%s Running on pool %s :\n", kManagerLabel, name_);
  Ticker ticker(timings_.pendingKeepAlive);

  std::unique_lock lk(mu_);
  for (;;) {
    managerWaiting_ = true;
    managerCv_.wait_until(lk, ticker.Next(), [&] {
      return kill_ || offerTaken_ || intakeClosed_ || !intake_.empty();
    });
    managerWaiting_ = false;

    if (kill_) {
      offered_.reset();
      std::int64_t lost = outgoing && !outgoing->Replayable() ? 1 : 0;
      lost += CountLost(inQ_);
      for (const auto& t : intake_) lost += t && !t->Replayable() ? 1 : 0;
      abandoned_.store(lost);
      intake_.clear();
      lk.unlock();
      Log(clog::op::STOP)
          .Infof("%s Received kill request! Out!! on pool %s\n", kManagerLabel, name_);
      Log(clog::op::STOP)
          .Infof("%s Total jobs Incoming: %v on pool %s\n", kManagerLabel, incoming, name_);
      Log(clog::op::STOP)
          .Infof("%s Total jobs Outgoing: %v on pool %s\n", kManagerLabel, outgoingCount, name_);
      inQ_.Init();
      pendingCount_.store(0);
      return;
    }

    // Checked on every wake-up, so that steady traffic does not starve the
    // keep-alive line.
    if (ticker.Due() && (incoming != keptIn || outgoingCount != keptOut)) {
      const std::int64_t len = inQ_.Len();
      lk.unlock();
      Log(clog::op::KEEPALIVE)
          .Debugf(
              "%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending in "
              "q %d on pool %s",
              kManagerLabel, incoming, outgoingCount, len, name_);
      keptIn = incoming;
      keptOut = outgoingCount;
      lk.lock();
      continue;  // re-evaluate: the state may have changed while logging
    }

    if (offerTaken_) {
      // A worker took `outgoing`; offer the next pending task.
      offerTaken_ = false;
      const Task* handed = outgoing.get();
      ++outgoingCount;
      const std::int64_t pendingBefore = inQ_.Len();
      outgoing = inQ_.DequeueTUnsafe().value_or(nullptr);
      offered_ = outgoing;
      const bool wake = offered_ != nullptr && workersWaiting_ > 0;
      publish();
      lk.unlock();
      if (wake) workersCv_.notify_one();
      Log(clog::op::DEQUEUE)
          .Debugf(
              "%s Moved task out of pending to taskQ. task=%v Outgoing=%v and pending is %d of "
              "pool %s",
              kManagerLabel, handed, outgoingCount, pendingBefore, name_);
      if (outgoing) {
        Log(clog::op::DEQUEUE)
            .Debugf(
                "%s Schduling next task out of pending to taskQ. task=%v inq length=%d of pool %s",
                kManagerLabel, outgoing.get(), inQ_.Len(), name_);
      }
      lk.lock();
      continue;
    }

    if (intakeClosed_ && intake_.empty()) {
      // Nothing more is handed out: the offered task is withdrawn before a
      // worker can take it, and it is dropped with the pending ones.
      offered_.reset();
      const std::int64_t dropped = CountLost(inQ_);
      lk.unlock();
      Log(clog::op::STOP)
          .Infof("%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s",
                 kManagerLabel, incoming, outgoingCount, name_);
      if (dropped > 0) {
        Log(clog::op::STOP)
            .Errorf("DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
                    dropped, name_);
      }
      inQ_.Init();
      outgoing.reset();
      pendingCount_.store(0);
      lk.lock();
      taskQClosed_ = true;
      workersCv_.notify_all();
      return;
    }

    if (!intake_.empty()) {
      std::shared_ptr<Task> task = std::move(intake_.front());
      intake_.pop_front();
      inHand_ = 1;
      lk.unlock();
      Log(clog::op::ENQUEUE)
          .Debugf("%s Incoming task: %+v on pool %s\n", kManagerLabel, TaskText{task.get()}, name_);
      lk.lock();
      inHand_ = 0;
      if (outgoing) {
        inQ_.EnqueueTUnsafe(std::move(task));
        publish();
        const std::int64_t len = inQ_.Len();
        lk.unlock();
        Log(clog::op::ENQUEUE)
            .Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n", kManagerLabel,
                    len, incoming, name_);
      } else {
        outgoing = std::move(task);
        offered_ = outgoing;
        const bool wake = workersWaiting_ > 0;
        publish();
        const std::int64_t len = inQ_.Len();
        lk.unlock();
        if (wake) workersCv_.notify_one();
        Log(clog::op::ENQUEUE)
            .Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n",
                    kManagerLabel, len, incoming, name_);
      }
      ++incoming;
      lk.lock();
      continue;
    }
  }
}

void WorkerPool::Work(std::string workerName) {
  const std::string label = workerName + ":";
  std::int64_t processed = 0;
  std::int64_t kept = 0;

  Log(clog::op::EXECUTE).Debugf("Running: %s\n", workerName);
  Ticker ticker(timings_.workerKeepAlive);

  std::unique_lock lk(mu_);
  for (;;) {
    ++workersWaiting_;
    workersCv_.wait_until(lk, ticker.Next(),
                          [&] { return kill_ || offered_ != nullptr || taskQClosed_; });
    --workersWaiting_;
    if (kill_) {
      lk.unlock();
      Log(clog::op::STOP).Infof("%s Total jobs processed %v\n", label, processed);
      Log(clog::op::STOP).Infof("%s kill channel! Bailing out...\n", label);
      return;
    }
    if (ticker.Due() && processed != kept) {
      lk.unlock();
      Log(clog::op::KEEPALIVE).Debugf("%s Total jobs processed: %v\n", label, processed);
      kept = processed;
      lk.lock();
      continue;
    }
    if (offered_ != nullptr) {
      std::shared_ptr<Task> task = std::move(offered_);
      offerTaken_ = true;
      const bool wake = managerWaiting_;
      lk.unlock();
      if (wake) managerCv_.notify_one();
      Log(clog::op::EXECUTE)
          .Debugf("%s Received task:%v *task=%v\n", label, task.get(), TaskText{task.get()});
      const auto start = Clock::now();
      task->Execute();
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
      Log(clog::op::EXECUTE).Debugf("%s Elapsed time:%v\n", label, elapsed);
      ++processed;
      task.reset();
      lk.lock();
      continue;
    }
    if (taskQClosed_) {
      lk.unlock();
      Log(clog::op::STOP).Errorf("%s taskQ closed. Out!\n", label);
      Log(clog::op::STOP).Errorf("%s Total jobs processed %v\n", label, processed);
      return;
    }
  }
}

void WorkerPool::JoinAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void WorkerPool::Stop() {
  Log(clog::op::STOP).Info("Received stop request");
  std::lock_guard seq(shutdownSequencer_);
  if (shutdownCompleted()) return;
  {
    // Set under mu_ so that a submitter either sees the refusal before it
    // reaches the slot or finds the intake closed while it waits there.
    std::lock_guard lk(mu_);
    setShutdownStarted();
    intakeClosed_ = true;
  }
  managerCv_.notify_all();
  JoinAll();
  setShutdownCompleted();
  Log(clog::op::STOP).Debug("Everyone stopped!!");
}

void WorkerPool::Abort() {
  Log(clog::op::STOP).Info("Received abort request");
  std::lock_guard seq(shutdownSequencer_);
  if (shutdownCompleted()) return;
  {
    std::lock_guard lk(mu_);
    setShutdownStarted();
    intakeClosed_ = true;
    kill_ = true;
  }
  managerCv_.notify_all();
  workersCv_.notify_all();
  JoinAll();
  setShutdownCompleted();
  if (const std::int64_t dropped = abandoned_.load(); dropped > 0) {
    Log(clog::op::STOP)
        .Errorf("DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
                dropped, name_);
  }
  Log(clog::op::STOP).Debug("Everyone stopped!!");
}

std::int64_t WorkerPool::GetPendingTaskCount() const {
  std::lock_guard lk(mu_);
  return pendingCount_.load() + inHand_ + static_cast<std::int64_t>(intake_.size());
}

}  // namespace pool
