// The service binary in group mode stopped by SIGTERM at any moment of its
// first rebalance, against the real stack: every start of an instance that
// joins a group with another member in it (whose rejoin makes the first
// rebalance last up to a heartbeat interval) is stopped at a random moment
// in the first 3 s after "Consuming ... as a member", and every stop must
// be an orderly one (exit status 0, no abort, no crash). The number of
// starts comes from AGGREGATOR_CLOSE_STARTS (default 5): the regular e2e
// suite runs a few, the group-stress label runs 50.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kafka_producer.h"
#include "process.h"
#include "stack_env.h"
#include "zk_settings.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Stack;

constexpr const char* kMemberLine = " as a member of the group aggregator";
constexpr auto kStopWindow = 3000ms;

std::string Bin() {
  const char* b = std::getenv("AGGREGATOR_BIN");
  return b ? b : testsupport::SourceDir() + "/build/bin/aggregator";
}

int Starts() {
  const char* n = std::getenv("AGGREGATOR_CLOSE_STARTS");
  const int v = n ? std::atoi(n) : 0;
  return v > 0 ? v : 5;
}

// One instance of the service in group mode on `topic`.
std::unique_ptr<testsupport::Process> StartMember(const std::string& name,
                                                  const std::string& topic) {
  std::map<std::string, std::string> env = {
      {"ZK_URI", Stack("ZK_URI")},
      {"ZK_DIGEST_USER", Stack("ZK_DIGEST_USER")},
      {"ZK_DIGEST_PASSWORD", Stack("ZK_DIGEST_PASSWORD")},
      {"OS_URI", Stack("OS_URI")},
      {"OS_SECURE_MODE", "yes"},
      {"KAFKA_URI", ""},
      {"AGGREGATOR_GATE_PERIOD", "0.5"},
      {"AGGREGATOR_CONSUMER_MODE", "group"},
      {"AGGREGATOR_TOPIC", topic},
      {"AGGREGATOR_HEALTH_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
      {"AGGREGATOR_DEBUG_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
  };
  const std::string log = (std::filesystem::temp_directory_path() /
                           (testsupport::UniqueName("aggregator-close-" + name) + ".log"))
                              .string();
  return std::make_unique<testsupport::Process>(std::vector<std::string>{Bin()}, env,
                                                Stack("STACK_CERTS_DIR"), log);
}

// "status 0", "signal 6 (Aborted)" ...
std::string Outcome(int status) {
  if (status < 0) return "still running after 120 s";
  if (status > 128)
    return "signal " + std::to_string(status - 128) + " (" + ::strsignal(status - 128) + ")";
  return "status " + std::to_string(status);
}

TEST(GroupClose, AStopAtAnyMomentOfTheFirstRebalanceIsOrderly) {
  if (!testsupport::StackUp()) GTEST_SKIP() << "local stack not up (scripts/stack up)";
  ASSERT_EQ(testsupport::WriteStackServiceSettings(""), "");
  testsupport::Producer producer(Stack("KAFKA_PLAIN_URI"));
  const std::string topic = testsupport::UniqueName("group-close");
  std::string err;
  ASSERT_TRUE(producer.CreateTopic(topic, 2, &err)) << err;

  // The member already in the group: each start below makes it rejoin.
  auto companion = StartMember("companion", topic);
  ASSERT_TRUE(companion->WaitForOutput("it now consumes [0 1]", 90s)) << companion->Output();

  const int starts = Starts();
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment(0, static_cast<int>(kStopWindow.count()));
  std::cout << "seed " << seed << ", " << starts << " starts\n";

  // The companion stalls now and then (frozen 400 ms in every 500), as a
  // peer starved of CPU does: the group's leader, it answers each join late,
  // so a joining member waits for its first assignment long after the group
  // answered its join, where a stop used to abort the process.
  std::optional<testsupport::Stutter> stutter(std::in_place, *companion, 400ms, 100ms);

  int bad = 0;
  for (int i = 0; i < starts; ++i) {
    auto member = StartMember("start-" + std::to_string(i), topic);
    ASSERT_TRUE(member->WaitForOutput(kMemberLine, 60s)) << member->Output();
    const auto after = std::chrono::milliseconds(moment(rng));
    std::this_thread::sleep_for(after);
    member->Signal(SIGTERM);
    const int status = member->Wait(120s);
    if (status != 0) {
      ++bad;
      ADD_FAILURE() << "start " << i << ", SIGTERM " << after.count()
                    << " ms after it joined: " << Outcome(status) << "\n"
                    << member->Output();
    }
  }
  stutter.reset();
  std::cout << bad << " of " << starts << " stops were not orderly\n";
  EXPECT_EQ(bad, 0);

  // The companion went through every rebalance and still stops in order.
  EXPECT_TRUE(companion->Running()) << companion->Output();
  companion->Signal(SIGTERM);
  EXPECT_EQ(companion->Wait(120s), 0) << companion->Output();
}

}  // namespace
