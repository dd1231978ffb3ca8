#include "pool/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "logging/logging.h"
#include "metrics/thread_exceptions.h"

namespace {

using testsupport::LogCapture;
using namespace std::chrono_literals;

// Holds tasks inside Execute until opened.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records the order in which tasks start.
class Recorder {
 public:
  void Started(const std::string& name) {
    std::lock_guard lk(mu_);
    order_.push_back(name);
    cv_.notify_all();
  }
  // Waits until n tasks have started (false after a generous safety deadline).
  bool WaitCount(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return order_.size() >= n; });
  }
  std::vector<std::string> Order() {
    std::lock_guard lk(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> order_;
};

class NamedTask final : public pool::Task {
 public:
  NamedTask(std::string name, Recorder* rec, Gate* gate = nullptr, bool replayable = false)
      : name_(std::move(name)), rec_(rec), gate_(gate), replayable_(replayable) {}
  void Execute() override {
    rec_->Started(name_);
    if (gate_ != nullptr) gate_->Wait();
  }
  std::string String() const override { return "{name: " + name_ + "}"; }
  bool Replayable() const override { return replayable_; }

 private:
  std::string name_;
  Recorder* rec_;
  Gate* gate_;
  bool replayable_;
};

std::shared_ptr<pool::Task> Named(std::string name, Recorder& rec, Gate* gate = nullptr,
                                  bool replayable = false) {
  return std::make_shared<NamedTask>(std::move(name), &rec, gate, replayable);
}

std::string Esc(const std::string& s) { return std::regex_replace(s, std::regex("\n"), "\\n"); }

class PoolTest : public ::testing::Test {
 protected:
  LogCapture log_;
  Recorder rec_;
  Gate gate_;
};

TEST_F(PoolTest, BusyWorkerReceivesPendingTasksInSubmissionOrder) {
  auto p = pool::NewWorkerPool(1);
  p->Do("P");
  ASSERT_EQ(p->AddTask(Named("blocker", rec_, &gate_)), nullptr);
  ASSERT_TRUE(rec_.WaitCount(1));
  for (const char* n : {"A", "B", "C"}) ASSERT_EQ(p->AddTask(Named(n, rec_)), nullptr);

  // A is next in line at once, B and C wait behind it.
  EXPECT_TRUE(log_.WaitFor("Immediately processing the task\\. len=0 Incoming=1 of pool P"));
  EXPECT_TRUE(log_.WaitFor("Queued the task in pending\\. len=1 Incoming=2 of pool P"));
  EXPECT_TRUE(log_.WaitFor("Queued the task in pending\\. len=2 Incoming=3 of pool P"));
  EXPECT_EQ(log_.Matching("Immediately processing|Queued the task").size(), 4u);
  EXPECT_EQ(p->GetPendingTaskCount(), 3);

  gate_.Open();
  ASSERT_TRUE(rec_.WaitCount(4));
  EXPECT_EQ(rec_.Order(), (std::vector<std::string>{"blocker", "A", "B", "C"}));
  p->Stop();
  EXPECT_TRUE(log_.Matching("DATALOSS").empty());
}

// A task that throws ends neither its worker nor the process: the exception
// is logged with the task and counted, and the same worker runs what comes
// next.
TEST_F(PoolTest, ATaskThatThrowsIsLoggedAndTheWorkerGoesOn) {
  class Thrower final : public pool::Task {
   public:
    explicit Thrower(bool nonStd) : nonStd_(nonStd) {}
    void Execute() override {
      if (nonStd_) throw 7;
      throw std::runtime_error("disk on fire");
    }
    std::string String() const override { return "{thrower}"; }

   private:
    bool nonStd_;
  };
  const std::uint64_t before = metrics::ThreadExceptions("pool").Value();
  auto p = pool::NewWorkerPool(1);
  p->Do("P");
  ASSERT_EQ(p->AddTask(std::make_shared<Thrower>(false)), nullptr);
  ASSERT_EQ(p->AddTask(std::make_shared<Thrower>(true)), nullptr);
  ASSERT_EQ(p->AddTask(Named("after", rec_)), nullptr);
  ASSERT_TRUE(rec_.WaitCount(1));
  EXPECT_EQ(rec_.Order(), std::vector<std::string>{"after"});
  p->Stop();
  EXPECT_EQ(log_.Matching("P#1: Task \\{thrower\\} threw: disk on fire").size(), 1u) << log_.Text();
  EXPECT_EQ(log_.Matching("P#1: Task \\{thrower\\} threw an exception that is not").size(), 1u)
      << log_.Text();
  EXPECT_EQ(metrics::ThreadExceptions("pool").Value(), before + 2);
}

TEST_F(PoolTest, SubmissionNeverWaitsForBusyWorkers) {
  auto p = pool::NewWorkerPool(2);
  p->Do("P");
  ASSERT_EQ(p->AddTask(Named("b1", rec_, &gate_)), nullptr);
  ASSERT_EQ(p->AddTask(Named("b2", rec_, &gate_)), nullptr);
  ASSERT_TRUE(rec_.WaitCount(2));

  constexpr int kTasks = 200;
  auto submitted = std::async(std::launch::async, [&] {
    int accepted = 0;
    for (int i = 0; i < kTasks; ++i)
      accepted += p->AddTask(Named(std::to_string(i), rec_)) == nullptr;
    return accepted;
  });
  // Both workers stay blocked while the submissions go in.
  ASSERT_EQ(submitted.wait_for(20s), std::future_status::ready) << "AddTask waited for a worker";
  EXPECT_EQ(submitted.get(), kTasks);
  EXPECT_TRUE(LogCapture::Eventually([&] { return p->GetPendingTaskCount() == kTasks; }))
      << p->GetPendingTaskCount();

  gate_.Open();
  ASSERT_TRUE(rec_.WaitCount(2 + kTasks));
  p->Stop();
  EXPECT_EQ(p->GetPendingTaskCount(), 0);
}

// A burst submitted to idle workers occupies all of them: each task holds
// its worker until the round's gate opens, so a worker left asleep while
// tasks wait would stall the round.
TEST_F(PoolTest, BurstReachesEveryIdleWorker) {
  constexpr int kWorkers = 3;
  constexpr int kRounds = 30;
  logging::ClogInit({.OutputFile = nullptr, .Level = "info"});  // back-to-back submissions
  auto p = pool::NewWorkerPool(kWorkers);
  p->Do("P");
  std::vector<std::unique_ptr<Gate>> gates;
  for (int r = 0; r < kRounds; ++r) {
    gates.push_back(std::make_unique<Gate>());
    for (int i = 0; i < kWorkers; ++i) {
      ASSERT_EQ(p->AddTask(Named(std::to_string(r), rec_, gates.back().get())), nullptr);
    }
    const bool allStarted = rec_.WaitCount(static_cast<std::size_t>(kWorkers * (r + 1)));
    EXPECT_EQ(p->GetPendingTaskCount(), 0);
    gates.back()->Open();
    ASSERT_TRUE(allStarted) << "round " << r;
    // Gives the workers time to go back to sleep, which is where a missing
    // wake-up would leave them; correct code passes whatever the timing.
    std::this_thread::sleep_for(2ms);
  }
  p->Stop();
}

TEST_F(PoolTest, StopWithoutWorkersDropsAndCountsEverySubmission) {
  auto p = pool::NewWorkerPool(0);
  p->Do("P");
  for (const char* n : {"A", "B", "C"}) ASSERT_EQ(p->AddTask(Named(n, rec_)), nullptr);
  p->Stop();

  EXPECT_TRUE(rec_.Order().empty());
  EXPECT_EQ(log_.Matching("^PendingQManager:: Input channel got closed, exiting\\. In tasks: 3, "
                          "Out tasks: 0 on pool P$")
                .size(),
            1u);
  // None of them ran: all three are lost.
  bool found = false;
  for (auto& l : log_.Lines()) {
    if (l.msg == "DATALOSS: 3 tasks pending in the in-memory queue of P. But, shutting down..") {
      EXPECT_EQ(l.level, "error");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(PoolTest, IdlePoolStopsInOrderWithNamedWorkers) {
  auto p = pool::NewWorkerPool(3);
  p->Do("Aggregator Brokers");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(log_.WaitFor("^Running: Aggregator Brokers#" + std::to_string(i) + "\\\\n$"));
  }
  p->Stop();

  auto lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().msg, "Everyone stopped!!");
  EXPECT_EQ(lines.back().level, "debug");
  EXPECT_EQ(log_.Matching("^Started all \\(3\\) workers\\.\\.\\\\n$").size(), 1u);
  EXPECT_EQ(log_.Matching("^Started PendingQManager\\.\\. Aggregator Brokers$").size(), 1u);
  EXPECT_TRUE(log_.Matching("#4").empty());

  std::size_t closedAt = 0, firstWorkerLine = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].msg.starts_with("PendingQManager:: Input channel got closed")) closedAt = i;
    if (lines[i].msg.find("taskQ closed") != std::string::npos) {
      firstWorkerLine = std::min(firstWorkerLine, i);
    }
  }
  EXPECT_LT(closedAt, firstWorkerLine);
  for (int i = 1; i <= 3; ++i) {
    const std::string label = "Aggregator Brokers#" + std::to_string(i) + ":";
    int seen = 0;
    for (auto& l : lines) {
      if (l.msg == label + " taskQ closed. Out!\\n" ||
          l.msg == label + " Total jobs processed 0\\n") {
        EXPECT_EQ(l.level, "error");
        ++seen;
      }
    }
    EXPECT_EQ(seen, 2) << label;
  }
}

