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

#include "log_capture.h"
#include "metrics/metrics.h"
#include "pipeline/dispatch.h"

namespace {

using namespace std::chrono_literals;
using pipeline::Attempt;
using pipeline::Claim;
using pipeline::Delivery;
using pipeline::Event;
using pipeline::OffsetTracker;
using pipeline::Sequencer;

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
  c.none = false;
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
  c.statusLane = true;
  c.run = std::move(run);
  return c;
}
Claim Update(std::string run =
                 "agent\x1f"
                 "1") {
  Claim c = Status("", std::move(run));
  c.noVolume = true;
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
    EXPECT_EQ(got.none, c.want.none) << c.payload;
    EXPECT_EQ(got.volume, c.want.volume) << c.payload;
    EXPECT_EQ(got.shared, c.want.shared) << c.payload;
    EXPECT_EQ(got.statusLane, c.want.statusLane) << c.payload;
    EXPECT_EQ(got.run, c.want.run) << c.payload;
    EXPECT_EQ(got.noVolume, c.want.noVolume) << c.payload;
  }
  // Without spare capacity the payload is copied first.
  EXPECT_EQ(pipeline::ClaimOf("volumeSummary", std::string(R"({"volumeID":"5"})")).volume, "5");
}

// ---- the engine -----------------------------------------------------------------

// A worker pool that runs nothing until told, and a retry timer that fires
// when told: the test decides the interleaving.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    Delivery::Deps d;
    d.submit = [this](std::shared_ptr<pool::Task> t) {
      std::lock_guard lk(mu);
      if (poolStopped) return false;
      queue.push_back(std::move(t));
      return true;
    };
    d.attempt = [this](Event& ev) {
      if (during) during(ev);
      std::lock_guard lk(mu);
      ++attempts[ev.offset];
      auto it = script.find(ev.offset);
      if (it == script.end() || it->second.empty()) return Attempt::Done();
      Attempt a = it->second.front();
      it->second.pop_front();
      return a;
    };
    d.after = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      std::lock_guard lk(mu);
      delays.push_back(delay);
      retries.push_back(std::move(fn));
    };
    d.deadLetter = [this](const Event& ev, const pipeline::Refusal& r,
                          std::function<void(errors::Err)> done) {
      {
        std::lock_guard lk(mu);
        deadLetters.push_back(std::to_string(ev.offset) + ":" + r.reason);
        if (holdDeadLetters) {
          deadLetterAnswers.push_back(std::move(done));
          return;
        }
      }
      done(nullptr);
    };
    d.backoff.random = [] { return 0.0; };
    d.maxBytes = maxBytes;
    d.maxUnfinished = maxUnfinished;
    d.now = [this] { return std::chrono::steady_clock::time_point(clock.load()); };
    d.handedOver = [this](const std::vector<std::int32_t>& ps) {
      std::lock_guard lk(mu);
      handedOver.push_back(ps);
    };
    delivery = std::make_shared<Delivery>(std::move(d));
    gen = delivery->Open([this](std::int32_t partition, std::int64_t next) {
      std::lock_guard lk(mu);
      marks.push_back(next);
      partitionMarks.emplace_back(partition, next);
    });
  }
  void TearDown() override { delivery->Stop(); }

  void Submit(std::int64_t offset, std::string kind, std::string payload) {
    ASSERT_EQ(delivery->Submit(gen, std::move(kind), payload, 0, offset), nullptr);
  }
  void SubmitTo(std::int32_t partition, std::int64_t offset, std::string payload) {
    ASSERT_EQ(delivery->Submit(gen, "volumeSummary", payload, partition, offset), nullptr);
  }
  // Runs queued attempts (and what they make runnable) until none is left.
  void RunPool() {
    for (;;) {
      std::shared_ptr<pool::Task> t;
      {
        std::lock_guard lk(mu);
        if (queue.empty()) return;
        t = queue.front();
        queue.pop_front();
      }
      t->Execute();
    }
  }
  void FireRetries() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(mu);
      due.swap(retries);
    }
    for (auto& f : due) f();
  }
  std::int64_t LastMark() {
    std::lock_guard lk(mu);
    return marks.empty() ? -1 : marks.back();
  }
  std::vector<std::pair<std::int32_t, std::int64_t>> PartitionMarks() {
    std::lock_guard lk(mu);
    return partitionMarks;
  }

  static std::string Vol(const std::string& v) { return R"({"volumeID":")" + v + R"("})"; }

  // Answers the oldest dead letter not answered yet.
  void AnswerDeadLetter(errors::Err err) {
    std::function<void(errors::Err)> done;
    {
      std::lock_guard lk(mu);
      ASSERT_FALSE(deadLetterAnswers.empty());
      done = std::move(deadLetterAnswers.front());
      deadLetterAnswers.erase(deadLetterAnswers.begin());
    }
    done(std::move(err));
  }
  // Holds every attempt of `offset` under way until Release(): the event's
  // cancel token as the attempt saw it is kept.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, release = false;
    std::stop_token cancel;
    void WaitStarted() {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return started; });
    }
    void Release() {
      {
        std::lock_guard lk(m);
        release = true;
      }
      cv.notify_all();
    }
  };
  void HoldAttemptsOf(std::int64_t offset, Gate& g) {
    during = [offset, &g](Event& ev) {
      if (ev.offset != offset) return;
      std::unique_lock lk(g.m);
      g.started = true;
      g.cancel = ev.cancel;
      g.cv.notify_all();
      g.cv.wait(lk, [&] { return g.release; });
    };
  }
  std::shared_ptr<pool::Task> PopTask() {
    std::lock_guard lk(mu);
    if (queue.empty()) return nullptr;
    auto t = queue.front();
    queue.pop_front();
    return t;
  }

  testsupport::LogCapture log;
  std::size_t maxBytes = 64u << 20;
  std::size_t maxUnfinished = 50000;
  std::atomic<std::chrono::steady_clock::duration> clock{};
  std::mutex mu;
  std::deque<std::shared_ptr<pool::Task>> queue;
  std::vector<std::function<void()>> retries;
  std::vector<std::chrono::milliseconds> delays;
  std::map<std::int64_t, std::deque<Attempt>> script;  // offset -> attempts' verdicts
  std::map<std::int64_t, int> attempts;
  std::vector<std::int64_t> marks;
  std::vector<std::pair<std::int32_t, std::int64_t>> partitionMarks;
  std::vector<std::vector<std::int32_t>> handedOver;  // each call of Deps::handedOver
  std::vector<std::string> deadLetters;
  bool holdDeadLetters = false;  // answer dead letters by AnswerDeadLetter only
  std::vector<std::function<void(errors::Err)>> deadLetterAnswers;
  // Runs at the start of every attempt, outside the fixture's lock: a test
  // holds an attempt under way with it, or plays the handler.
  std::function<void(Event&)> during;
  bool poolStopped = false;
  std::shared_ptr<Delivery> delivery;
  std::shared_ptr<Delivery::Generation> gen;
};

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

