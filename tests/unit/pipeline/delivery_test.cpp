#include "pipeline/delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "delivery_engine.h"
#include "log_capture.h"
#include "metrics/metrics.h"
#include "pipeline/event_kinds.h"

namespace {

using namespace std::chrono_literals;
using pipeline::Attempt;
using pipeline::Claim;
using pipeline::Delivery;
using pipeline::Event;
using pipeline::OffsetTracker;
using pipeline::Sequencer;
using pipeline_test::Engine;
using pipeline_test::Marks;
using pipeline_test::SmallEngine;

// ---- offsets ------------------------------------------------------------------

TEST(OffsetTracker, CommittedPositionNeverPassesAnUnfinishedEvent) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> finishOrder;  // of offsets 10, 11, 12
    std::optional<std::int64_t> committed;
  };
  const Case cases[] = {
      {"in order", {10, 11, 12}, 13},
      {"11 first: nothing moves until 10 finishes", {11}, std::nullopt},
      {"10 fails and 11 succeeds: stays at 10", {11, 12}, std::nullopt},
      {"10 slow, 11 done, crash: 10 comes back", {11}, std::nullopt},
      {"10 done, 12 done, 11 still running", {10, 12}, 11},
      {"reverse order ends at the end", {12, 11, 10}, 13},
      {"a finish of an unknown offset changes nothing", {10, 99}, 11},
  };
  for (const auto& c : cases) {
    OffsetTracker t;
    for (std::int64_t o : {10, 11, 12}) t.Begin(o);
    for (std::int64_t o : c.finishOrder) t.Finish(o);
    EXPECT_EQ(t.Committable(), c.committed) << c.name;
  }
}

// The client delivers some messages again after a partition's leader
// changed. A repeat must neither hold the position (it never finishes) nor
// move it back.
TEST(OffsetTracker, ARepeatedOffsetIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> begun;        // in delivery order
    std::vector<bool> taken;                // Begin's answer per delivery
    std::optional<std::int64_t> committed;  // once every taken one finished
  };
  const Case cases[] = {
      {"in order", {10, 11, 12}, {true, true, true}, 13},
      {"the last one again", {10, 11, 11, 12}, {true, true, false, true}, 13},
      {"back to an earlier one",
       {10, 11, 12, 10, 11, 12, 13},
       {true, true, true, false, false, false, true},
       14},
      {"a gap is fine (the position passes it)", {10, 12, 15}, {true, true, true}, 16},
  };
  for (const auto& c : cases) {
    OffsetTracker t;
    std::vector<std::int64_t> taken;
    for (std::size_t i = 0; i < c.begun.size(); ++i) {
      EXPECT_EQ(t.Begin(c.begun[i]), c.taken[i]) << c.name << " delivery " << i;
      if (c.taken[i]) taken.push_back(c.begun[i]);
    }
    EXPECT_EQ(t.Span(), taken.size()) << c.name;
    for (std::int64_t o : taken) t.Finish(o);
    EXPECT_EQ(t.Committable(), c.committed) << c.name;
    EXPECT_EQ(t.Span(), 0u) << c.name;
  }
  // Once finished, a repeat of a finished offset does not move it back.
  OffsetTracker t;
  t.Begin(5);
  t.Finish(5);
  EXPECT_FALSE(t.Begin(5));
  EXPECT_EQ(t.Committable(), 6);
}

TEST(OffsetTracker, FinishReportsOnlyMoves) {
  OffsetTracker t;
  t.Begin(5);
  t.Begin(6);
  EXPECT_EQ(t.Finish(6), std::nullopt);
  EXPECT_EQ(t.Unfinished(), 1u);
  EXPECT_EQ(t.Finish(5), 7);
  EXPECT_EQ(t.Finish(5), std::nullopt);  // twice: no second move
  EXPECT_EQ(t.Unfinished(), 0u);
}

// ---- ordering -----------------------------------------------------------------