TEST_F(PoolTest, OneTaskIsTracedWithItsTextAndAddress) {
  auto p = pool::NewWorkerPool(1);
  p->Do("P");
  ASSERT_EQ(p->AddTask(Named("a", rec_)), nullptr);
  ASSERT_TRUE(log_.WaitFor("Elapsed time"));
  p->Stop();

  const std::vector<std::string> exact = {
      "Got task {name: a} on pool P:\n",
      "PendingQManager: Running on pool P :\n",
      "PendingQManager: Incoming task: {name: a} on pool P\n",
      "PendingQManager: Immediately processing the task. len=0 Incoming=0 of pool P\n",
      "PendingQManager:: Input channel got closed, exiting. In tasks: 1, Out tasks: 1 on pool P",
      "P#1: Total jobs processed 1\n",
  };
  for (const auto& e : exact) {
    int n = 0;
    for (auto& l : log_.Lines()) n += l.msg == Esc(e);
    EXPECT_EQ(n, 1) << e;
  }

  auto moved = log_.Matching(
      "^PendingQManager: Moved task out of pending to taskQ\\. task=(0x[0-9a-f]+) Outgoing=1 and "
      "pending is 0 of pool P$");
  auto received = log_.Matching("^P#1: Received task:(0x[0-9a-f]+) \\*task=\\{name: a\\}\\\\n$");
  ASSERT_EQ(moved.size(), 1u);
  ASSERT_EQ(received.size(), 1u);
  std::smatch m1, m2;
  std::regex addr("0x[0-9a-f]+");
  ASSERT_TRUE(std::regex_search(moved[0], m1, addr));
  ASSERT_TRUE(std::regex_search(received[0], m2, addr));
  EXPECT_EQ(m1.str(), m2.str());
  EXPECT_EQ(log_.Matching("^P#1: Elapsed time:[0-9.]+(ns|µs|ms|s)\\\\n$").size(), 1u);
}

