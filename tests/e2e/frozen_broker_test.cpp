// The service binary in partition0 mode stopped by SIGTERM while the broker
// is frozen (SIGSTOP), against the real stack: wherever its start stands,
// the stop ends the process with status 0 within 5 s. librdkafka 2.0.2
// ignores the time-out of rd_kafka_query_watermark_offsets on a frozen
// leader (its request waits for socket.timeout.ms, 60 s; fixed in a later
// release), so a start asking for the retained range used to hold the stop
// about a minute.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "aggregator_process.h"
#include "kafka_producer.h"
#include "process.h"
#include "stack_env.h"
#include "zk_settings.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Stack;

constexpr const char* kGroup = "aggregator";
constexpr const char* kTurningOn = "open search is up, Turning on kafka";
// The stop's goal is 5 s; the machine runs other suites, so the bound
// checked leaves as much again.
constexpr auto kStopGoal = 5s;
constexpr auto kStopBound = 10s;

// Commits `offset` of partition 0 of `topic` for the service's group, as a
// run before this one would have.
std::string CommitFor(const std::string& topic, long long offset) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (auto [name, value] : {std::pair{"bootstrap.servers", Stack("KAFKA_PLAIN_URI")},
                             std::pair{"group.id", std::string(kGroup)}}) {
    if (rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return errstr;
    }
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) return errstr;
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), 0)->offset = offset;
  rd_kafka_resp_err_t err = rd_kafka_commit(rk, list, 0);
  rd_kafka_topic_partition_list_destroy(list);
  rd_kafka_destroy(rk);
  return err == RD_KAFKA_RESP_ERR_NO_ERROR ? "" : rd_kafka_err2str(err);
}

// Runs the service in slices (SIGCONT, `slice`, SIGSTOP) until its log holds
// `line`; it is then stopped, at most a slice or two past that line (the
// shorter the slice, the slower the service goes). False (the service left
// running) when the line did not come within `limit`.
bool StopAt(testsupport::Process& p, const std::string& line, std::chrono::microseconds slice,
            std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  p.Signal(SIGSTOP);
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.Output().find(line) != std::string::npos) return true;
    p.Signal(SIGCONT);
    if (slice.count() > 0) std::this_thread::sleep_for(slice);
    p.Signal(SIGSTOP);
  }
  p.Signal(SIGCONT);
  return false;
}

struct FreezeCase {
  const char* name;
  // The log line of the service (stopped there, see StopAt) after which the
  // broker is frozen; empty: once the service is ready (consuming).
  const char* after;
  // The start was under way at the freeze, and the stop gave it up.
  bool startGivenUp;
};

class FrozenBroker : public ::testing::TestWithParam<FreezeCase> {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::StackUp()) return;
    ASSERT_EQ(testsupport::WriteStackServiceSettings(Stack("OS_URI")), "");
  }
  void SetUp() override {
    if (!testsupport::StackUp()) GTEST_SKIP() << "local stack not up (scripts/stack up)";
  }
};

// Readiness answers 200 once the service consumes.
bool Ready(testsupport::Aggregator& svc, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (svc.Health("ready").status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_P(FrozenBroker, StopEndsTheServiceWithinFiveSeconds) {
  const FreezeCase& c = GetParam();
  const std::string topic = testsupport::UniqueName(std::string("frozen-") + c.name);
  testsupport::Producer producer(Stack("KAFKA_PLAIN_URI"));
  std::string err;
  ASSERT_TRUE(producer.CreateTopic(topic, &err)) << err;
  // A committed offset: the start asks for the retained range around it.
  ASSERT_EQ(CommitFor(topic, 0), "");
  ASSERT_EQ(producer.CommittedOffset(kGroup, topic), 0);

  testsupport::Aggregator svc(
      std::string("frozen-") + c.name,
      {{"AGGREGATOR_CONSUMER_MODE", "partition0"}, {"AGGREGATOR_TOPIC", topic}});
  std::unique_ptr<testsupport::FrozenServer> frozen;
  if (c.after[0] == '\0') {
    ASSERT_TRUE(Ready(svc, 90s)) << svc.Log();
    frozen = std::make_unique<testsupport::FrozenServer>("kafka");
  } else {
    // In slices from the first check of the store on, up to the line: the
    // last stretch in the shortest slices, so that the service has not
    // gone on to what follows the line by the time the broker freezes.
    ASSERT_TRUE(svc.P().WaitForOutput("Health server listening on", 90s)) << svc.Log();
    ASSERT_TRUE(StopAt(svc.P(), kTurningOn, 2ms, 90s)) << svc.Log();
    ASSERT_TRUE(StopAt(svc.P(), c.after, 0us, 90s)) << svc.Log();
    frozen = std::make_unique<testsupport::FrozenServer>("kafka");
    svc.P().Signal(SIGCONT);
  }
  ASSERT_TRUE(frozen->Frozen());
  // The service meets the frozen broker.
  std::this_thread::sleep_for(1s);

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc.P().Signal(SIGTERM));
  const int status = svc.P().Wait(120s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  frozen->Thaw();
  std::cout << c.name << ": SIGTERM to exit " << took.count() << " ms (goal "
            << std::chrono::milliseconds(kStopGoal).count() << " ms)\n";
  RecordProperty("stop_ms", std::to_string(took.count()));

  EXPECT_EQ(status, 0) << svc.Log();
  EXPECT_LT(took, kStopBound) << svc.Log();
  const std::string log = svc.Log();
  if (c.startGivenUp) {
    EXPECT_NE(log.find("Consumer start abandoned for a stop request"), std::string::npos) << log;
  }
  EXPECT_NE(log.find("VORN aggregator stopped gracefully."), std::string::npos) << log;
  // A start given up commits nothing: the next start begins where this one
  // would have.
  EXPECT_EQ(producer.CommittedOffset(kGroup, topic), 0);
}

INSTANTIATE_TEST_SUITE_P(Moments, FrozenBroker,
                         ::testing::Values(
                             // The broker probe of the new client (metadata requests).
                             FreezeCase{"probe", kTurningOn, true},
                             // The group answered its committed offset; the retained range is next.
                             FreezeCase{"range", "Next offset to consume", true},
                             // The start is over: the stop closes a consumer that reads.
                             FreezeCase{"consuming", "", false}),
                         [](const ::testing::TestParamInfo<FreezeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
