// Partitions handed over to another consumer and generations closed: what
// is not under way is dropped, what is finishes within the grace, and after
// the tenure's end nothing of it is marked.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "delivery_engine.h"
#include "pipeline/delivery.h"

namespace {

using namespace std::chrono_literals;
using pipeline::Attempt;
using pipeline::Delivery;
using pipeline::Event;
using pipeline_test::Engine;
using pipeline_test::Marks;
using pipeline_test::SmallEngine;

// ---- a generation closed with its consumer -----------------------------------------

TEST_F(Engine, CloseDropsWaitingAndRetryingEventsWithoutMarking) {
  script[10] = {Attempt::Retry("503")};
  Submit(10, "volumeSummary", Vol("a"));
  Submit(11, "volumeSummary", Vol("a"));
  Submit(12, "volumeSummary", Vol("b"));
  RunPool();  // 10 fails and waits for its retry, 11 waits behind it, 12 done
  EXPECT_EQ(delivery->Close(gen), 2u);
  EXPECT_EQ(delivery->HeldEvents(), 0u);
  EXPECT_EQ(delivery->HeldBytes(), 0u);
  FireRetries();
  RunPool();
  EXPECT_EQ(attempts[10], 1);
  EXPECT_EQ(attempts[11], 0);
  EXPECT_EQ(LastMark(), -1);
  EXPECT_NE(delivery->Submit(gen, "volumeSummary", Vol("c"), 0, 13), nullptr);

  // The next consumer's events of the same volume are not held back by the
  // dropped ones.
  auto next = delivery->Open([this](std::int32_t, std::int64_t o) {
    std::lock_guard lk(mu);
    marks.push_back(o);
  });
  ASSERT_EQ(delivery->Submit(next, "volumeSummary", Vol("a"), 0, 10), nullptr);
  RunPool();
  EXPECT_EQ(LastMark(), 11);
}

TEST_F(Engine, ClosingTheConsumerLetsAnAttemptUnderWayFinishAndCountInTheLastCommit) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  during = [&](const Event& ev) {
    if (ev.offset != 7) return;
    std::unique_lock lk(m);
    started = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  SubmitTo(0, 7, Vol("a"));
  SubmitTo(0, 8, Vol("a"));  // waits behind 7: dropped by Close
  std::thread worker([&] { RunPool(); });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return started; });
  }
  std::size_t unfinished = 99;
  std::thread closer([&] { unfinished = delivery->Close(gen, 1h); });
  for (int i = 0; i < 5000 && delivery->HeldEvents() != 1; ++i) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  closer.join();
  worker.join();
  EXPECT_EQ(LastMark(), 8) << "7 finished within the grace and was marked";
  EXPECT_EQ(unfinished, 1u) << "8 was dropped, to be consumed again";
  EXPECT_EQ(attempts[8], 0);
  EXPECT_NE(delivery->Submit(gen, "volumeSummary", Vol("a"), 0, 9), nullptr);
}

// ---- partitions handed over to another consumer ----------------------------------

TEST_F(Engine, HandingAPartitionOverLeavesTheOtherPartitionsGoing) {
  script[10] = {Attempt::Retry("503")};
  SubmitTo(0, 10, Vol("a"));
  SubmitTo(0, 11, Vol("b"));
  SubmitTo(1, 20, Vol("a"));  // same volume as 10 of partition 0: waits for it
  SubmitTo(1, 21, Vol("c"));
  RunPool();  // 10 waits for its retry, 20 behind it; 11 and 21 done
  EXPECT_EQ(PartitionMarks(), Marks{}) << "each partition has an unfinished event first";

  auto closed = delivery->ClosePartitions(gen, {0}, 0ms);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].partition, 0);
  EXPECT_EQ(closed[0].unfinished, 1u) << "10 is left to the partition's next owner";
  EXPECT_EQ(closed[0].position, std::nullopt);
  RunPool();  // the volume's event on partition 1 no longer waits for it
  FireRetries();
  RunPool();
  EXPECT_EQ(attempts[10], 1) << "a dropped retry is not attempted again";
  EXPECT_EQ(attempts[20], 1);
  EXPECT_EQ(PartitionMarks(), (Marks{{1, 22}}));
  SubmitTo(1, 22, Vol("c"));
  RunPool();
  EXPECT_EQ(PartitionMarks(), (Marks{{1, 22}, {1, 23}}));

  // The partition comes back: it starts afresh from its committed offset.
  SubmitTo(0, 10, Vol("a"));
  SubmitTo(0, 11, Vol("b"));
  RunPool();
  EXPECT_EQ(PartitionMarks(), (Marks{{1, 22}, {1, 23}, {0, 11}, {0, 12}}));
  EXPECT_EQ(delivery->Close(gen), 0u) << "what was handed over is not counted again at the stop";
}