Claim Summary(std::string vol) {
  Claim c;
  c.lanes = pipeline::Lanes::kVolume;
  c.volume = std::move(vol);
  return c;
}

Claim Chunk(std::string vol, std::uint64_t run) {
  Claim c = Summary(std::move(vol));
  c.shared = run + 1;
  return c;
}

// A status of `vol` in the scanner run `run` (agent name and run id).
Claim Status(std::string vol, std::string run =
                                  "agent\x1f"
                                  "1") {
  Claim c = Summary(std::move(vol));
  c.lanes = pipeline::Lanes::kVolumeAndRun;
  c.run = std::move(run);
  return c;
}

Claim Update(std::string run =
                 "agent\x1f"
                 "1") {
  Claim c = Status("", std::move(run));
  c.lanes = pipeline::Lanes::kRun;
  return c;
}

TEST(Sequencer, WhichEventsWait) {
  struct Case {
    const char* name;
    std::vector<Claim> events;      // tickets 1..n in offset order
    std::vector<bool> startAtOnce;  // per event
    Sequencer::Ticket release;      // then this one finishes
    std::vector<Sequencer::Ticket> thenReady;
  };
  const Case cases[] = {
      {"chunks of one run run side by side",
       {Chunk("1", 7), Chunk("1", 7), Chunk("1", 7)},
       {true, true, true},
       2,
       {}},
      {"a chunk of the next run waits for the run before",
       {Chunk("1", 7), Chunk("1", 8)},
       {true, false},
       1,
       {2}},
      {"a run's chunk never overtakes the other run's chunk before it",
       {Chunk("1", 7), Chunk("1", 8), Chunk("1", 7)},
       {true, false, false},
       1,
       {2}},
      {"a summary waits for every chunk before it",
       {Chunk("1", 7), Chunk("1", 7), Summary("1")},
       {true, true, false},
       1,
       {}},
      {"different volumes never wait for each other",
       {Chunk("1", 7), Summary("2"), Chunk("3", 8), Status("4")},
       {true, true, true, true},
       1,
       {}},
      {"an update waits for the status before it, of any volume",
       {Status("1"), Update(), Status("2")},
       {true, false, false},
       1,
       {2}},
      {"a status waits for its volume's chunks",
       {Chunk("1", 7), Status("1")},
       {true, false},
       1,
       {2}},
      {"statuses of other scanner runs never wait",
       {Status("1",
               "a\x1f"
               "1"),
        Status("2",
               "a\x1f"
               "2"),
        Update("a\x1f"
               "2"),
        Update("b\x1f"
               "1")},
       {true, true, false, true},
       2,
       {3}},
      {"a status waits for its run's update and its volume's chunk",
       {Update("a\x1f"
               "1"),
        Chunk("2", 7),
        Status("2",
               "a\x1f"
               "1")},
       {true, true, false},
       1,
       {}},
      {"unordered events start at once",
       {Claim{}, Summary("1"), Claim{}},
       {true, true, true},
       2,
       {}},
  };
  for (const auto& c : cases) {
    Sequencer s;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(s.Enqueue(i + 1, c.events[i]), c.startAtOnce[i]) << c.name << " event " << i + 1;
    }
    EXPECT_EQ(s.Release(c.release), c.thenReady) << c.name;
  }
}

TEST(Sequencer, ReleasingTheLastOfAGroupAdmitsTheNext) {
  Sequencer s;
  EXPECT_TRUE(s.Enqueue(1, Chunk("1", 7)));
  EXPECT_TRUE(s.Enqueue(2, Chunk("1", 7)));
  EXPECT_FALSE(s.Enqueue(3, Summary("1")));
  EXPECT_FALSE(s.Enqueue(4, Chunk("1", 9)));
  EXPECT_FALSE(s.Enqueue(5, Chunk("1", 9)));
  EXPECT_EQ(s.Release(2), std::vector<Sequencer::Ticket>{});
  EXPECT_EQ(s.Release(1), std::vector<Sequencer::Ticket>{3});
  EXPECT_EQ(s.Release(3), (std::vector<Sequencer::Ticket>{4, 5}));
  s.Release(4);
  s.Release(5);
  EXPECT_EQ(s.Size(), 0u);
}

