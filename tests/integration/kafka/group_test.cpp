// Group members against the local stack's broker: two consumers of one
// group share a topic's partitions, a revoked partition is committed as its
// owner marked it before the next owner starts on it, and a member that
// closes leaves its partitions to the other at its committed position.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kafka/kafka.h"
#include "kafka_fixture.h"
#include "kafka_producer.h"
#include "log_capture.h"
#include "stack_env.h"

namespace {

using namespace std::chrono_literals;
using Partitions = std::vector<std::int32_t>;

constexpr int kPartitions = 3;
constexpr int kPerPartition = 4;

// One member: what it received per partition, and what the group did to it.
class Member {
 public:
  // On a revoke it marks `markOnRevoke` on each partition it gives up, as
  // the service marks what finished before it lets a partition go.
  // With `markEach`, every message is marked as soon as it arrives, as a
  // busy service marks its events: there is something to commit every round.
  Member(const std::string& topic, const std::string& group, std::int64_t markOnRevoke,
         bool markEach = false)
      : markOnRevoke_(markOnRevoke), markEach_(markEach) {
    auto [c, err] = kafka::NewConsumer(topic, {kafka::JoinGroup({group, 10s}), kafka::Manual()},
                                       kafka_it::FastSetup());
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    consumer_ = c;
  }
  ~Member() {
    if (consumer_) consumer_->Close();
  }

  void Start() {
    kafka::GroupEvents events;
    events.revoked = [this](const Partitions& ps) {
      if (markOnRevoke_ >= 0) {
        for (std::int32_t p : ps) consumer_->CommitOffset(p, markOnRevoke_);
      }
      std::lock_guard lk(mu_);
      revoked_.insert(revoked_.end(), ps.begin(), ps.end());
    };
    events.lost = [this](const Partitions& ps) {
      std::lock_guard lk(mu_);
      lost_.insert(lost_.end(), ps.begin(), ps.end());
    };
    ASSERT_EQ(consumer_->Handle(
                  [this](const kafka::Message& m) {
                    if (markEach_) consumer_->CommitOffset(m.Partition, m.Offset);
                    std::lock_guard lk(mu_);
                    got_[m.Partition].push_back(m.Offset);
                    return errors::Err{};
                  },
                  std::move(events)),
              nullptr);
  }

  bool WaitAssigned(const Partitions& want) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (consumer_->Assigned() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::size_t Received() {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& [p, offsets] : got_) n += offsets.size();
    return n;
  }
  std::vector<std::int64_t> Offsets(std::int32_t partition) {
    std::lock_guard lk(mu_);
    return got_[partition];
  }
  Partitions Revoked() {
    std::lock_guard lk(mu_);
    return revoked_;
  }
  Partitions Lost() {
    std::lock_guard lk(mu_);
    return lost_;
  }
  kafka::Consumer& C() { return *consumer_; }