TEST_F(Engine, AHandOverLetsAnAttemptUnderWayFinishAndMarkIt) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  during = [&](const Event& ev) {
    if (ev.offset != 1) return;
    std::unique_lock lk(m);
    started = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  SubmitTo(0, 1, Vol("a"));
  SubmitTo(0, 2, Vol("a"));  // waits behind 1
  SubmitTo(0, 3, Vol("b"));  // queued in the pool
  std::shared_ptr<pool::Task> first;
  {
    std::lock_guard lk(mu);
    first = queue.front();
    queue.pop_front();
  }
  std::thread worker([&] { first->Execute(); });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return started; });
  }

  std::vector<Delivery::PartitionClose> closed;
  std::thread owner([&] { closed = delivery->ClosePartitions(gen, {0}, 1h); });
  // Once the hand-over dropped 2 and 3, only the attempt under way is held.
  for (int i = 0; i < 5000 && delivery->HeldEvents() != 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(delivery->HeldEvents(), 1u);
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  worker.join();
  owner.join();

  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].unfinished, 2u);
  EXPECT_EQ(closed[0].position, 2);
  EXPECT_EQ(PartitionMarks(), (Marks{{0, 2}})) << "marked before the hand-over returned";
  RunPool();
  EXPECT_EQ(attempts[2], 0);
  EXPECT_EQ(attempts[3], 0);
}

// Regression: a stop while a hand-over waits for an attempt must not wait
// out the grace, or the service's stop would hang on it.
TEST_F(Engine, StoppingEndsAHandOverThatWaitsForAnAttempt) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  during = [&](const Event&) {
    std::unique_lock lk(m);
    started = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  SubmitTo(0, 1, Vol("a"));
  std::shared_ptr<pool::Task> task;
  {
    std::lock_guard lk(mu);
    task = queue.front();
    queue.pop_front();
  }
  std::thread worker([&] { task->Execute(); });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return started; });
  }
  auto handOver =
      std::async(std::launch::async, [&] { return delivery->ClosePartitions(gen, {0}, 1h); });
  delivery->Close(gen);
  // A safety net against a hang, not a statement about speed.
  ASSERT_EQ(handOver.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(handOver.get()[0].unfinished, 1u);
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_EQ(PartitionMarks(), Marks{});
}

TEST_F(Engine, WhatOutlastsTheGraceNeverMarks) {
  std::function<void()> finish;
  Attempt written;
  written.after = [&finish](std::function<void()> f) { finish = std::move(f); };
  script[5] = {written};
  SubmitTo(0, 5, Vol("a"));
  SubmitTo(1, 7, Vol("b"));
  RunPool();  // 5 written, its follow-up pending; 7 done
  auto closed = delivery->ClosePartitions(gen, {0, 1, 2}, 0ms);
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_EQ(closed[0].unfinished, 1u);
  EXPECT_EQ(closed[1].unfinished, 0u);
  EXPECT_EQ(closed[1].position, 8);
  EXPECT_EQ(closed[2].unfinished, 0u) << "a partition never taken hands nothing over";
  ASSERT_TRUE(finish);
  finish();  // too late: the next owner consumes 5 again
  EXPECT_EQ(PartitionMarks(), (Marks{{1, 8}}));
  EXPECT_EQ(delivery->Close(gen), 0u);
}

TEST_F(SmallEngine, ClosingRefusesTheIntakeAtTheCapToo) {
  const std::string big(5000, ' ');
  Submit(1, "volumeSummary", Vol("a") + big);
  EXPECT_TRUE(delivery->Full(gen, 0));
  Submit(2, "volumeSummary", Vol("b") + big);
  EXPECT_EQ(delivery->Close(gen), 2u);
  EXPECT_NE(delivery->Submit(gen, "volumeSummary", Vol("c") + big, 0, 3), nullptr);
  EXPECT_EQ(delivery->HeldBytes(), 0u);
}

// Regression: an event of a handed-over partition must not slip into the
// old tenure, where it would never be marked.
TEST_F(SmallEngine, AHandOverTakesEverythingOfThePartitionTakenWhileFull) {
  const std::string big(5000, ' ');
  SubmitTo(0, 1, Vol("a") + big);
  SubmitTo(0, 2, Vol("b") + big);  // taken while the partition should pause
  auto closed = delivery->ClosePartitions(gen, {0}, 0ms);
  EXPECT_EQ(closed[0].unfinished, 2u);
  EXPECT_EQ(delivery->HeldEvents(), 0u);
  EXPECT_FALSE(delivery->Full(gen, 0));
  RunPool();
  EXPECT_EQ(PartitionMarks(), Marks{});
}