TEST(Backoff, DoublesToTheCapWithJitterWithinHalf) {
  pipeline::Backoff b;
  b.random = [] { return 0.0; };
  EXPECT_EQ(b.Delay(1), 50ms);
  EXPECT_EQ(b.Delay(2), 100ms);
  EXPECT_EQ(b.Delay(3), 200ms);
  EXPECT_EQ(b.Delay(40), 15000ms);
  b.random = [] { return 0.999999; };
  EXPECT_LE(b.Delay(40), 30000ms);
  EXPECT_GE(b.Delay(40), 29999ms);
}

// ---- claims read from payloads --------------------------------------------------

std::string Padded(std::string s) {
  std::string out;
  out.reserve(s.size() + 64);
  out.append(s);
  return out;
}

TEST(ClaimOf, ReadsVolumeAndRunWithoutDecodingWhole) {
  struct Case {
    std::string kind, payload;
    Claim want;
  };
  const Case cases[] = {
      {"fileInfo", R"({"volumeID":"12","files":[{"scannerrunid":7},{"scannerrunid":7}]})",
       Chunk("12", 7)},
      {"fileInfo", R"({"files":[{"ScannerRunID":7}],"VOLUMEID":"12"})", Chunk("12", 7)},
      {"fileInfo", R"({"volumeID":"12","files":[{"scannerrunid":7},{"scannerrunid":8}]})",
       Summary("12")},  // mixed runs: alone
      {"fileInfo", R"({"volumeID":"12","files":[]})", Summary("12")},
      {"fileInfo", R"({"volumeid":"x","volumeID":"12","volumeId":"y"})", Summary("12")},
      {"fileInfo", "{not json", Summary("")},
      {"volumeSummary", R"({"volumeID":"5","scannerrunid":3})", Summary("5")},
      {"status", R"({"volumeID":"5","status":"running"})",
       Status("5",
              "\x1f"
              "0")},
      {"status", R"({"agentName":"ag","volumeID":"5","scannerrunid":12,"runid":4})",
       Status("5",
              "ag\x1f"
              "12")},
      {"status", R"({"AGENTNAME":"x","agentName":"ag","ScannerRunId":12})",
       Status("",
              "ag\x1f"
              "12")},
      {"statusUpdate", R"({"scannerrunid":3})",
       Update("\x1f"
              "3")},
      {"statusUpdate", R"({"agentName":"ag","scannerrunid":3,"volumeID":"5"})",
       Update("ag\x1f"
              "3")},  // an update's volume is not its lane
      {"statusUpdate", "{not json", Update("")},
      {"other", R"({"volumeID":"5"})", Claim{}},
      // The claim reads what the handler's decoder reads, or events that
      // write the same documents would run at once: a null leaves what an
      // earlier key set (and still counts as the exact key), ...
      {"volumeSummary", R"({"volumeID":"5","volumeID":null})", Summary("5")},
      {"volumeSummary", R"({"volumeID":null,"VOLUMEID":"x"})", Summary("")},
      {"status", R"({"agentName":"ag","volumeID":"5","scannerrunid":7,"agentName":null})",
       Status("5",
              "ag\x1f"
              "7")},
      {"statusUpdate", R"({"ScannerRunId":7,"scannerrunid":null})",
       Update("\x1f"
              "7")},
      {"fileInfo", R"({"volumeID":"5","files":[{"SCANNERRUNID":3,"scannerrunid":null}]})",
       Chunk("5", 3)},
      // ... a list in other letter case after the exact one is ignored, a
      // null list is an empty one, ...
      {"fileInfo", R"({"volumeID":"5","files":[{"scannerrunid":3}],"FILES":[{"scannerrunid":4}]})",
       Chunk("5", 3)},
      {"fileInfo", R"({"volumeID":"5","files":[{"scannerrunid":3}],"files":null})", Summary("5")},
      // ... bytes that are not UTF-8 are U+FFFD, as is an escaped surrogate
      // that does not pair up, in keys and values alike, ...
      {"fileInfo", "{\"volumeID\":\"1\",\"files\":[{\"fileName\":\"\xff\",\"scannerrunid\":2}]}",
       Chunk("1", 2)},
      {"status", R"({"agentName":"a\ud800","scannerrunid":1,"volume\u0049D":"v\udc00"})",
       Status("v\uFFFD",
              "a\uFFFD\x1f"
              "1")},
      {"statusUpdate", R"({"agentName":"a","scannerrunid":1,"volumeI\ud800D":"5"})",
       Update("a\x1f"
              "1")},
      // ... and a null payload is an empty record (scanner run 0).
      {"statusUpdate", "null",
       Update("\x1f"
              "0")},
      {"status", "null",
       Status("",
              "\x1f"
              "0")},
  };
  for (const auto& c : cases) {
    Claim got = pipeline::ClaimOf(c.kind, Padded(c.payload));
    EXPECT_EQ(got.lanes, c.want.lanes) << c.payload;
    EXPECT_EQ(got.volume, c.want.volume) << c.payload;
    EXPECT_EQ(got.shared, c.want.shared) << c.payload;
    EXPECT_EQ(got.run, c.want.run) << c.payload;
  }
  // Without spare capacity the payload is copied first.
  EXPECT_EQ(pipeline::ClaimOf("volumeSummary", std::string(R"({"volumeID":"5"})")).volume, "5");
}

