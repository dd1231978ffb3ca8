// One round of the lag monitor against a fake broker: a partition whose
// leader does not answer loses only its own figures (and spares the other
// partitions of that leader its time-out), and a leader that moved is asked
// at its new place in the next round.
#include <gtest/gtest.h>

#include <map>
#include <set>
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
  std::vector<std::int32_t> asked;  // watermark questions, in order

  kafka::LagQueries Queries() {
    kafka::LagQueries q;
    q.leaders = [this](std::map<std::int32_t, std::int32_t>& out) {
      if (!metadataAnswers) return false;
      out = leaders;
      return true;
    };
    q.watermarks = [this](std::int32_t p, std::int64_t& low, std::int64_t& high) {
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

std::set<std::int32_t> Measured(const std::map<std::int32_t, kafka::LagFigures>& got) {
  std::set<std::int32_t> out;
  for (const auto& [p, f] : got) out.insert(p);
  return out;
}

TEST(AskLag, APartitionNotAnsweredLosesOnlyItsOwnFigures) {
  struct Case {
    const char* name;
    std::set<std::int32_t> silent;
    bool metadataAnswers;
    std::set<std::int32_t> noCommitAnswer;
    std::set<std::int32_t> measured;
    std::vector<std::int32_t> asked;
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
    const auto got = kafka::AskLag(broker.Queries(), {0, 1, 2, 3}, failed);
    EXPECT_EQ(Measured(got), c.measured);
    EXPECT_EQ(broker.asked, c.asked);
    EXPECT_EQ(failed, c.failed);
  }
}

TEST(AskLag, FiguresCarryTheCommittedOffsetOrNone) {
  FakeBroker broker;
  broker.leaders = {{0, 1}, {1, 1}};
  broker.uncommitted = {1};
  bool failed = true;
  const auto got = kafka::AskLag(broker.Queries(), {0, 1}, failed);
  EXPECT_FALSE(failed);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(0).low, 0);
  EXPECT_EQ(got.at(0).high, 7);
  EXPECT_EQ(got.at(0).committed, 2);
  EXPECT_EQ(got.at(1).committed, std::nullopt);
}

// The leaders are asked in every round: a partition whose leader moved away
// from a silent broker is measured again in the very next round.
TEST(AskLag, FollowsALeaderThatMovedInTheNextRound) {
  FakeBroker broker;
  broker.leaders = {{0, 1}, {1, 2}};
  broker.silent = {2};
  bool failed = false;
  EXPECT_EQ(Measured(kafka::AskLag(broker.Queries(), {0, 1}, failed)), (std::set<std::int32_t>{0}));
  EXPECT_TRUE(failed);
  broker.leaders[1] = 1;  // the controller moved it
  EXPECT_EQ(Measured(kafka::AskLag(broker.Queries(), {0, 1}, failed)),
            (std::set<std::int32_t>{0, 1}));
  EXPECT_FALSE(failed);
}

}  // namespace
