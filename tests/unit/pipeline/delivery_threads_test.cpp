// The delivery engine under real threads: a worker pool of several threads,
// retries firing on their own thread, recovery wakes and hand-overs arriving
// while attempts run. Run under ThreadSanitizer in CI (label "concurrency"),
// where an unsynchronised touch of an event's state fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "pipeline/delivery.h"
#include "pipeline/scratch_pool.h"

namespace {

using namespace std::chrono_literals;
using pipeline::Attempt;
using pipeline::Delivery;
using pipeline::Event;

// A pool of real worker threads taking tasks in order.
class Workers {
 public:
  explicit Workers(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this](std::stop_token st) { Loop(st); });
    }
  }
  ~Workers() { Stop(); }
  bool Submit(std::shared_ptr<pool::Task> t) {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return false;
      queue_.push_back(std::move(t));
    }
    cv_.notify_one();
    return true;
  }
  // Waits until no task is queued or running: every attempt handed to the
  // pool has returned. False if that did not happen within `limit`.
  bool WaitIdle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, limit, [&] { return queue_.empty() && running_ == 0; });
  }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    for (auto& t : threads_) t.request_stop();
    cv_.notify_all();
    threads_.clear();
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto t = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lk.unlock();
      t->Execute();
      t.reset();
      lk.lock();
      if (--running_ == 0 && queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any idle_;
  std::deque<std::shared_ptr<pool::Task>> queue_;  // guarded by mu_
  int running_ = 0;                                // tasks executing; guarded by mu_
  bool stopped_ = false;                           // guarded by mu_
  std::vector<std::jthread> threads_;
};

// What the attempts of each event saw: checked after the storm.
struct Witness {
  std::mutex mu;
  std::map<std::int64_t, int> running;   // attempts under way, per offset
  std::map<std::int64_t, int> attempts;  // attempts begun, per offset
  std::vector<std::string> violations;

  void Begin(const Event& ev) {
    std::lock_guard lk(mu);
    if (ev.data.empty()) {
      violations.push_back("offset " + std::to_string(ev.offset) +
                           " attempted after its payload was let go");
    }
    if (++running[ev.offset] > 1) {
      violations.push_back("two attempts at once of offset " + std::to_string(ev.offset));
    }
    if (ev.attempts != attempts[ev.offset]) {
      violations.push_back("offset " + std::to_string(ev.offset) + " counts " +
                           std::to_string(ev.attempts) + " attempts made, not " +
                           std::to_string(attempts[ev.offset]));
    }
    ++attempts[ev.offset];
  }
  void End(const Event& ev) {
    std::lock_guard lk(mu);
    --running[ev.offset];
  }
};

// Regression: a recovery wake could start an event again while the attempt
// that had just failed was still scheduling its retry, so that two threads
// touched the event's attempt count and state at once.
TEST(DeliveryThreads, RecoveryWakesNeverRunAnEventTwiceAtOnce) {
  testsupport::LogCapture log;
  // Many short storms: the race needs the woken event to reach a free
  // worker at once, which a long queue of other events prevents.
  constexpr int kRounds = 200;
  constexpr int kEvents = 24;
  Workers workers(4);
  Witness witness;
  std::atomic<std::int64_t> clock{0};
  for (int round = 0; round < kRounds; ++round) {
    std::mutex markMu;
    std::condition_variable marked;
    std::int64_t last = -1;
    const std::int64_t base = std::int64_t{round} * kEvents;

    Delivery::Deps d;
    d.submit = [&](std::shared_ptr<pool::Task> t) { return workers.Submit(std::move(t)); };
    d.attempt = [&](Event& ev) {
      witness.Begin(ev);
      // Every event fails a few times, then is written: each success after
      // a failure wakes the retries of its kind.
      const bool fail = ev.attempts < static_cast<int>(ev.offset % 3);
      ev.state = std::make_shared<int>(ev.attempts);
      witness.End(ev);
      return fail ? Attempt::Retry("503") : Attempt::Done();
    };
    d.backoff.base = 1ms;
    d.backoff.cap = 2ms;
    // Ten seconds pass at every reading: every recovery may wake the others.
    d.now = [&] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(clock.fetch_add(10)));
    };
    auto delivery = std::make_shared<Delivery>(std::move(d));
    auto gen = delivery->Open([&](std::int32_t, std::int64_t next) {
      std::lock_guard lk(markMu);
      last = next;
      marked.notify_all();
    });
    for (std::int64_t i = 0; i < kEvents; ++i) {
      const std::string payload = R"({"volumeID":"v)" + std::to_string(i) + R"("})";
      ASSERT_EQ(delivery->Submit(gen, "volumeSummary", payload, 0, base + i), nullptr);
    }
    {
      std::unique_lock lk(markMu);
      // A safety net against a hang, not a statement about speed.
      marked.wait_for(lk, 120s, [&] { return last == base + kEvents; });
      ASSERT_EQ(last, base + kEvents) << "every event is written in the end";
    }
    delivery->Stop();
  }
  workers.Stop();
  std::lock_guard lk(witness.mu);
  EXPECT_EQ(witness.violations, std::vector<std::string>{});
}

