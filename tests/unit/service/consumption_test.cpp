#include "service/consumption.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "locking/mutex.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using pipeline::Attempt;
using pipeline::Delivery;
using Commit = std::pair<std::int32_t, std::int64_t>;

// A consumer without a broker: it keeps what the joint hands it, records
// the commits, and delivers what the test says.
class FakeConsumer final : public kafka::MessageSource {
 public:
  errors::Err Handle(kafka::Intake intake) override {
    intake_ = std::move(intake);
    consuming_ = true;
    return handleErr;
  }
  void CommitOffset(std::int32_t partition, std::int64_t offset) override {
    locking::MutexLock lk(mu_);
    commits_.emplace_back(partition, offset);
  }
  std::vector<std::int32_t> Assigned() const override { return assigned; }
  bool Consuming() const override { return consuming_; }
  errors::Err Close() override {
    consuming_ = false;
    ++closes;
    return nullptr;
  }

  errors::Err Deliver(std::int32_t partition, std::int64_t offset) {
    return intake_.handler(
        kafka::Message{"unknownKind", "{}", "InsightsEvents", offset, partition});
  }
  std::vector<Commit> Commits() const {
    locking::MutexLock lk(mu_);
    return commits_;
  }
  const kafka::Intake& intake() const { return intake_; }

  errors::Err handleErr;
  std::vector<std::int32_t> assigned;
  int closes = 0;

 private:
  kafka::Intake intake_;
  std::atomic<bool> consuming_{false};
  mutable locking::Mutex mu_;
  std::vector<Commit> commits_ AGG_GUARDED_BY(mu_);
};

// A delivery whose attempts run when the test says, on simulated time: its
// queued attempts wait in `tasks_`, its timers in `timers_`.
class Joint : public ::testing::Test {
 protected:
  void SetUp() override { MakeDelivery(); }

  void MakeDelivery(std::size_t maxUnfinished = 50000) {
    Delivery::Deps d;
    d.submit = [this](std::shared_ptr<pool::Task> t) {
      locking::MutexLock lk(mu_);
      tasks_.push_back(std::move(t));
      return true;
    };
    d.attempt = [this](pipeline::Event& ev) {
      if (during) during(ev);
      return Attempt::Done();
    };
    d.after = [this](std::chrono::milliseconds, std::function<void()> fn) {
      timers_.push_back(std::move(fn));
    };
    d.maxUnfinished = maxUnfinished;
    delivery_ = std::make_shared<Delivery>(std::move(d));
  }
  service::Consumption::Deps Deps(bool group = true) {
    service::Consumption::Deps d;
    d.delivery = delivery_;
    d.group = group;
    d.handOverGrace = 10s;
    return d;
  }
  // Runs the queued attempt of `offset` (they queue in offset order here).
  void RunTask(std::size_t i = 0) {
    std::shared_ptr<pool::Task> t;
    {
      locking::MutexLock lk(mu_);
      ASSERT_LT(i, tasks_.size());
      t = tasks_[i];
      tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    t->Execute();
  }
  std::size_t Queued() {
    locking::MutexLock lk(mu_);
    return tasks_.size();
  }
  void FireTimers() {
    auto due = std::move(timers_);
    timers_.clear();
    for (auto& fn : due) fn();
  }

  testsupport::LogCapture log_;
  std::shared_ptr<Delivery> delivery_;
  std::shared_ptr<FakeConsumer> consumer_ = std::make_shared<FakeConsumer>();
  service::Consumption::Generation gen_;
  std::function<void(pipeline::Event&)> during;  // runs inside an attempt
  locking::Mutex mu_;
  std::deque<std::shared_ptr<pool::Task>> tasks_ AGG_GUARDED_BY(mu_);
  std::vector<std::function<void()>> timers_;
};

// Finished offsets become commits of the consumer that delivered them, at
// the first offset not finished (CommitOffset names the last finished one).
TEST_F(Joint, MarksBecomeCommitsInOffsetOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> runOrder;  // queue positions, taken one by one
    std::vector<Commit> commits;
  };
  const Case cases[] = {
      {"in order", {0, 0, 0}, {{0, 0}, {0, 1}, {0, 2}}},
      {"the last first: nothing until the first", {2, 0, 0}, {{0, 0}, {0, 2}}},
      {"the middle one left: stops before it", {0, 1}, {{0, 0}}},
  };
  for (const auto& c : cases) {
    MakeDelivery();
    consumer_ = std::make_shared<FakeConsumer>();
    const service::Consumption joint(Deps(false));
    ASSERT_EQ(joint.Start(consumer_, gen_), nullptr) << c.name;
    for (std::int64_t o = 0; o < 3; ++o) ASSERT_EQ(consumer_->Deliver(0, o), nullptr) << c.name;
    EXPECT_EQ(delivery_->HeldEvents(), 3u) << c.name;
    for (std::size_t i : c.runOrder) RunTask(i);
    EXPECT_EQ(consumer_->Commits(), c.commits) << c.name;
    joint.Close(consumer_, gen_, 0ms, false);
  }
  EXPECT_EQ(log_.Count("Added unknownKind request to aggregator pool for processing"), 9);
}