// ---- hand-over on the engine's clock ------------------------------------------------

// Regression: after the grace an attempt under way went on unaware, and the
// grace waited on the real clock inside the engine.
TEST_F(Engine, TheEndOfTheGraceCancelsTheAttemptUnderWayAndMarksNothing) {
  Gate g;
  HoldAttemptsOf(1, g);
  SubmitTo(0, 1, Vol("a"));
  SubmitTo(0, 2, Vol("a"));  // behind 1: dropped at once
  SubmitTo(1, 5, Vol("b"));
  auto first = PopTask();
  std::thread worker([&] { first->Execute(); });
  g.WaitStarted();

  std::optional<std::vector<Delivery::PartitionClose>> closed;
  delivery->BeginHandOver(gen, {0}, 10s,
                          [&](std::vector<Delivery::PartitionClose> r) { closed = std::move(r); });
  EXPECT_FALSE(closed.has_value()) << "an attempt is under way: the grace runs";
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{10s})) << "on the engine's clock";
  EXPECT_FALSE(g.cancel.stop_requested());
  FireRetries();  // the grace ends
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ((*closed)[0].unfinished, 2u);
  EXPECT_TRUE(g.cancel.stop_requested()) << "the attempt in flight is told to give up";
  g.Release();
  worker.join();
  RunPool();
  EXPECT_EQ(attempts[2], 0);
  EXPECT_EQ(PartitionMarks(), (Marks{{1, 6}})) << "nothing of partition 0 is marked after it";
}

// What the statistics refreshes rely on to drop the requests of a partition
// that left: they are told once per tenure, only once nothing of it can be
// marked any more, so a follow-up that completes after that finishes
// nothing and its event comes back to the next owner.
TEST_F(Engine, TheEndOfATenureNamesThePartitionsThatLeft) {
  using Calls = std::vector<std::vector<std::int32_t>>;
  auto calls = [this] {
    std::lock_guard lk(mu);
    return handedOver;
  };
  std::vector<std::function<void()>> finish;  // the follow-ups asked, in order
  Attempt written;
  written.after = [&finish](std::function<void()> f) { finish.push_back(std::move(f)); };
  script[1] = {written};
  script[5] = {written};
  script[7] = {written};
  SubmitTo(0, 1, Vol("a"));
  SubmitTo(1, 5, Vol("b"));
  SubmitTo(2, 7, Vol("c"));
  RunPool();
  ASSERT_EQ(finish.size(), 3u);

  // With a grace: the follow-up may still finish the event within it, so
  // the partition is named only once the grace ended.
  delivery->BeginHandOver(gen, {0}, 10s);
  EXPECT_EQ(calls(), Calls{}) << "named while its follow-up could still finish it";
  FireRetries();
  EXPECT_EQ(calls(), (Calls{{0}}));
  finish[0]();
  EXPECT_EQ(PartitionMarks(), Marks{}) << "a follow-up after the tenure's end finishes nothing";

  // Lost (no grace), with a partition never taken: only the one with a tenure.
  EXPECT_EQ(delivery->ClosePartitions(gen, {1, 3}, 0ms).size(), 2u);
  EXPECT_EQ(calls(), (Calls{{0}, {1}}));
  finish[1]();
  EXPECT_EQ(PartitionMarks(), Marks{});

  // The consumer closes: the partitions still under way end with it, once.
  EXPECT_EQ(delivery->Close(gen), 1u);
  delivery->Close(gen);
  EXPECT_EQ(calls(), (Calls{{0}, {1}, {2}}));
  finish[2]();
  EXPECT_EQ(PartitionMarks(), Marks{});
}

TEST_F(Engine, ClosingTheConsumerCancelsTheAttemptInFlight) {
  Gate g;
  HoldAttemptsOf(1, g);
  SubmitTo(0, 1, Vol("a"));
  auto first = PopTask();
  std::thread worker([&] { first->Execute(); });
  g.WaitStarted();
  EXPECT_EQ(delivery->Close(gen), 1u);
  EXPECT_TRUE(g.cancel.stop_requested());
  g.Release();
  worker.join();
  EXPECT_EQ(PartitionMarks(), Marks{});
  EXPECT_EQ(delivery->HeldEvents(), 0u);
}

}  // namespace