// ---- the engine -----------------------------------------------------------------

// The fixture, Engine, is in delivery_engine.h; hand-overs and closes are
// tested in delivery_handover_test.cpp, dead letters in
// delivery_dead_letters_test.cpp.

TEST_F(Engine, AFailedEventHoldsTheCommitAndOnlyItsVolume) {
  script[10] = {Attempt::Retry("cluster_block_exception: index read-only"),
                Attempt::Retry("cluster_block_exception: index read-only")};
  Submit(10, "volumeSummary", Vol("a"));
  Submit(11, "volumeSummary", Vol("b"));  // another volume: not held back
  Submit(12, "volumeSummary", Vol("a"));  // same volume: waits for 10
  RunPool();
  EXPECT_EQ(attempts[11], 1);
  EXPECT_EQ(attempts[12], 0);
  EXPECT_EQ(LastMark(), -1) << "11 finished, but 10 did not: nothing is committed";

  FireRetries();
  RunPool();
  EXPECT_EQ(attempts[10], 2);
  EXPECT_EQ(LastMark(), -1);
  FireRetries();
  RunPool();
  EXPECT_EQ(attempts[10], 3);
  EXPECT_EQ(attempts[12], 1);
  EXPECT_EQ(LastMark(), 13);
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{50ms, 100ms}));
  // One line when it starts failing, one when it recovers; none per attempt.
  EXPECT_EQ(log.CountContaining("Event failed, retrying until it is written: partition 0 offset 10 "
                                "kind volumeSummary volume a: cluster_block_exception"),
            1u);
  EXPECT_EQ(log.CountContaining("Event recovered after 3 attempts"), 1u);
  // The failure was the error; its end is not another one.
  EXPECT_TRUE(log.HasPrefix("info", "Event recovered after 3 attempts")) << log.Text();
}

TEST_F(Engine, AMessageDeliveredAgainIsSkippedAndTheCommitReachesTheEnd) {
  Submit(10, "volumeSummary", Vol("a"));
  Submit(11, "volumeSummary", Vol("a"));
  Submit(12, "volumeSummary", Vol("b"));
  // The client fetches 11 and 12 again (a leader change) before any has
  // finished, and once more after.
  Submit(11, "volumeSummary", Vol("a"));
  Submit(12, "volumeSummary", Vol("b"));
  RunPool();
  EXPECT_EQ(LastMark(), 13);
  Submit(12, "volumeSummary", Vol("b"));
  Submit(13, "volumeSummary", Vol("b"));
  RunPool();
  EXPECT_EQ(LastMark(), 14);
  // Each offset handled once: the repeats start nothing.
  for (std::int64_t o : {10, 11, 12, 13}) EXPECT_EQ(attempts[o], 1) << o;
  EXPECT_EQ(log.CountContaining("delivered again by the consumer client"), 1u) << log.Text();
}