TEST_F(Joint, StartWithoutAConsumerOrADeliveryFailsAndAHandleErrorComesBack) {
  service::Consumption::Deps none = Deps();
  none.delivery = nullptr;
  EXPECT_NE(service::Consumption(none).Start(consumer_, gen_), nullptr);
  EXPECT_NE(service::Consumption(Deps()).Start(nullptr, gen_), nullptr);
  EXPECT_EQ(gen_, nullptr);

  consumer_->handleErr = errors::Plain("no broker");
  const service::Consumption joint(Deps());
  EXPECT_NE(joint.Start(consumer_, gen_), nullptr);
  ASSERT_NE(gen_, nullptr);  // opened: the caller abandons it
  joint.Abandon(consumer_, gen_);
  EXPECT_EQ(gen_, nullptr);
  EXPECT_EQ(consumer_->closes, 1);
  // The generation is closed: what the intake still hands over is refused.
  EXPECT_NE(consumer_->Deliver(0, 0), nullptr);
}

TEST_F(Joint, FullPausesOnlyThePartitionAtItsBound) {
  MakeDelivery(/*maxUnfinished=*/2);
  const service::Consumption joint(Deps());
  ASSERT_EQ(joint.Start(consumer_, gen_), nullptr);
  const auto& full = consumer_->intake().full;
  ASSERT_TRUE(full);
  EXPECT_FALSE(full(0));
  ASSERT_EQ(consumer_->Deliver(0, 0), nullptr);
  ASSERT_EQ(consumer_->Deliver(0, 1), nullptr);
  EXPECT_TRUE(full(0));
  EXPECT_FALSE(full(1));  // another partition goes on
  RunTask();
  EXPECT_FALSE(full(0));  // one finished: room again
  joint.Close(consumer_, gen_, 0ms, false);
}