TEST_F(PoolTest, SecondStopOnlyLogsTheRequest) {
  auto p = pool::NewWorkerPool(2);
  p->Do("P");
  p->Stop();
  auto before = log_.Lines().size();
  p->Stop();
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back().msg, "Received stop request");
  EXPECT_EQ(lines.back().level, "info");
}

struct Shutdown {
  const char* name;
  void (pool::WorkerPool::*fn)();
};

class RefusalAfterShutdown : public PoolTest, public ::testing::WithParamInterface<Shutdown> {};

TEST_P(RefusalAfterShutdown, RefusesAndRunsNothing) {
  auto p = pool::NewWorkerPool(2);
  p->Do("P");
  (p.get()->*GetParam().fn)();
  auto err = p->AddTask(Named("late", rec_));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "WorkerPool shutting down/already shut down. No new tasks can be served.");
  auto refused = log_.Lines().back();
  EXPECT_EQ(refused.level, "error");
  EXPECT_EQ(refused.msg, err->Error());
  EXPECT_TRUE(rec_.Order().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalAfterShutdown,
                         ::testing::Values(Shutdown{"Stop", &pool::WorkerPool::Stop},
                                           Shutdown{"Abort", &pool::WorkerPool::Abort}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoolTest, KeepAliveLinesOnlyAfterACountChanges) {
  pool::Timings fast{2ms, 2ms};
  auto p = pool::NewWorkerPool(1, fast);
  p->Do("P");
  // Many ticks without traffic: nothing to report.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(log_.Matching("Waiting for work|Total jobs processed:").empty());

  // Each change is reported once its counts settle; then the lines stop.
  for (int n = 1; n <= 2; ++n) {
    ASSERT_EQ(p->AddTask(Named(std::to_string(n), rec_)), nullptr);
    const std::string settled = "inTaskCnt: " + std::to_string(n) +
                                ", outTaskCnt: " + std::to_string(n) +
                                ", pending in q 0 on pool P$";
    ASSERT_TRUE(log_.WaitFor(settled));
    ASSERT_TRUE(log_.WaitFor("^P#1: Total jobs processed: " + std::to_string(n) + "\\\\n$"));
    const auto manager = log_.Matching("Waiting for work").size();
    const auto worker = log_.Matching("Total jobs processed:").size();
    std::this_thread::sleep_for(60ms);  // many more ticks, no change
    EXPECT_EQ(log_.Matching("Waiting for work").size(), manager);
    EXPECT_EQ(log_.Matching("Total jobs processed:").size(), worker);
    EXPECT_EQ(log_.Matching(settled).size(), 1u);
  }
  p->Stop();
}

TEST_F(PoolTest, AbortReachesWorkersAndDropsPending) {
  auto p = pool::NewWorkerPool(1);
  p->Do("P");
  ASSERT_EQ(p->AddTask(Named("blocker", rec_, &gate_)), nullptr);
  ASSERT_TRUE(rec_.WaitCount(1));
  for (const char* n : {"A", "B", "C"}) ASSERT_EQ(p->AddTask(Named(n, rec_)), nullptr);
  ASSERT_TRUE(log_.WaitFor("Queued the task in pending\\. len=2 Incoming=3 of pool P"));

  std::thread aborter([&] { p->Abort(); });
  ASSERT_TRUE(log_.WaitFor("^PendingQManager: Received kill request! Out!! on pool P\\\\n$"));
  gate_.Open();  // the running task still finishes
  aborter.join();

  EXPECT_EQ(rec_.Order(), std::vector<std::string>{"blocker"});
  EXPECT_EQ(log_.Matching("^PendingQManager: Total jobs Incoming: 4 on pool P\\\\n$").size(), 1u);
  EXPECT_EQ(log_.Matching("^PendingQManager: Total jobs Outgoing: 1 on pool P\\\\n$").size(), 1u);
  EXPECT_EQ(log_.Matching("^P#1: Total jobs processed 1\\\\n$").size(), 1u);
  EXPECT_EQ(log_.Matching("^P#1: kill channel! Bailing out\\.\\.\\.\\\\n$").size(), 1u);
  EXPECT_EQ(log_.Matching("^DATALOSS: 3 tasks pending").size(), 1u);
  EXPECT_EQ(p->GetPendingTaskCount(), 0);
  EXPECT_NE(p->AddTask(Named("late", rec_)), nullptr);

  auto before = log_.Lines().size();
  p->Stop();
  EXPECT_EQ(log_.Lines().size(), before + 1);
}

// Submitters racing with Stop: every submission is either refused or
// accounted for (run, or dropped at shutdown) -- none is lost in between.
TEST_F(PoolTest, SubmissionsRacingWithStopAreAllAccountedFor) {
  logging::ClogInit({.OutputFile = nullptr, .Level = "info"});  // keep the log small
  auto p = pool::NewWorkerPool(3);
  p->Do("P");
  std::atomic<int> executed{0};
  struct Counting final : pool::Task {
    std::atomic<int>* n;
    explicit Counting(std::atomic<int>* c) : n(c) {}
    void Execute() override { n->fetch_add(1); }
  };

  std::atomic<int> accepted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 6; ++t) {
    submitters.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 1'000'000; ++i) {
        if (p->AddTask(std::make_shared<Counting>(&executed)) != nullptr) return;
        accepted.fetch_add(1);
      }
    });
  }
  go.store(true);
  while (accepted.load() < 500) std::this_thread::yield();
  p->Stop();
  for (auto& t : submitters) t.join();

  auto closed = log_.Matching("Input channel got closed, exiting\\. In tasks: ([0-9]+),");
  ASSERT_EQ(closed.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(closed[0], m, std::regex("In tasks: ([0-9]+)")));
  const int in = std::stoi(m[1]);
  EXPECT_EQ(in, accepted.load());

  int dropped = 0;
  auto loss = log_.Matching("^DATALOSS: ([0-9]+) tasks");
  if (!loss.empty()) {
    ASSERT_TRUE(std::regex_search(loss[0], m, std::regex("([0-9]+)")));
    dropped = std::stoi(m[1]);
  }
  EXPECT_EQ(accepted.load() - executed.load() - dropped, 0);
}