TEST_F(Engine, UnknownKindsFinishAtOnce) {
  Submit(3, "somethingElse", "{}");
  RunPool();
  EXPECT_EQ(LastMark(), 4);
}

// The latency runs from the message's timestamp to the event finished: one
// observation per event however many attempts it took, none without a
// timestamp, and a producer's clock ahead of ours counted as 0, not less.
TEST_F(Engine, LatencyIsObservedOnceWhenAnEventFinishes) {
  auto read = [] {
    const std::string text = metrics::Registry().Expose();
    auto value = [&text](const std::string& line) {
      const auto at = text.find("\n" + line + " ");
      return at == std::string::npos ? -1.0
                                     : std::strtod(text.c_str() + at + line.size() + 2, nullptr);
    };
    return std::pair{value(R"(insights_aggregator_event_latency_seconds_count{kind="other"})"),
                     value(R"(insights_aggregator_event_latency_seconds_sum{kind="other"})")};
  };
  const auto [count0, sum0] = read();
  ASSERT_GE(count0, 0) << "registered before the first event";
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  struct Case {
    std::int64_t offset;
    std::int64_t timestampMs;
  };
  const Case cases[] = {
      {10, nowMs - 5000},   // five seconds on the way
      {11, -1},             // no timestamp: not counted
      {12, nowMs + 60000},  // the producer's clock a minute ahead
      {13, nowMs - 5000},   // fails once, then finishes
  };
  script[13] = {Attempt::Retry("503")};
  for (const Case& c : cases) {
    ASSERT_EQ(delivery->Submit(gen, "somethingElse", "{}", 0, c.offset, c.timestampMs), nullptr);
  }
  RunPool();
  FireRetries();
  RunPool();
  ASSERT_EQ(LastMark(), 14);
  const auto [count1, sum1] = read();
  EXPECT_EQ(count1 - count0, 3);
  EXPECT_GE(sum1 - sum0, 10.0);
}

TEST_F(Engine, AFollowUpDecidesWhenTheEventFinishes) {
  std::function<void()> finish;
  Attempt written;
  written.after = [&finish](std::function<void()> f) { finish = std::move(f); };
  script[20] = {written};
  Submit(20, "fileInfo", Vol("a"));
  Submit(21, "volumeSummary", Vol("a"));
  RunPool();
  EXPECT_EQ(attempts[21], 1) << "the written chunk no longer holds its volume";
  EXPECT_EQ(LastMark(), -1) << "but its offset waits for the follow-up";
  ASSERT_TRUE(finish);
  finish();
  EXPECT_EQ(LastMark(), 22);
}

TEST_F(Engine, APoolThatRefusesLeavesTheEventUnfinished) {
  {
    std::lock_guard lk(mu);
    poolStopped = true;
  }
  Submit(5, "volumeSummary", Vol("a"));
  EXPECT_EQ(LastMark(), -1);
  EXPECT_EQ(delivery->HeldEvents(), 0u);
  EXPECT_EQ(delivery->Close(gen), 1u);
}

