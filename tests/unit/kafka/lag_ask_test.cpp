// One round of the lag monitor against a fake broker: a partition whose
// leader does not answer loses only its own figures (and spares the other
// partitions of that leader its time-out), and a leader that moved is asked
// at its new place in the next round.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kafka/lag.h"

namespace {

// Partitions with their leaders, some brokers silent.
struct FakeBroker {
  std::map<std::int32_t, std::int32_t> leaders;
  std::set<std::int32_t> silent;       // brokers that answer nothing
  std::set<std::int32_t> uncommitted;  // partitions the group committed nothing of
  std::set<std::int32_t> noCommitAnswer;
  bool metadataAnswers = true;
  std::mutex mu;                    // the questions come from threads of their own
  std::vector<std::int32_t> asked;  // watermark questions, in order per leader

  std::multiset<std::int32_t> Asked() {
    std::lock_guard lk(mu);
    return {asked.begin(), asked.end()};
  }

  // What one round's thread asks (the fake outlives every round here).
  std::function<kafka::LagQueries()> Factory() {
    return [this] { return Queries(); };
  }

  // Every question answers at once, so a generous deadline is never reached.
  std::map<std::int32_t, kafka::LagFigures> Round(const std::vector<std::int32_t>& parts,
                                                  bool& failed) {
    bool stuck = false;
    auto got =
        kafka::AskLagWithin(Factory(), parts, std::chrono::seconds(30), inFlight, failed, stuck);
    EXPECT_FALSE(stuck);
    return got;
  }
  kafka::LagInFlight inFlight;