// The group takes a partition while its first event is under way (the
// revoke comes in the middle of the attempt, as on the intake thread).
// Revoked, it gets the grace and its mark is committed if it finishes in
// time; lost, it gets none and nothing of it is committed.
TEST_F(Joint, RevokedPartitionsGetTheGraceLostOnesNone) {
  struct Case {
    const char* name;
    bool lost;
    bool gracePassesFirst;
    std::chrono::milliseconds grace;
    std::vector<Commit> commits;
    const char* line;
  };
  const Case cases[] = {
      {"revoked, finishes within the grace",
       false,
       false,
       10s,
       {{0, 0}},
       "Partition 0 handed over: position 1 marked, 1 events not finished are consumed again by "
       "its next owner"},
      {"revoked, the grace passes first",
       false,
       true,
       10s,
       {},
       "Partition 0 handed over: position -1 marked, 2 events not finished are consumed again by "
       "its next owner"},
      {"lost",
       true,
       false,
       0ms,
       {},
       "Partition 0 lost with 2 events not written; position marked "
       "last -1"},
  };
  for (const auto& c : cases) {
    MakeDelivery();
    consumer_ = std::make_shared<FakeConsumer>();
    std::vector<std::pair<std::vector<std::int32_t>, std::chrono::milliseconds>> begun;
    std::vector<std::vector<std::int32_t>> ended;
    service::Consumption::Deps deps = Deps();
    deps.unwaited = service::Consumption::Unwaited{
        .begun = [&](const auto& ps, std::chrono::milliseconds g) { begun.emplace_back(ps, g); },
        .ended = [&](const auto& ps) { ended.push_back(ps); },
        .later = nullptr};
    const service::Consumption joint(deps);
    ASSERT_EQ(joint.Start(consumer_, gen_), nullptr) << c.name;
    ASSERT_TRUE(consumer_->intake().events.revoked && consumer_->intake().events.lost);
    ASSERT_EQ(consumer_->Deliver(0, 0), nullptr);
    ASSERT_EQ(consumer_->Deliver(0, 1), nullptr);  // queued: dropped at the hand-over
    ASSERT_EQ(consumer_->Deliver(1, 0), nullptr);  // another partition: untouched
    bool cancelled = false;
    during = [&](pipeline::Event& ev) {
      if (ev.partition != 0) return;
      if (c.lost) {
        consumer_->intake().events.lost({0});
      } else {
        consumer_->intake().events.revoked({0});
      }
      EXPECT_EQ(ended.empty(), !c.lost) << c.name;  // lost: over at once
      if (c.gracePassesFirst) FireTimers();
      cancelled = ev.cancel.stop_requested();
    };
    RunTask(0);
    during = nullptr;
    ASSERT_EQ(begun.size(), 1u) << c.name;
    EXPECT_EQ(begun[0].first, std::vector<std::int32_t>{0}) << c.name;
    EXPECT_EQ(begun[0].second, c.grace) << c.name;
    EXPECT_EQ(ended, std::vector<std::vector<std::int32_t>>{{0}}) << c.name;
    EXPECT_EQ(cancelled, c.lost || c.gracePassesFirst) << c.name;
    EXPECT_EQ(consumer_->Commits(), c.commits) << c.name;
    EXPECT_EQ(log_.Count(c.line), 1) << c.name << "\n" << log_.Text();
    // The other partition was not touched: its event runs and is committed.
    while (Queued() > 0) RunTask();
    EXPECT_EQ(consumer_->Commits().back(), (Commit{1, 0})) << c.name;
    joint.Close(consumer_, gen_, 0ms, false);
  }
}

// The service's way: the revoke waits on the intake thread for the event
// under way, and its mark is committed before the group event returns (the
// consumer commits the marks and lets the partition go right after).
TEST_F(Joint, ARevokeWaitsForTheEventUnderWayAndCommitsItBeforeReturning) {
  const service::Consumption joint(Deps());
  ASSERT_EQ(joint.Start(consumer_, gen_), nullptr);
  ASSERT_EQ(consumer_->Deliver(0, 0), nullptr);
  ASSERT_EQ(consumer_->Deliver(0, 1), nullptr);
  std::promise<void> release;
  std::promise<void> running;
  during = [&](pipeline::Event&) {
    running.set_value();
    release.get_future().wait();
  };
  std::thread worker([this] { RunTask(0); });
  running.get_future().wait();
  std::vector<Commit> atReturn;
  std::thread intake([&] {
    consumer_->intake().events.revoked({0});
    atReturn = consumer_->Commits();
  });
  // The hand-over has begun once the queued event is dropped.
  ASSERT_TRUE(testsupport::LogCapture::Eventually([&] { return delivery_->HeldEvents() == 1; }));
  release.set_value();
  intake.join();
  worker.join();
  EXPECT_EQ(atReturn, (std::vector<Commit>{{0, 0}}));
  EXPECT_EQ(log_.Count("Partition 0 handed over: position 1 marked, 1 events not finished are "
                       "consumed again by its next owner"),
            1)
      << log_.Text();
  joint.Close(consumer_, gen_, 0ms, false);
}