// Regression: an engine destroyed without Stop closed its generations from
// its destructor, and an event that a dropped one had held back was
// dispatched with no owner left (std::bad_weak_ptr out of a destructor).
TEST(DeliveryLifetime, DestroyingTheEngineStartsNothingMore) {
  std::vector<std::shared_ptr<pool::Task>> queue;
  std::vector<std::function<void()>> retries;
  Delivery::Deps d;
  d.submit = [&](std::shared_ptr<pool::Task> t) {
    queue.push_back(std::move(t));
    return true;
  };
  d.attempt = [](Event&) { return Attempt::Retry("503"); };
  d.after = [&](std::chrono::milliseconds, std::function<void()> fn) {
    retries.push_back(std::move(fn));
  };
  auto delivery = std::make_shared<Delivery>(std::move(d));
  auto first = delivery->Open(nullptr);
  auto second = delivery->Open(nullptr);
  ASSERT_EQ(delivery->Submit(first, "volumeSummary", R"({"volumeID":"a"})", 0, 1), nullptr);
  ASSERT_EQ(delivery->Submit(second, "volumeSummary", R"({"volumeID":"a"})", 1, 1), nullptr);
  ASSERT_EQ(queue.size(), 1u);
  auto task = std::move(queue.front());
  queue.clear();
  task->Execute();  // fails: waits for its retry, the second behind it
  task.reset();
  delivery.reset();  // closes both generations from the destructor
  EXPECT_TRUE(queue.empty());
  for (auto& f : retries) f();  // the engine is gone: nothing happens
}

// ---- the memory cap and the unfinished bound ------------------------------------

// The intake never waits at the cap: it is told to pause instead, and what
// still arrives is taken.
TEST_F(SmallEngine, TheIntakeIsToldToPauseAtTheMemoryCapAndNeverWaits) {
  const std::string big(1500, ' ');
  Submit(1, "volumeSummary", Vol("a") + big);
  EXPECT_FALSE(delivery->Full(gen, 0));
  Submit(2, "volumeSummary", Vol("b") + big);
  Submit(3, "volumeSummary", Vol("c") + big);  // past the cap: taken all the same
  EXPECT_GT(delivery->HeldBytes(), 4096u);
  EXPECT_TRUE(delivery->Full(gen, 0));
  EXPECT_TRUE(delivery->Full(gen, 7)) << "memory is shared by every partition";
  RunPool();
  EXPECT_FALSE(delivery->Full(gen, 0));
  EXPECT_EQ(LastMark(), 4);
}

// Regression: the handler's retry state (the bulk lines of a chunk, about
// one and a half times the payload) was not counted against the cap.
TEST_F(SmallEngine, TheCapCountsTheStateKeptForRetries) {
  script[1] = {Attempt::Retry("503")};
  during = [](Event& ev) {
    ev.state = std::make_shared<std::string>(6000, 'x');
    ev.stateBytes = 6000;
  };
  Submit(1, "fileInfo", Vol("a"));
  EXPECT_FALSE(delivery->Full(gen, 0));
  RunPool();  // fails, keeping its state for the retry
  EXPECT_GE(delivery->HeldBytes(), 6000u);
  EXPECT_TRUE(delivery->Full(gen, 0));
  FireRetries();
  RunPool();
  EXPECT_EQ(LastMark(), 2);
  EXPECT_EQ(delivery->HeldBytes(), 0u);
  EXPECT_FALSE(delivery->Full(gen, 0));
}

// Regression: one slow event kept every later offset of its partition in
// the tracker, without bound.
TEST_F(Engine, APartitionIsFullWhileItsUnfinishedSpanReachesTheBound) {
  delivery->Stop();
  maxUnfinished = 3;
  SetUp();
  script[1] = {Attempt::Retry("503")};
  SubmitTo(0, 1, Vol("a"));
  SubmitTo(0, 2, Vol("b"));
  SubmitTo(1, 10, Vol("c"));
  RunPool();  // 2 finished, but 1 holds the commit
  EXPECT_FALSE(delivery->Full(gen, 0));
  SubmitTo(0, 3, Vol("d"));
  RunPool();
  EXPECT_TRUE(delivery->Full(gen, 0)) << "1 unfinished, 2 and 3 finished behind it";
  EXPECT_FALSE(delivery->Full(gen, 1)) << "other partitions go on";
  SubmitTo(0, 4, Vol("e"));  // arrives while paused: taken
  FireRetries();
  RunPool();
  EXPECT_FALSE(delivery->Full(gen, 0));
  EXPECT_EQ(PartitionMarks(), (Marks{{1, 11}, {0, 5}}));
}