  kafka::LagQueries Queries() {
    kafka::LagQueries q;
    q.leaders = [this](std::map<std::int32_t, std::int32_t>& out) {
      if (!metadataAnswers) return false;
      out = leaders;
      return true;
    };
    q.watermarks = [this](std::int32_t p, std::int64_t& low, std::int64_t& high) {
      std::lock_guard lk(mu);
      asked.push_back(p);
      if (silent.contains(leaders.at(p))) return false;
      low = 10 * p;
      high = 10 * p + 7;
      return true;
    };
    q.committed = [this](const std::vector<std::int32_t>& parts,
                         std::map<std::int32_t, std::optional<std::int64_t>>& out) {
      for (std::int32_t p : parts) {
        if (noCommitAnswer.contains(p)) continue;
        out[p] = uncommitted.contains(p) ? std::nullopt : std::optional<std::int64_t>(10 * p + 2);
      }
      return true;
    };
    return q;
  }
};

// The partitions with every figure (end, committed offset, lag).
std::set<std::int32_t> Measured(const std::map<std::int32_t, kafka::LagFigures>& got) {
  std::set<std::int32_t> out;
  for (const auto& [p, f] : got) {
    if (f.committedKnown) out.insert(p);
  }
  return out;
}

TEST(AskLagWithin, APartitionNotAnsweredLosesOnlyItsOwnFigures) {
  struct Case {
    const char* name;
    std::set<std::int32_t> silent;
    bool metadataAnswers;
    std::set<std::int32_t> noCommitAnswer;
    std::set<std::int32_t> measured;
    std::multiset<std::int32_t> asked;
    bool failed;
  };
  // Partitions 0 and 2 led by broker 1, 1 by broker 2, 3 by broker 3.
  const Case cases[] = {
      {"every leader answers", {}, true, {}, {0, 1, 2, 3}, {0, 1, 2, 3}, false},
      {"one leader silent", {2}, true, {}, {0, 2, 3}, {0, 1, 2, 3}, true},
      // its other partition is not asked: it would wait out the time-out too
      {"leader of two silent", {1}, true, {}, {1, 3}, {0, 1, 3}, true},
      {"no committed offset answered for one", {}, true, {3}, {0, 1, 2}, {0, 1, 2, 3}, true},
      // leaders unknown: the first silence ends the round as before
      {"leaders unknown, one silent", {1}, false, {}, {}, {0}, true},
      {"leaders unknown, all answer", {}, false, {}, {0, 1, 2, 3}, {0, 1, 2, 3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    broker.leaders = {{0, 1}, {1, 2}, {2, 1}, {3, 3}};
    broker.silent = c.silent;
    broker.metadataAnswers = c.metadataAnswers;
    broker.noCommitAnswer = c.noCommitAnswer;
    bool failed = false;
    const auto got = broker.Round({0, 1, 2, 3}, failed);
    EXPECT_EQ(Measured(got), c.measured);
    EXPECT_EQ(broker.Asked(), c.asked);
    EXPECT_EQ(failed, c.failed);
  }
}

TEST(AskLagWithin, FiguresCarryTheCommittedOffsetOrNone) {
  FakeBroker broker;
  broker.leaders = {{0, 1}, {1, 1}};
  broker.uncommitted = {1};
  bool failed = true;
  const auto got = broker.Round({0, 1}, failed);
  EXPECT_FALSE(failed);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(0).low, 0);
  EXPECT_EQ(got.at(0).high, 7);
  EXPECT_EQ(got.at(0).committed, 2);
  EXPECT_EQ(got.at(1).committed, std::nullopt);
}

// The leaders are asked in every round: a partition whose leader moved away
// from a silent broker is measured again in the very next round.
TEST(AskLagWithin, FollowsALeaderThatMovedInTheNextRound) {
  FakeBroker broker;
  broker.leaders = {{0, 1}, {1, 2}};
  broker.silent = {2};
  bool failed = false;
  EXPECT_EQ(Measured(broker.Round({0, 1}, failed)), (std::set<std::int32_t>{0}));
  EXPECT_TRUE(failed);
  broker.leaders[1] = 1;  // the controller moved it
  EXPECT_EQ(Measured(broker.Round({0, 1}, failed)), (std::set<std::int32_t>{0, 1}));
  EXPECT_FALSE(failed);
}

// A broker that died or froze: its questions do not return until it is let
// go (librdkafka 2.0.2 holds them for minutes, whatever their time-out).
// Shared with the questions' threads, which may outlive a round.
struct HangingBroker {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::int32_t, std::int32_t> leaders;
  std::set<std::int32_t> hanging;  // brokers whose questions hang
  bool committedHangs = false;
  std::map<std::int32_t, int> asked;  // watermark questions per partition

  void Hang(std::unique_lock<std::mutex>& lk, auto still) { cv.wait(lk, still); }
  void LetGo() {
    {
      std::lock_guard lk(mu);
      hanging.clear();
      committedHangs = false;
    }
    cv.notify_all();
  }

  static std::function<kafka::LagQueries()> Queries(const std::shared_ptr<HangingBroker>& b) {
    return [b] {
      kafka::LagQueries q;
      q.leaders = [b](std::map<std::int32_t, std::int32_t>& out) {
        std::lock_guard lk(b->mu);
        out = b->leaders;
        return true;
      };
      q.watermarks = [b](std::int32_t p, std::int64_t& low, std::int64_t& high) {
        std::unique_lock lk(b->mu);
        ++b->asked[p];
        const std::int32_t leader = b->leaders.at(p);
        b->Hang(lk, [&] { return !b->hanging.contains(leader); });
        low = 0;
        high = 10 + p;
        return true;
      };
      q.committed = [b](const std::vector<std::int32_t>& parts,
                        std::map<std::int32_t, std::optional<std::int64_t>>& out) {
        std::unique_lock lk(b->mu);
        b->Hang(lk, [&] { return !b->committedHangs; });
        for (std::int32_t p : parts) out[p] = 5;
        return true;
      };
      return q;
    };
  }
};

std::set<std::int32_t> WithLag(const std::map<std::int32_t, kafka::LagFigures>& got) {
  std::set<std::int32_t> out;
  for (const auto& [p, f] : got) {
    if (f.committedKnown) out.insert(p);
  }
  return out;
}

// A leader whose questions hang takes only its own partitions' figures, is
// not asked again while its question is out, and once the cluster moved its
// partitions they are measured at their new leader in the next round.
TEST(AskLagWithin, AHangingLeaderCostsOnlyItsPartitionsAndIsNotAskedAgain) {
  auto broker = std::make_shared<HangingBroker>();
  broker->leaders = {{0, 1}, {1, 2}, {2, 1}, {3, 3}};
  broker->hanging = {1};
  kafka::LagInFlight inFlight;
  const auto queries = HangingBroker::Queries(broker);
  bool failed = false, stuck = false;

  auto got = kafka::AskLagWithin(queries, {0, 1, 2, 3}, std::chrono::milliseconds(300), inFlight,
                                 failed, stuck);
  EXPECT_EQ(WithLag(got), (std::set<std::int32_t>{1, 3}));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(stuck);

  // Still hanging: broker 1 is not asked a second time.
  got = kafka::AskLagWithin(queries, {0, 1, 2, 3}, std::chrono::milliseconds(300), inFlight, failed,
                            stuck);
  EXPECT_EQ(WithLag(got), (std::set<std::int32_t>{1, 3}));
  {
    std::lock_guard lk(broker->mu);
    EXPECT_EQ(broker->asked[0], 1) << "a hanging leader was asked again";
    EXPECT_EQ(broker->asked[2], 0) << "the hanging leader's next partition was asked";
    // The cluster fences broker 1 and moves its partitions.
    broker->leaders[0] = 2;
    broker->leaders[2] = 3;
  }
  got = kafka::AskLagWithin(queries, {0, 1, 2, 3}, std::chrono::milliseconds(300), inFlight, failed,
                            stuck);
  EXPECT_EQ(WithLag(got), (std::set<std::int32_t>{0, 1, 2, 3}));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(stuck);
  broker->LetGo();
}

// The group's coordinator hanging: every partition keeps its end, none its
// committed offset or lag; the next round asks no second committed
// question while the first is out.
TEST(AskLagWithin, AHangingCoordinatorLeavesTheEndsKnown) {
  auto broker = std::make_shared<HangingBroker>();
  broker->leaders = {{0, 1}, {1, 2}};
  broker->committedHangs = true;
  kafka::LagInFlight inFlight;
  bool failed = false, stuck = false;
  auto got = kafka::AskLagWithin(HangingBroker::Queries(broker), {0, 1},
                                 std::chrono::milliseconds(300), inFlight, failed, stuck);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(1).high, 11);
  EXPECT_FALSE(got.at(0).committedKnown);
  EXPECT_FALSE(got.at(1).committedKnown);
  EXPECT_TRUE(stuck);
  broker->LetGo();
  // Once it returned, the next round asks again and has everything.
  for (int i = 0; i < 100 && inFlight.committed; ++i) {
    got = kafka::AskLagWithin(HangingBroker::Queries(broker), {0, 1},
                              std::chrono::milliseconds(300), inFlight, failed, stuck);
    if (WithLag(got).size() == 2) break;
  }
  EXPECT_EQ(WithLag(got), (std::set<std::int32_t>{0, 1}));
  EXPECT_EQ(got.at(0).committed, 5);
}

}  // namespace