// Tasks dropped unrun at shutdown count as lost unless they are replayable;
// the running one finishes and nothing dropped ever runs.
struct LossCase {
  const char* name;
  std::int64_t workers;          // 1: a blocked task holds the worker
  std::vector<bool> replayable;  // the pending tasks
  const char* shutdown;          // Stop, Abort, or Destroy (the last reference goes)
  int lost;                      // 0: no DATALOSS line
};

class LossAtShutdown : public PoolTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LossAtShutdown, CountsOnlyTasksThatDoNotComeBack) {
  const LossCase& c = GetParam();
  const std::string how = c.shutdown;
  auto p = pool::NewWorkerPool(c.workers);
  p->Do("P");
  std::vector<std::string> ran;
  if (c.workers > 0) {
    ASSERT_EQ(p->AddTask(Named("blocker", rec_, &gate_)), nullptr);
    ASSERT_TRUE(rec_.WaitCount(1));
    ran.push_back("blocker");
  }
  for (std::size_t i = 0; i < c.replayable.size(); ++i) {
    ASSERT_EQ(p->AddTask(Named(std::to_string(i), rec_, nullptr, c.replayable[i])), nullptr);
  }
  EXPECT_EQ(p->GetPendingTaskCount(), static_cast<std::int64_t>(c.replayable.size()));