// Hand-overs racing attempts, retries and recovery wakes: an event dropped
// by a hand-over is never executing again at that moment, nothing of a
// partition is marked once its hand-over reported, every hand-over reports
// once, and what is left is let go.
TEST(DeliveryThreads, HandOversRacingAttemptsMarkNothingAfterTheyEnd) {
  testsupport::LogCapture log;
  constexpr int kRounds = 100;
  constexpr int kEvents = 16;
  Workers workers(4);
  Witness witness;
  std::atomic<std::int64_t> clock{0};
  std::mutex mu;
  std::vector<std::string> violations;
  for (int round = 0; round < kRounds; ++round) {
    std::condition_variable reported;
    int reports = 0;              // guarded by mu
    bool ended = false;           // partition 0 handed over; guarded by mu
    std::int64_t lastOther = -1;  // partition 1's last mark; guarded by mu
    const std::int64_t base = std::int64_t{round} * kEvents;

    Delivery::Deps d;
    d.submit = [&](std::shared_ptr<pool::Task> t) { return workers.Submit(std::move(t)); };
    d.attempt = [&](Event& ev) {
      witness.Begin(ev);
      const bool fail = ev.attempts < static_cast<int>(ev.offset % 3);
      witness.End(ev);
      return fail ? Attempt::Retry("503") : Attempt::Done();
    };
    d.backoff.base = 1ms;
    d.backoff.cap = 2ms;
    d.now = [&] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(clock.fetch_add(10)));
    };
    auto delivery = std::make_shared<Delivery>(std::move(d));
    auto gen = delivery->Open([&](std::int32_t partition, std::int64_t next) {
      std::lock_guard lk(mu);
      if (partition == 0 && ended) {
        violations.push_back("partition 0 marked " + std::to_string(next) + " after its hand-over");
      }
      if (partition == 1) lastOther = next;
      reported.notify_all();
    });
    for (std::int64_t i = 0; i < kEvents; ++i) {
      const std::string payload = R"({"volumeID":"v)" + std::to_string(i % 5) + R"("})";
      ASSERT_EQ(delivery->Submit(gen, "volumeSummary", payload, static_cast<std::int32_t>(i % 2),
                                 base + i),
                nullptr);
    }
    std::this_thread::yield();
    delivery->BeginHandOver(gen, {0}, std::chrono::milliseconds(round % 3),
                            [&](std::vector<Delivery::PartitionClose>) {
                              std::lock_guard lk(mu);
                              ended = true;
                              ++reports;
                              reported.notify_all();
                            });
    {
      std::unique_lock lk(mu);
      // A safety net against a hang, not a statement about speed.
      reported.wait_for(lk, 120s, [&] { return reports > 0 && lastOther == base + kEvents; });
      ASSERT_EQ(reports, 1) << "round " << round;
      ASSERT_EQ(lastOther, base + kEvents) << "the other partition is written in the end";
    }
    delivery->Stop();
    // An attempt under way when its tenure ended is told to give up and lets
    // go of its event when it returns, which may be after the hand-over
    // reported and after Stop: once every attempt has returned, nothing may
    // be held any more.
    // A safety net against a hang, not a statement about speed.
    ASSERT_TRUE(workers.WaitIdle(120s)) << "round " << round;
    EXPECT_EQ(delivery->HeldEvents(), 0u) << "round " << round;
  }
  workers.Stop();
  std::lock_guard lk(mu);
  EXPECT_EQ(violations, std::vector<std::string>{});
  std::lock_guard wlk(witness.mu);
  EXPECT_EQ(witness.violations, std::vector<std::string>{});
}

}  // namespace

// ---- scratch objects borrowed by many threads ----------------------------------

namespace {

// Many threads borrowing at once keep no more idle objects than the pool's
// bound once they are done, and an object grown too large is not kept.
TEST(ScratchPool, ManyBorrowersLeaveAtMostTheBoundAndNothingTooLarge) {
  pipeline::ScratchPool<std::string> pool(
      3, [](const std::string& s) { return s.capacity() <= 1024; });
  constexpr int kThreads = 16;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto s = pool.Take();
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        s->assign((t + i) % 50 == 0 ? 4096 : 16, 'x');  // now and then one grows too large
        --inside;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(pool.Idle(), 3u);
  // What is kept is reused as it was left: never one of the large ones.
  for (int i = 0; i < 3; ++i) {
    auto s = pool.Take();
    EXPECT_LE(s->capacity(), 1024u);
  }
  std::printf("at most %d borrowed at once by %d threads\n", most.load(), kThreads);
}

TEST(ScratchPool, AnObjectGivenBackIsTheNextOneBorrowed) {
  pipeline::ScratchPool<std::string> pool(1, nullptr);
  const std::string* first = nullptr;
  {
    auto s = pool.Take();
    s->assign("kept");
    first = &*s;
  }
  auto again = pool.Take();
  EXPECT_EQ(&*again, first);
  EXPECT_EQ(*again, "kept");
  // The pool is empty while it is borrowed: the next borrower gets a new one.
  auto other = pool.Take();
  EXPECT_NE(&*other, first);
  EXPECT_TRUE(other->empty());
}

}  // namespace