 private:
  const std::int64_t markOnRevoke_;
  const bool markEach_;
  std::shared_ptr<kafka::Consumer> consumer_;
  std::mutex mu_;
  std::map<std::int32_t, std::vector<std::int64_t>> got_;  // guarded by mu_
  Partitions revoked_;                                     // guarded by mu_
  Partitions lost_;                                        // guarded by mu_
};

TEST(GroupMembers, ShareTheTopicAndHandPartitionsOverAtTheirCommittedPosition) {
  MQIT_REQUIRE_STACK();
  kafka_it::UseBroker broker(false);
  testsupport::Producer producer(kafka_it::Stack("KAFKA_PLAIN_URI"));
  const std::string topic = testsupport::UniqueName("mq-members");
  const std::string group = kafka_it::NewGroup();
  std::string err;
  ASSERT_TRUE(producer.CreateTopic(topic, kPartitions, &err)) << err;
  for (int p = 0; p < kPartitions; ++p) {
    for (int i = 0; i < kPerPartition; ++i) {
      ASSERT_GE(producer.SendTo(topic, p, "k", "v" + std::to_string(i), &err), 0) << err;
    }
  }
  testsupport::LogCapture log;

  // Alone, the first member gets every partition, from the oldest message.
  Member first(topic, group, 2);
  first.Start();
  ASSERT_TRUE(first.WaitAssigned({0, 1, 2})) << log.Text();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (first.Received() < kPartitions * kPerPartition &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(first.Received(), static_cast<std::size_t>(kPartitions * kPerPartition));
  // Offsets 0 and 1 of every partition are finished.
  for (int p = 0; p < kPartitions; ++p) first.C().CommitOffset(p, 1);

  // A second member joins: the group moves some partitions to it. The first
  // marked offset 2 of them as it let them go, so the second starts at 3.
  Member second(topic, group, 2);
  second.Start();
  deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline &&
         (second.C().Assigned().empty() ||
          first.C().Assigned().size() + second.C().Assigned().size() != kPartitions)) {
    std::this_thread::sleep_for(20ms);
  }
  const Partitions moved = second.C().Assigned();
  ASSERT_FALSE(moved.empty()) << log.Text();
  Partitions revoked = first.Revoked();
  std::sort(revoked.begin(), revoked.end());
  EXPECT_EQ(revoked, moved) << "only the partitions that changed hands were revoked";
  for (std::int32_t p : moved) {
    deadline = std::chrono::steady_clock::now() + 60s;
    while (second.Offsets(p).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(second.Offsets(p), std::vector<std::int64_t>{3}) << "partition " << p;
    // The old owner's late mark of a partition it no longer holds is ignored.
    first.C().CommitOffset(p, 3);
  }
  std::this_thread::sleep_for(2500ms);  // past an automatic commit
  for (std::int32_t p : moved) {
    EXPECT_EQ(producer.CommittedOffset(group, topic, p), 3) << "partition " << p;
  }

  // The first member closes: it commits its marks and leaves, and the second
  // takes the rest over at once, at offset 2.
  Partitions kept = first.C().Assigned();
  ASSERT_FALSE(kept.empty());
  ASSERT_EQ(first.C().Close(), nullptr);
  ASSERT_TRUE(second.WaitAssigned({0, 1, 2})) << log.Text();
  for (std::int32_t p : kept) {
    deadline = std::chrono::steady_clock::now() + 60s;
    while (second.Offsets(p).size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(second.Offsets(p), (std::vector<std::int64_t>{2, 3})) << "partition " << p;
  }
  EXPECT_EQ(log.CountContaining("revoked from this member"), 2u) << log.Text();
  EXPECT_EQ(second.C().Close(), nullptr);
}

// Members joining and leaving while a member commits what it consumes: the
// member that stays never loses its partitions. Its commits go on all along
// (something new to commit every round), and each join makes the group
// rebalance twice (the cooperative protocol), the second round waiting for
// the newcomer's heartbeat while the staying member has already rejoined: a
// commit sent then carries the generation the group has just left, and a
// client that takes the refusal for a lost assignment drops every
// partition.
TEST(GroupMembers, AMemberThatStaysKeepsItsPartitionsWhileOthersJoinAndLeave) {
  MQIT_REQUIRE_STACK();
  kafka_it::UseBroker broker(false);
  testsupport::Producer producer(kafka_it::Stack("KAFKA_PLAIN_URI"));
  const std::string topic = testsupport::UniqueName("mq-churn");
  const std::string group = kafka_it::NewGroup();
  constexpr int kChurnPartitions = 6;
  constexpr int kRounds = 4;
  std::string err;
  ASSERT_TRUE(producer.CreateTopic(topic, kChurnPartitions, &err)) << err;
  testsupport::LogCapture log;

  std::atomic<bool> producing{true};
  std::atomic<int> sent{0};
  std::thread feed([&] {
    std::string e;
    for (int i = 0; producing.load(); ++i) {
      if (producer.SendTo(topic, i % kChurnPartitions, "k", "v" + std::to_string(i), &e) >= 0)
        sent.fetch_add(1);
      std::this_thread::sleep_for(5ms);
    }
  });

  Member stays(topic, group, -1, true);
  stays.Start();
  Partitions all(kChurnPartitions);
  for (int p = 0; p < kChurnPartitions; ++p) all[p] = p;
  ASSERT_TRUE(stays.WaitAssigned(all)) << log.Text();

  for (int round = 0; round < kRounds; ++round) {
    {
      Member joins(topic, group, -1, true);
      joins.Start();
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline &&
             (joins.C().Assigned().empty() ||
              stays.C().Assigned().size() + joins.C().Assigned().size() != kChurnPartitions)) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_FALSE(joins.C().Assigned().empty()) << "round " << round;
      std::this_thread::sleep_for(1500ms);  // commits of both members meanwhile
      EXPECT_EQ(joins.C().Close(), nullptr);
    }
    ASSERT_TRUE(stays.WaitAssigned(all)) << "round " << round << "\n" << log.Text();
  }
  producing.store(false);
  feed.join();

  EXPECT_EQ(stays.Lost(), Partitions{}) << log.Text();
  EXPECT_EQ(log.CountContaining("lost: the group went on without this member"), 0u) << log.Text();
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(stays.C().Close(), nullptr);
}

}  // namespace
