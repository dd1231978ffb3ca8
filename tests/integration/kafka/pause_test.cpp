// The owner's back-pressure against the local stack's broker: a partition
// the owner is full for gets no new message, the intake keeps polling (the
// other partitions keep flowing and a group member keeps its place past its
// poll deadline), and once the owner has room again every message held back
// arrives, once each, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kafka/kafka.h"
#include "kafka_fixture.h"
#include "kafka_producer.h"
#include "log_capture.h"
#include "stack_env.h"

namespace {

using namespace std::chrono_literals;

// The smallest session timeout a broker accepts by default; the member's
// poll deadline is set as short.
constexpr auto kShortDeadline = 6000ms;

struct Mode {
  const char* name;
  bool member;
  int partitions;                  // of the topic
  std::chrono::milliseconds hold;  // how long the owner stays full
};

class Received {
 public:
  void Add(const kafka::Message& m) {
    std::lock_guard lk(mu_);
    got_[m.Partition].push_back(m.Offset);
  }
  std::vector<std::int64_t> Of(std::int32_t partition) {
    std::lock_guard lk(mu_);
    return got_[partition];
  }
  bool WaitFor(std::int32_t partition, std::size_t n, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Of(partition).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::int32_t, std::vector<std::int64_t>> got_;  // guarded by mu_
};

std::vector<std::int64_t> Range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t o = from; o < to; ++o) out.push_back(o);
  return out;
}

class Pause : public ::testing::TestWithParam<Mode> {};