// ---- failures that last -------------------------------------------------------------

// Regression: an event failing for hours said so once, at its first failure,
// and nothing showed how old the oldest unfinished event was.
TEST_F(Engine, AnEventFailingTooLongIsLoggedOnceMoreAndShownByTheAgeGauge) {
  script[1] = std::deque<Attempt>(20, Attempt::Retry("cluster_block_exception"));
  EXPECT_EQ(delivery->OldestUnfinishedAge(), 0ms);
  Submit(1, "volumeSummary", Vol("a"));
  RunPool();
  for (auto at : {4min, 6min, 7min}) {
    clock = at;
    FireRetries();
    RunPool();
  }
  EXPECT_EQ(log.CountContaining("Event still failing after 360s and 3 attempts"), 1u);
  EXPECT_EQ(log.CountContaining("Event still failing"), 1u) << "once per event, not per attempt";
  EXPECT_EQ(delivery->OldestUnfinishedAge(), 7min);
  const std::string exposed = metrics::Registry().Expose();
  EXPECT_NE(exposed.find("oldest_unfinished_event_age_seconds 420"), std::string::npos) << exposed;
  script[1].clear();
  FireRetries();
  RunPool();
  EXPECT_EQ(LastMark(), 2);
  EXPECT_EQ(delivery->OldestUnfinishedAge(), 0ms);
}

// Regression: an exception thrown by an attempt left the worker's task and
// the event in limbo.
TEST_F(Engine, AnAttemptThatThrowsIsAPassingFailure) {
  int thrown = 0;
  during = [&](Event& ev) {
    if (ev.offset == 5 && thrown++ == 0) throw std::runtime_error("boom");
  };
  Submit(5, "volumeSummary", Vol("a"));
  Submit(6, "volumeSummary", Vol("a"));
  RunPool();
  EXPECT_EQ(LastMark(), -1);
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{50ms}));
  EXPECT_EQ(log.CountContaining("Event failed, retrying until it is written: partition 0 offset 5 "
                                "kind volumeSummary volume a: the attempt threw: boom"),
            1u);
  FireRetries();
  RunPool();
  EXPECT_EQ(LastMark(), 7);
}

TEST(RetryTimer, ACallbackThatThrowsDoesNotEndTheTimer) {
  testsupport::LogCapture log;
  pipeline::RetryTimer timer;
  std::promise<void> ran;
  timer.After(0ms, [] { throw std::runtime_error("boom"); });
  timer.After(1ms, [&] { ran.set_value(); });
  // A safety net against a hang, not a statement about speed.
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(log.CountContaining("A delayed callback threw, the timer goes on: boom"), 1u);
}

// ---- statuses -------------------------------------------------------------------------

std::string StatusOf(const std::string& agent, const std::string& vol, int run) {
  return R"({"agentName":")" + agent + R"(","volumeID":")" + vol + R"(","scannerrunid":)" +
         std::to_string(run) + R"(,"status":"running"})";
}

std::string UpdateOf(const std::string& agent, int run) {
  return R"({"agentName":")" + agent + R"(","scannerrunid":)" + std::to_string(run) +
         R"(,"status":"completed"})";
}

// Regression: every status and status update shared one lane, so a status
// of one stuck volume held back the statuses of every other volume.
TEST_F(Engine, AStuckStatusHoldsBackOnlyItsOwnScannerRun) {
  script[1] = {Attempt::Retry("index_closed_exception")};
  Submit(1, "status", StatusOf("x", "a", 1));
  Submit(2, "status", StatusOf("x", "b", 2));
  Submit(3, "statusUpdate", UpdateOf("x", 2));
  Submit(4, "statusUpdate", UpdateOf("x", 1));  // its run's status is stuck: waits
  Submit(5, "statusUpdate", UpdateOf("y", 1));  // another agent's run 1
  RunPool();
  EXPECT_EQ(attempts[2], 1);
  EXPECT_EQ(attempts[3], 1);
  EXPECT_EQ(attempts[4], 0);
  EXPECT_EQ(attempts[5], 1);
  FireRetries();
  RunPool();
  EXPECT_EQ(attempts[4], 1);
  EXPECT_EQ(LastMark(), 6);
}