// Closing drops what is not finished, says how much, then closes the
// consumer; nothing of the closed generation is committed afterwards.
TEST_F(Joint, CloseCountsWhatIsLeftAndClosesTheConsumerLast) {
  struct Case {
    const char* name;
    bool stopping;
    const char* line;
  };
  const Case cases[] = {
      {"store down", false,
       "Consumption stopped with 2 events not written; they are consumed again from the committed "
       "offset"},
      {"service stopping", true,
       "DATALOSS: 2 tasks pending in the in-memory queue of Aggregator Brokers. But, shutting "
       "down.."},
  };
  for (const auto& c : cases) {
    MakeDelivery();
    consumer_ = std::make_shared<FakeConsumer>();
    const service::Consumption joint(Deps());
    ASSERT_EQ(joint.Start(consumer_, gen_), nullptr);
    ASSERT_EQ(consumer_->Deliver(0, 0), nullptr);
    ASSERT_EQ(consumer_->Deliver(0, 1), nullptr);
    joint.Close(consumer_, gen_, 0ms, c.stopping);
    EXPECT_EQ(gen_, nullptr) << c.name;
    EXPECT_EQ(consumer_->closes, 1) << c.name;
    EXPECT_EQ(log_.Count(c.line), 1) << c.name << "\n" << log_.Text();
    while (Queued() > 0) RunTask();  // dropped: their attempts do nothing
    EXPECT_TRUE(consumer_->Commits().empty()) << c.name;
  }
}

// Unwaited (simulated time), a close hands the consumer's partitions over
// with the grace; the generation and the consumer close once it ended, from
// the caller's loop, before the partitions' end is told.
TEST_F(Joint, AnUnwaitedCloseEndsAfterTheGraceFromTheCallersLoop) {
  std::vector<std::string> order;
  std::vector<std::function<void()>> later;
  service::Consumption::Deps deps = Deps();
  deps.unwaited =
      service::Consumption::Unwaited{.begun =
                                         [&](const auto&, std::chrono::milliseconds g) {
                                           order.push_back("begun " + std::to_string(g.count()));
                                         },
                                     .ended = [&](const auto&) { order.push_back("ended"); },
                                     .later =
                                         [&](std::function<void()> fn) {
                                           order.push_back("later");
                                           later.push_back(std::move(fn));
                                         }};
  const service::Consumption joint(deps);
  consumer_->assigned = {0};
  ASSERT_EQ(joint.Start(consumer_, gen_), nullptr);
  ASSERT_EQ(consumer_->Deliver(0, 0), nullptr);
  ASSERT_EQ(consumer_->Deliver(0, 1), nullptr);
  during = [&](pipeline::Event&) {
    joint.Close(consumer_, gen_, 3000ms, false);
    EXPECT_EQ(gen_, nullptr);
    EXPECT_EQ(consumer_->closes, 0);  // not before the grace
  };
  RunTask();  // offset 0 finishes within the grace; offset 1 was dropped
  during = nullptr;
  EXPECT_EQ(order, (std::vector<std::string>{"begun 3000", "later", "ended"}));
  EXPECT_EQ(consumer_->closes, 0);
  ASSERT_EQ(later.size(), 1u);
  later[0]();
  EXPECT_EQ(consumer_->closes, 1);
  EXPECT_EQ(consumer_->Commits(), (std::vector<Commit>{{0, 0}}));
  EXPECT_EQ(log_.Count("Consumption stopped with 1 events not written; they are consumed again "
                       "from the committed offset"),
            1)
      << log_.Text();
}

}  // namespace