namespace {

// The questions' threads are joined: once a round returned, every question
// it asked and saw answered has let go of what its thread held (the
// queries), and a question left out is joined by the round after it
// returned, or by the LagInFlight that holds it.
TEST(AskLagWithin, TheThreadsOfAnsweredQuestionsAreJoined) {
  auto broker = std::make_shared<HangingBroker>();
  broker->leaders = {{0, 1}, {1, 2}, {2, 3}};
  std::function<kafka::LagQueries()> queries = HangingBroker::Queries(broker);
  const long held = broker.use_count();  // here and in `queries`
  kafka::LagInFlight inFlight;
  bool failed = false, stuck = false;
  for (int round = 0; round < 20; ++round) {
    kafka::AskLagWithin(queries, {0, 1, 2}, std::chrono::seconds(30), inFlight, failed, stuck);
    ASSERT_FALSE(stuck);
    ASSERT_EQ(broker.use_count(), held) << "round " << round << ": a question's thread runs on";
  }

  // A leader hanging past the deadline: its question stays out, then
  // returns and is joined by the next round.
  {
    std::lock_guard lk(broker->mu);
    broker->hanging = {2};
  }
  kafka::AskLagWithin(queries, {0, 1, 2}, std::chrono::milliseconds(100), inFlight, failed, stuck);
  EXPECT_TRUE(stuck);
  EXPECT_GT(broker.use_count(), held);
  broker->LetGo();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kafka::AskLagWithin(queries, {0, 1, 2}, std::chrono::seconds(30), inFlight, failed, stuck);
  } while (failed);  // until the question out returned and broker 2 was asked again
  EXPECT_EQ(broker.use_count(), held);
}

}  // namespace