// File chunks go to the bulk senders, every other event to the workers; a
// chunk's retry goes back to the bulk senders; a chunk they refuse (they
// are stopping) stays unfinished and holds the commit like any other.
TEST(BulkSenders, FileChunksRunApartFromTheOtherEvents) {
  std::mutex mu;
  std::vector<std::shared_ptr<pool::Task>> workers, bulk;
  std::vector<std::function<void()>> retries;
  std::map<std::int64_t, int> attempts;
  bool bulkStopped = false;
  std::vector<std::int64_t> marks;
  Delivery::Deps d;
  d.submit = [&](std::shared_ptr<pool::Task> t) {
    std::lock_guard lk(mu);
    workers.push_back(std::move(t));
    return true;
  };
  d.submitBulk = [&](std::shared_ptr<pool::Task> t) {
    std::lock_guard lk(mu);
    if (bulkStopped) return false;
    bulk.push_back(std::move(t));
    return true;
  };
  d.attempt = [&](Event& ev) {
    std::lock_guard lk(mu);
    return ++attempts[ev.offset] == 1 && ev.offset == 2 ? Attempt::Retry("es_rejected_execution")
                                                        : Attempt::Done();
  };
  d.after = [&](std::chrono::milliseconds, std::function<void()> fn) {
    std::lock_guard lk(mu);
    retries.push_back(std::move(fn));
  };
  d.backoff.random = [] { return 0.0; };
  auto delivery = std::make_shared<Delivery>(std::move(d));
  auto gen = delivery->Open([&](std::int32_t, std::int64_t next) {
    std::lock_guard lk(mu);
    marks.push_back(next);
  });
  auto take = [&](std::vector<std::shared_ptr<pool::Task>>& from) {
    std::vector<std::shared_ptr<pool::Task>> ts;
    {
      std::lock_guard lk(mu);
      ts.swap(from);
    }
    for (auto& t : ts) t->Execute();
    return ts.size();
  };
  auto chunk = [](const char* vol) {
    return Padded(std::string(R"({"volumeID":")") + vol +
                  R"(","files":[{"volid":"x","scannerrunid":1}]})");
  };
  ASSERT_EQ(delivery->Submit(gen, "volumeSummary", Padded(R"({"volumeID":"a"})"), 0, 0), nullptr);
  ASSERT_EQ(delivery->Submit(gen, "fileInfo", chunk("b"), 0, 1), nullptr);
  ASSERT_EQ(delivery->Submit(gen, "fileInfo", chunk("c"), 0, 2), nullptr);
  ASSERT_EQ(delivery->Submit(gen, "status", Padded(R"({"volumeID":"d","scannerrunid":1})"), 0, 3),
            nullptr);
  EXPECT_EQ(take(workers), 2u);  // the summary and the status
  EXPECT_EQ(take(bulk), 2u);     // the two chunks; the second fails once
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(retries.size(), 1u);
  }
  retries.front()();
  EXPECT_EQ(take(workers), 0u);
  EXPECT_EQ(take(bulk), 1u);  // its retry, on the bulk senders again
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(marks.back(), 4);
    bulkStopped = true;
  }
  ASSERT_EQ(delivery->Submit(gen, "fileInfo", chunk("e"), 0, 4), nullptr);
  ASSERT_EQ(delivery->Submit(gen, "volumeSummary", Padded(R"({"volumeID":"f"})"), 0, 5), nullptr);
  EXPECT_EQ(take(workers), 1u);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(marks.back(), 4) << "a chunk the bulk senders refused must hold the commit";
    EXPECT_EQ(attempts.count(4), 0u);
  }
  delivery->Stop();
}

}  // namespace
