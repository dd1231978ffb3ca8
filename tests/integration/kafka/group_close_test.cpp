// A group member closed at random moments of its first join, against the
// local stack's broker, with another member in the group that stalls now and
// then (so the group answers each join late). librdkafka before 2.3.0 aborts
// the process when a cooperative-sticky member is destroyed between its
// first JoinGroup and SyncGroup responses (librdkafka #4312, fixed by #4381):
// each member, and the companion, therefore runs in a process of its own
// (this binary, running one of the disabled cases below), whose exit status
// tells. The number of tries comes from MQ_CLOSE_TRIES (default 8).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kafka/kafka.h"
#include "kafka_fixture.h"
#include "kafka_producer.h"
#include "process.h"
#include "stack_env.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kSession = 10s;  // the service's default
constexpr int kMostAfterMs = 3500;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Run by the case below in a process of its own: a member of MQ_CLOSE_GROUP
// on MQ_CLOSE_TOPIC, closed MQ_CLOSE_AFTER_MS after it subscribed.
TEST(GroupClose, DISABLED_OneMemberClosedDuringItsFirstJoin) {
  kafka_it::UseBroker broker(false);
  auto [c, err] = kafka::NewConsumer(
      Env("MQ_CLOSE_TOPIC"), {kafka::JoinGroup({Env("MQ_CLOSE_GROUP"), kSession}), kafka::Manual()},
      kafka_it::FastSetup());
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  ASSERT_EQ(c->Handle([](const kafka::Message&) { return errors::Err{}; }), nullptr);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::atoi(Env("MQ_CLOSE_AFTER_MS").c_str())));
  EXPECT_EQ(c->Close(), nullptr);
  c.reset();
}

std::atomic<bool> companionStop{false};

// Run by the case below in a process of its own: the member already in the
// group, until SIGTERM.
TEST(GroupClose, DISABLED_Companion) {
  kafka_it::UseBroker broker(false);
  std::signal(SIGTERM, [](int) { companionStop = true; });
  auto [c, err] = kafka::NewConsumer(
      Env("MQ_CLOSE_TOPIC"), {kafka::JoinGroup({Env("MQ_CLOSE_GROUP"), kSession}), kafka::Manual()},
      kafka_it::FastSetup());
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  ASSERT_EQ(c->Handle([](const kafka::Message&) { return errors::Err{}; }), nullptr);
  bool told = false;
  while (!companionStop) {
    if (!told && c->Assigned() == std::vector<std::int32_t>{0, 1}) {
      std::cout << "companion holds [0 1]" << std::endl;
      told = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(c->Close(), nullptr);
}

TEST(GroupClose, AMemberClosedAtAnyMomentOfItsFirstJoinEndsInOrder) {
  MQIT_REQUIRE_STACK();
  const std::string home = std::filesystem::current_path().string();  // where the children start
  kafka_it::UseBroker broker(false);
  testsupport::Producer producer(kafka_it::Stack("KAFKA_PLAIN_URI"));
  const std::string topic = testsupport::UniqueName("mq-close");
  const std::string group = kafka_it::NewGroup();
  std::string perr;
  ASSERT_TRUE(producer.CreateTopic(topic, 2, &perr)) << perr;

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto run = [&](const std::string& which, std::map<std::string, std::string> env) {
    env["MQ_CLOSE_TOPIC"] = topic;
    env["MQ_CLOSE_GROUP"] = group;
    const std::string log = (std::filesystem::temp_directory_path() /
                             (testsupport::UniqueName("mq-close-" + which) + ".log"))
                                .string();
    return std::make_unique<testsupport::Process>(
        std::vector<std::string>{self, "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=GroupClose.DISABLED_" + which},
        env, home, log);
  };
  auto companion = run("Companion", {});
  ASSERT_TRUE(companion->WaitForOutput("companion holds [0 1]", 60s)) << companion->Output();
  // The companion stalls now and then (frozen 400 ms in every 500), as a
  // member starved of CPU does: the group's leader, it answers each join
  // late, so a joining member waits for its first assignment long after the
  // group answered its join, the window where its destroy aborts.
  std::optional<testsupport::Stutter> stutter(std::in_place, *companion, 400ms, 100ms);

  const int asked = std::atoi(Env("MQ_CLOSE_TRIES").c_str());
  const int tries = asked > 0 ? asked : 8;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> after(0, kMostAfterMs);
  std::cout << "seed " << seed << ", " << tries << " tries" << std::endl;
  int bad = 0;
  for (int i = 0; i < tries; ++i) {
    const int ms = after(rng);
    auto member =
        run("OneMemberClosedDuringItsFirstJoin", {{"MQ_CLOSE_AFTER_MS", std::to_string(ms)}});
    const int status = member->Wait(120s);
    if (status != 0) {
      ++bad;
      ADD_FAILURE() << "try " << i << ", closed " << ms << " ms after it subscribed: exit "
                    << status << "\n"
                    << member->Output();
    }
  }
  std::cout << bad << " of " << tries << " closes did not end in order" << std::endl;
  EXPECT_EQ(bad, 0);
  stutter.reset();
  companion->Signal(SIGTERM);
  EXPECT_EQ(companion->Wait(60s), 0) << companion->Output();
}

}  // namespace