TEST_F(Engine, RefusalsFinishTheEventAndGoToDeadLetters) {
  script[10] = {Attempt::Refused("Error unmarshalling volume summary JSON: bad")};
  Attempt partly;
  partly.refusals = {{"f9", "mapper_parsing_exception: failed to parse field [gid]"}};
  script[11] = {partly};
  Submit(10, "volumeSummary", "{bad");
  Submit(11, "fileInfo", Vol("a"));
  RunPool();
  EXPECT_EQ(LastMark(), 12);
  EXPECT_EQ(deadLetters,
            (std::vector<std::string>{"10:Error unmarshalling volume summary JSON: bad",
                                      "11:mapper_parsing_exception: failed to parse field [gid]"}));
  EXPECT_EQ(log.CountContaining("Event refused for good: partition 0 offset 10"), 1u);
  EXPECT_EQ(log.CountContaining("Documents refused for good: 1 of partition 0 offset 11 kind "
                                "fileInfo volume a: mapper_parsing_exception: failed to parse "
                                "field [gid]; first: f9"),
            1u);
}

// Regression: every refused document had a line of its own; a closed index
// refusing whole chunks printed tens of thousands of lines in seconds.
TEST_F(Engine, RefusedDocumentsOfAnEventAreLoggedInOneLine) {
  struct Case {
    std::int64_t offset;
    std::vector<pipeline::Refusal> refusals;
    std::string line;  // the whole message
  };
  auto many = [](int n, std::string_view reason) {
    std::vector<pipeline::Refusal> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({"f" + std::to_string(i), std::string(reason), "insights_file_info"});
    }
    return out;
  };
  const Case cases[] = {
      // A closed index refuses the whole chunk.
      {20, many(250, "index_closed_exception: closed"),
       "Documents refused for good: 250 of partition 0 offset 20 kind fileInfo volume a, index "
       "insights_file_info: index_closed_exception: closed; first: f0, f1, f2, f3, f4, ..."},
      // Mixed reasons: the first is named, the others counted.
      {21,
       {{"f7", "mapper_parsing_exception: [gid]", "insights_file_info"},
        {"f8", "illegal_argument_exception: x", "insights_file_info"},
        {"", "mapper_parsing_exception: [gid]", "insights_file_info"}},
       "Documents refused for good: 3 of partition 0 offset 21 kind fileInfo volume a, index "
       "insights_file_info: mapper_parsing_exception: [gid] (1 with other reasons); first: f7, "
       "f8, (no id)"},
  };
  std::size_t logged = 0;
  for (const auto& c : cases) {
    Attempt partly;
    partly.refusals = c.refusals;
    script[c.offset] = {partly};
    Submit(c.offset, "fileInfo", Vol("a"));
    RunPool();
    EXPECT_EQ(log.CountContaining("refused for good"), ++logged) << c.line;
    EXPECT_TRUE(log.Has("error", c.line)) << log.Text();
  }
  EXPECT_EQ(LastMark(), 22);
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