  std::thread shutdown([&] {
    if (how == "Stop") p->Stop();
    if (how == "Abort") p->Abort();
    if (how == "Destroy") p.reset();
  });
  // The pending tasks are dropped before the running one is let go.
  ASSERT_TRUE(log_.WaitFor(how == "Abort" ? "Received kill request" : "Input channel got closed"));
  gate_.Open();
  shutdown.join();

  EXPECT_EQ(rec_.Order(), ran);
  const auto loss = log_.Matching("^DATALOSS: ");
  if (c.lost == 0) {
    EXPECT_TRUE(loss.empty()) << loss.front();
  } else {
    ASSERT_EQ(loss.size(), 1u);
    EXPECT_EQ(loss[0], "DATALOSS: " + std::to_string(c.lost) +
                           " tasks pending in the in-memory queue of P. But, shutting down..");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LossAtShutdown,
    ::testing::Values(LossCase{"StopMixed", 1, {false, true, false}, "Stop", 2},
                      LossCase{"StopAllReplayable", 1, {true, true}, "Stop", 0},
                      LossCase{"StopNothingPending", 1, {}, "Stop", 0},
                      LossCase{"AbortMixed", 1, {true, false, false, true}, "Abort", 2},
                      LossCase{"AbortAllReplayable", 1, {true}, "Abort", 0},
                      LossCase{"DestroyBusy", 1, {false, false}, "Destroy", 2},
                      LossCase{"DestroyWithoutWorkers", 0, {false, true, false}, "Destroy", 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The run limit: at most so many tasks run at once whatever the worker
// count, raising it starts waiting tasks at once, lowering it lets the
// running ones finish and starts no more than the new limit.
TEST_F(PoolTest, RunLimitBoundsTheTasksRunningAtOnce) {
  constexpr int kTasks = 8;
  auto p = pool::NewWorkerPool(6);
  p->Do("P");
  EXPECT_EQ(p->RunLimit(), 6);
  p->SetRunLimit(2);
  std::vector<std::unique_ptr<Gate>> gates;
  for (int i = 0; i < kTasks; ++i) {
    gates.push_back(std::make_unique<Gate>());
    ASSERT_EQ(p->AddTask(Named(std::to_string(i), rec_, gates.back().get())), nullptr);
  }
  // Tasks that start in the order submitted, each held by its gate.
  auto settle = [&](std::size_t started) {
    ASSERT_TRUE(rec_.WaitCount(started));
    // Time for a task beyond the limit to start, were the limit not kept;
    // correct code passes whatever the timing.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rec_.Order().size(), started);
  };
  settle(2);
  EXPECT_EQ(p->Running(), 2);

  p->SetRunLimit(4);
  settle(4);
  EXPECT_EQ(p->Running(), 4);

  // Lowered below what runs: the running four finish, one more starts.
  p->SetRunLimit(1);
  for (int i = 0; i < 4; ++i) gates[i]->Open();
  settle(5);
  EXPECT_EQ(p->Running(), 1);

  // Limits outside 1..workers are clamped.
  p->SetRunLimit(0);
  EXPECT_EQ(p->RunLimit(), 1);
  p->SetRunLimit(100);
  EXPECT_EQ(p->RunLimit(), 6);
  settle(kTasks);
  for (auto& g : gates) g->Open();
  p->Stop();
  EXPECT_EQ(p->Running(), 0);
  // Every task ran once (workers taken off the queue together may record
  // their starts in either order).
  auto order = rec_.Order();
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}