TEST_P(Pause, AFullPartitionWaitsOnTheBrokerWhileTheIntakeKeepsPolling) {
  MQIT_REQUIRE_STACK();
  const Mode mode = GetParam();
  kafka_it::UseBroker broker(false);
  testsupport::LogCapture log;
  testsupport::Producer producer(kafka_it::Stack("KAFKA_PLAIN_URI"));
  const std::string topic = testsupport::UniqueName("mq-pause");
  const std::string group = kafka_it::NewGroup();
  std::string err;
  ASSERT_TRUE(producer.CreateTopic(topic, mode.partitions, &err)) << err;
  auto send = [&](int partition, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_GE(producer.SendTo(topic, partition, "k", "v", &err), 0) << err;
  };

  std::vector<kafka::ConsumerOption> options = {kafka::Manual(), kafka::Oldest()};
  if (mode.member) {
    kafka::GroupSettings settings{group, kShortDeadline};
    settings.maxPollInterval = kShortDeadline;
    options.push_back(kafka::JoinGroup(settings));
  } else {
    options.push_back(kafka::ManageOffset(group));
  }
  auto [consumer, cerr] = kafka::NewConsumer(topic, std::move(options), kafka_it::FastSetup());
  ASSERT_EQ(cerr, nullptr) << errors::Text(cerr);

  Received got;
  std::atomic<bool> full0{false};
  std::atomic<int> assigned{0}, revoked{0}, lost{0};
  kafka::Intake intake;
  intake.handler = [&](const kafka::Message& m) {
    got.Add(m);
    return errors::Err{};
  };
  intake.full = [&](std::int32_t partition) { return partition == 0 && full0.load(); };
  intake.events.assigned = [&](const std::vector<std::int32_t>&) { ++assigned; };
  intake.events.revoked = [&](const std::vector<std::int32_t>&) { ++revoked; };
  intake.events.lost = [&](const std::vector<std::int32_t>&) { ++lost; };
  ASSERT_EQ(consumer->Handle(std::move(intake)), nullptr);
  EXPECT_TRUE(consumer->Consuming());

  // Flowing: what is produced arrives.
  send(0, 3);
  ASSERT_TRUE(got.WaitFor(0, 3)) << log.Text();

  // The owner is full: the message on its way still arrives, then nothing
  // more of partition 0 while the other partition keeps flowing.
  full0 = true;
  send(0, 1);
  ASSERT_TRUE(got.WaitFor(0, 4)) << log.Text();
  send(0, 10);
  if (mode.partitions > 1) send(1, 5);
  std::this_thread::sleep_for(mode.hold);
  EXPECT_EQ(got.Of(0), Range(0, 4)) << "nothing new of a held partition";
  if (mode.partitions > 1) {
    EXPECT_EQ(got.Of(1), Range(0, 5)) << "the other partition keeps flowing";
  }
  if (mode.member) {
    EXPECT_EQ(consumer->Assigned(), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(assigned.load(), 1) << log.Text();
    EXPECT_EQ(revoked.load(), 0) << log.Text();
    EXPECT_EQ(lost.load(), 0) << log.Text();
  }

  // Room again: what waited on the broker arrives, once each, in order.
  full0 = false;
  ASSERT_TRUE(got.WaitFor(0, 14)) << log.Text();
  std::this_thread::sleep_for(500ms);  // a duplicate would show by now
  EXPECT_EQ(got.Of(0), Range(0, 14));
  if (mode.member) {
    EXPECT_EQ(assigned.load(), 1) << log.Text();
  }
  EXPECT_EQ(consumer->Close(), nullptr);
}

// A partition held back when the group moves it to another member, and
// later back, flows again: the client would otherwise keep it paused into
// the member's next tenure, where nobody knows of the pause.
TEST(PauseAcrossRebalance, AHeldPartitionThatLeavesAndComesBackFlows) {
  MQIT_REQUIRE_STACK();
  kafka_it::UseBroker broker(false);
  testsupport::LogCapture log;
  testsupport::Producer producer(kafka_it::Stack("KAFKA_PLAIN_URI"));
  const std::string topic = testsupport::UniqueName("mq-pause-move");
  const std::string group = kafka_it::NewGroup();
  std::string err;
  ASSERT_TRUE(producer.CreateTopic(topic, 2, &err)) << err;
  auto send = [&](int partition) {
    ASSERT_GE(producer.SendTo(topic, partition, "k", "v", &err), 0) << err;
  };
  auto member = [&](Received& got, std::atomic<bool>* full) {
    auto [c, cerr] = kafka::NewConsumer(
        topic, {kafka::JoinGroup({group, kShortDeadline}), kafka::Manual()}, kafka_it::FastSetup());
    EXPECT_EQ(cerr, nullptr) << errors::Text(cerr);
    kafka::Intake intake;
    intake.handler = [&got](const kafka::Message& m) {
      got.Add(m);
      return errors::Err{};
    };
    if (full != nullptr) intake.full = [full](std::int32_t) { return full->load(); };
    EXPECT_EQ(c->Handle(std::move(intake)), nullptr);
    return c;
  };
  auto waitAssigned = [](kafka::Consumer& c, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (c.Assigned().size() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };

  // The first member holds both partitions back.
  Received gotA, gotB;
  std::atomic<bool> fullA{true};
  auto a = member(gotA, &fullA);
  ASSERT_TRUE(waitAssigned(*a, 2)) << log.Text();
  send(0);
  send(1);
  ASSERT_TRUE(gotA.WaitFor(0, 1) && gotA.WaitFor(1, 1)) << log.Text();
  std::this_thread::sleep_for(500ms);

  // A second member takes one of them over, then leaves: it comes back.
  auto b = member(gotB, nullptr);
  ASSERT_TRUE(waitAssigned(*b, 1)) << log.Text();
  const std::int32_t moved = b->Assigned().front();
  ASSERT_TRUE(waitAssigned(*a, 1)) << log.Text();
  fullA = false;
  ASSERT_EQ(b->Close(), nullptr);
  ASSERT_TRUE(waitAssigned(*a, 2)) << log.Text();

  // What is produced to it now reaches the first member.
  send(moved);
  send(moved);
  EXPECT_TRUE(gotA.WaitFor(moved, 3, 30s)) << log.Text();
  const auto offsets = gotA.Of(moved);
  EXPECT_NE(std::find(offsets.begin(), offsets.end(), 2), offsets.end()) << log.Text();
  EXPECT_EQ(a->Close(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, Pause,
                         ::testing::Values(Mode{"Partition0", false, 1, 3000ms},
                                           // Held well past the member's poll deadline and session.
                                           Mode{"GroupMember", true, 2, kShortDeadline + 4000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