// ---- partitions handed over to another consumer ----------------------------------

using Marks = std::vector<std::pair<std::int32_t, std::int64_t>>;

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

class SmallEngine : public Engine {
 protected:
  void SetUp() override {
    maxBytes = 4096;
    Engine::SetUp();
  }
};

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

// ---- dead letters -----------------------------------------------------------------

std::uint64_t DeadLetterCount(const char* outcome) {
  return metrics::Registry()
      .Counter("dead_letters_total", "Dead letters of events refused for good, by outcome",
               {{"outcome", outcome}})
      .Value();
}

// Regression: dead letters were fire-and-forget: an event refused for good
// was committed whether or not its dead letter ever reached the broker.
TEST_F(Engine, ARefusedEventFinishesOnlyOnceItsDeadLetterIsAcknowledged) {
  holdDeadLetters = true;
  const auto produced = DeadLetterCount("produced"), failed = DeadLetterCount("failed");
  script[10] = {Attempt::Refused("Error unmarshalling volume summary JSON: bad")};
  Attempt partly;
  partly.refusals = {{"f9", "mapper_parsing_exception: failed to parse field [gid]"},
                     {"f12", "mapper_parsing_exception: failed to parse field [uid]"}};
  script[11] = {partly};
  Submit(10, "volumeSummary", "{bad");
  Submit(11, "fileInfo", Vol("a"));
  Submit(12, "volumeSummary", Vol("a"));  // the chunk's volume: not held back by its dead letter
  RunPool();
  EXPECT_EQ(attempts[12], 1);
  EXPECT_EQ(deadLetters,
            (std::vector<std::string>{"10:Error unmarshalling volume summary JSON: bad",
                                      "11:mapper_parsing_exception: failed to parse field [gid]"}));
  EXPECT_EQ(LastMark(), -1) << "nothing is committed before the broker has the dead letter";
  EXPECT_EQ(log.CountContaining("refused for good"), 0u) << "logged when the event finishes";

  AnswerDeadLetter(errors::Plain("Local: Message timed out"));  // 10's fails
  EXPECT_EQ(LastMark(), -1);
  ASSERT_EQ(delays.size(), 1u) << "produced again after a backoff";
  FireRetries();
  EXPECT_EQ(deadLetters.size(), 3u);
  AnswerDeadLetter(nullptr);  // 11's
  EXPECT_EQ(LastMark(), -1) << "10 still holds the commit";
  AnswerDeadLetter(errors::Plain("Local: Message timed out"));  // 10's second fails too
  FireRetries();
  EXPECT_EQ(deadLetters.size(), 4u);
  EXPECT_EQ(log.CountContaining("Dead letter not acknowledged, producing it again"), 1u)
      << "once per event, not per try";
  AnswerDeadLetter(nullptr);  // 10's third
  EXPECT_EQ(LastMark(), 13);
  EXPECT_EQ(DeadLetterCount("produced") - produced, 2u);
  EXPECT_EQ(DeadLetterCount("failed") - failed, 2u);
  EXPECT_EQ(log.CountContaining("Event refused for good: partition 0 offset 10"), 1u);
  // Both refused documents of the chunk in one line.
  EXPECT_EQ(log.CountContaining("Documents refused for good: 2 of partition 0 offset 11"), 1u);
  EXPECT_EQ(delivery->HeldEvents(), 0u);
}

TEST_F(Engine, ADeadLetterNotAnsweredWithinTheGraceLeavesTheEventToTheNextOwner) {
  holdDeadLetters = true;
  script[10] = {Attempt::Refused("bad")};
  SubmitTo(0, 10, "{bad");
  RunPool();
  std::vector<Delivery::PartitionClose> closed;
  delivery->BeginHandOver(gen, {0}, 10s,
                          [&](std::vector<Delivery::PartitionClose> r) { closed = std::move(r); });
  EXPECT_TRUE(closed.empty()) << "a dead letter being produced is under way: it gets the grace";
  FireRetries();  // the grace ends
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].unfinished, 1u);
  AnswerDeadLetter(nullptr);  // too late: consumed and refused again by the next owner
  EXPECT_EQ(PartitionMarks(), Marks{});
  EXPECT_EQ(delivery->HeldEvents(), 0u);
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
