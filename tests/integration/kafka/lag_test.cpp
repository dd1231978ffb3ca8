// The consumer lag as measured on the local stack's broker, with no
// consumer running: it follows what is produced and what the group
// committed, and a partition's figures are absent (never a stale or false
// value) while the broker cannot be asked or once the partition left.
#include "kafka/lag.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "kafka_fixture.h"
#include "metrics/metrics.h"
#include "process.h"
#include "stack_env.h"

namespace {

using namespace std::chrono_literals;

// The value of one series of `set`, nothing when it is not exposed.
std::optional<double> Value(const metrics::MetricSet& set, const std::string& name,
                            const std::string& topic, int partition) {
  const std::string text = set.Expose();
  const std::string line = "\ninsights_aggregator_" + name + "{topic=\"" + topic +
                           "\",partition=\"" + std::to_string(partition) + "\"} ";
  const auto at = text.find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + line.size(), nullptr);
}

kafka::LagSettings Settings(const std::string& topic, const std::string& group,
                            metrics::MetricSet& set) {
  kafka::LagSettings s;
  s.topic = topic;
  s.group = group;
  s.setup = kafka_it::FastSetup();
  s.requestTimeout = 2s;
  s.background = false;  // each round asked for by the test
  s.registry = &set;
  return s;
}

int StackCommand(const std::string& args) {
  const std::string cmd = "'" + testsupport::SourceDir() + "/scripts/stack' " + args + " >&2";
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One step: what happens on the broker, then what a round reads.
struct Step {
  const char* what;
  int produce = 0;                 // messages produced
  std::int64_t commit = -1;        // the group commits this offset (as a closed consumer did)
  std::int64_t deleteBefore = -1;  // records before it are deleted (retention)
  double high;
  std::optional<double> committed;  // nothing: no committed_offset series
  double lag;
};

TEST(LagIT, MeasuredFromTheBrokerWhileNoConsumerRuns) {
  MQIT_REQUIRE_STACK();
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "mutual TLS" : "plain");
    kafka_it::UseBroker broker(secure);
    const std::string topic = kafka_it::NewTopic("lag");
    const std::string group = kafka_it::NewGroup();
    metrics::MetricSet set;
    kafka::LagMonitor lag(Settings(topic, group, set));
    EXPECT_FALSE(Value(set, "partition_lag", topic, 0)) << "nothing held, nothing exposed";
    lag.Hold({0});

    const Step steps[] = {
        {"empty topic", 0, -1, -1, 0, std::nullopt, 0},
        {"nothing committed: all of it is lag", 5, -1, -1, 5, std::nullopt, 5},
        {"grows as messages are produced", 3, -1, -1, 8, std::nullopt, 8},
        {"the group committed", 0, 6, -1, 8, 6, 2},
        {"grows past the commit", 4, -1, -1, 12, 6, 6},
        {"the committed position was deleted: reading starts at the oldest", 0, -1, 10, 12, 6, 2},
        {"caught up", 0, 12, -1, 12, 12, 0},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      if (s.produce > 0) kafka_it::Produce(topic, s.produce, "lag");
      if (s.commit >= 0) kafka_it::CommitFor(group, topic, s.commit);
      if (s.deleteBefore >= 0) kafka_it::DeleteRecordsBefore(topic, s.deleteBefore);
      ASSERT_TRUE(lag.Measure());
      EXPECT_EQ(Value(set, "high_watermark", topic, 0), s.high);
      EXPECT_EQ(Value(set, "committed_offset", topic, 0), s.committed);
      EXPECT_EQ(Value(set, "partition_lag", topic, 0), s.lag);
    }

    // The partition leaves this instance: its series go, and a later round
    // does not bring them back.
    lag.Release({0});
    for (const char* name : {"high_watermark", "committed_offset", "partition_lag"}) {
      EXPECT_FALSE(Value(set, name, topic, 0)) << name;
    }
    EXPECT_TRUE(lag.Measure());
    EXPECT_FALSE(Value(set, "partition_lag", topic, 0));
    EXPECT_NE(set.Expose().find("# TYPE insights_aggregator_partition_lag gauge\n"),
              std::string::npos)
        << "the family stays described";
  }
}

TEST(LagIT, AbsentWhileNoBrokerAnswers) {
  MQIT_REQUIRE_STACK();
  kafka_test::ScopedEnv env;
  env.Set("ZK_URI", std::nullopt)
      .Set("KAFKA_URI", "127.0.0.1:" + std::to_string(testsupport::FreePort()))
      .Set("KAFKA_SECURE_MODE", "no");
  metrics::MetricSet set;
  kafka::LagMonitor lag(Settings("lag-nowhere", kafka_it::NewGroup(), set));
  lag.Hold({0});
  EXPECT_FALSE(lag.Measure());
  for (const char* name : {"high_watermark", "committed_offset", "partition_lag"}) {
    EXPECT_FALSE(Value(set, name, "lag-nowhere", 0)) << name;
  }
}

// A broker that stops answering takes the figures it gave away: a
// dashboard shows a gap, not the last value frozen.
TEST(LagIT, FrozenBrokerRemovesTheFiguresUntilItAnswersAgain) {
  MQIT_REQUIRE_STACK();
  kafka_it::UseBroker broker(false);
  const std::string topic = kafka_it::NewTopic("lag");
  metrics::MetricSet set;
  kafka::LagMonitor lag(Settings(topic, kafka_it::NewGroup(), set));
  kafka_it::Produce(topic, 3, "lag");
  lag.Hold({0});
  ASSERT_TRUE(lag.Measure());
  ASSERT_EQ(Value(set, "partition_lag", topic, 0), 3);

  // The client's own time-outs do not end its questions to a frozen broker:
  // the round must still come back, without figures.
  ASSERT_EQ(StackCommand("pause kafka"), 0);
  const bool measured = lag.Measure();
  const auto whileFrozen = Value(set, "partition_lag", topic, 0);
  const bool measuredAgain = lag.Measure();  // the first questions still unanswered
  ASSERT_EQ(StackCommand("resume kafka"), 0);
  EXPECT_FALSE(measured);
  EXPECT_FALSE(measuredAgain);
  EXPECT_FALSE(whileFrozen);

  kafka_it::Produce(topic, 2, "lag");
  // The questions asked while frozen are answered once the broker is back;
  // a few rounds may pass before that.
  bool back = false;
  for (int round = 0; round < 60 && !back; ++round) {
    back = lag.Measure();
    if (!back) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(Value(set, "partition_lag", topic, 0), 5);
}

}  // namespace
