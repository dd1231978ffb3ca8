// Several instances of the service as members of the consumer group
// "aggregator", against the real stack: a standby takes over the partition of
// a member killed while a scan is published, and the partitions of a topic
// spread over the members and move to the survivor when one stops. Each test
// consumes a topic of its own (AGGREGATOR_TOPIC), so the group's offsets of
// other tests stay untouched.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kafka_producer.h"
#include "process.h"
#include "search_http.h"
#include "stack_env.h"
#include "tcp_proxy.h"
#include "zk_settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Count;
using testsupport::Stack;

constexpr const char* kGroup = "aggregator";
// The service's default; the tests run with it.
constexpr auto kSessionTimeout = 30s;
constexpr int kFilesPerChunk = 20;

std::string Bin() {
  const char* b = std::getenv("AGGREGATOR_BIN");
  return b ? b : testsupport::SourceDir() + "/build/bin/aggregator";
}

// One instance of the service in group mode.
class Member {
 public:
  // `store`: where this instance finds the search store.
  Member(const std::string& name, const std::string& topic, std::string store = Stack("OS_URI")) {
    std::map<std::string, std::string> env = {
        {"ZK_URI", Stack("ZK_URI")},
        {"ZK_DIGEST_USER", Stack("ZK_DIGEST_USER")},
        {"ZK_DIGEST_PASSWORD", Stack("ZK_DIGEST_PASSWORD")},
        {"OS_URI", store},
        {"OS_SECURE_MODE", "yes"},
        {"KAFKA_URI", ""},
        {"AGGREGATOR_GATE_PERIOD", "0.5"},
        {"AGGREGATOR_CONSUMER_MODE", "group"},
        {"AGGREGATOR_TOPIC", topic},
        {"AGGREGATOR_HEALTH_ADDR", health_},
        {"AGGREGATOR_DEBUG_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
    };
    logFile_ = (std::filesystem::temp_directory_path() /
                (testsupport::UniqueName("aggregator-group-" + name) + ".log"))
                   .string();
    proc_ = std::make_unique<testsupport::Process>(std::vector<std::string>{Bin()}, env,
                                                   Stack("STACK_CERTS_DIR"), logFile_);
  }
  testsupport::Process& P() { return *proc_; }
  int HealthPort() const { return healthPort_; }
  std::string Log() const { return proc_->Output(); }
  // GET /ready of its liveness server: status and text.
  testsupport::HttpAnswer Ready() const { return testsupport::Http("GET", health_, "ready"); }
  // A line of its /metrics, e.g. "insights_aggregator_gate_consuming 1".
  bool HasMetricLine(const std::string& line) const {
    const std::string body = "\n" + testsupport::Http("GET", health_, "metrics").body;
    return body.find("\n" + line + "\n") != std::string::npos;
  }

  // The partitions of `topic` whose lag this instance exposes, in order.
  std::vector<int> LagPartitions(const std::string& topic) const {
    const std::string text = testsupport::Http("GET", health_, "metrics").body;
    const std::string prefix =
        "\ninsights_aggregator_partition_lag{topic=\"" + topic + "\",partition=\"";
    std::vector<int> out;
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      out.push_back(std::atoi(text.c_str() + at + prefix.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits until the lag exposed is that of exactly `parts` of `topic`.
  bool WaitLagOf(const std::string& topic, const std::vector<int>& parts) const {
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && proc_->Running()) {
      if (LagPartitions(topic) == parts) return true;
      std::this_thread::sleep_for(100ms);
    }
    return LagPartitions(topic) == parts;
  }

  // The partitions it consumes by its last assignment line; nullopt before
  // it joined the group.
  std::optional<std::vector<int>> Consumes() const {
    const std::string log = Log();
    const std::string marker = "it now consumes [";
    auto pos = log.rfind(marker);
    if (pos == std::string::npos) return std::nullopt;
    pos += marker.size();
    std::vector<int> out;
    while (pos < log.size() && log[pos] != ']') {
      if (log[pos] == ' ') {
        ++pos;
        continue;
      }
      std::size_t used = 0;
      out.push_back(std::stoi(log.substr(pos), &used));
      pos += used;
    }
    return out;
  }
  // Waits until its last assignment line names exactly `parts`.
  bool WaitConsumes(const std::vector<int>& parts, std::chrono::seconds limit = 90s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && proc_->Running()) {
      if (Consumes() == parts) return true;
      std::this_thread::sleep_for(20ms);
    }
    return Consumes() == parts;
  }
  int Handled() const { return Count(Log(), "Added fileInfo request to aggregator pool"); }

  int Stop() {
    proc_->Signal(SIGTERM);
    return proc_->Wait(120s);
  }
  int Kill() {
    proc_->Signal(SIGKILL);
    return proc_->Wait(30s);
  }

 private:
  const int healthPort_ = testsupport::FreePort();
  const std::string health_ = "127.0.0.1:" + std::to_string(healthPort_);
  std::string logFile_;
  std::unique_ptr<testsupport::Process> proc_;
};

std::string Chunk(const std::string& vol, int no, std::uint32_t run) {
  std::string s =
      R"({"volumeID":")" + vol + R"(","chunkNo":)" + std::to_string(no) + R"(,"files":[)";
  for (int i = 0; i < kFilesPerChunk; ++i) {
    const std::string id = vol + "-" + std::to_string(no) + "-" + std::to_string(i);
    s += (i ? "," : "");
    s += R"({"fileid":")" + id + R"(","volid":")" + vol + R"(","scannerrunid":)" +
         std::to_string(run) + R"(,"runid":1,"fileName":"/data/)" + id + R"(","size":)" +
         std::to_string(100 + i) + R"(,"filemode":33188,"action":"Create"})";
  }
  return s + "]}";
}

// Files of the volume the file index holds.
long long FilesOf(const std::string& vol) {
  auto a = testsupport::Http("POST", Stack("OS_PLAIN_URI"), "insights_file_info/_count",
                             R"({"query":{"term":{"volid":"vol_)" + vol + R"("}}})");
  if (a.status != 200) return -1;
  auto pos = a.body.find("\"count\":");
  return pos == std::string::npos ? -1 : std::atoll(a.body.c_str() + pos + 8);
}

bool WaitFiles(const std::string& vol, long long want, std::chrono::seconds limit = 120s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (FilesOf(vol) == want) return true;
    std::this_thread::sleep_for(250ms);
  }
  return FilesOf(vol) == want;
}

class GroupMembers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::StackUp()) return;
    // Empty: each instance takes its own OS_URI.
    std::string err = testsupport::WriteStackServiceSettings("");
    ASSERT_EQ(err, "");
    producer_ = new testsupport::Producer(Stack("KAFKA_PLAIN_URI"));
  }
  static void TearDownTestSuite() {
    delete producer_;
    producer_ = nullptr;
  }
  void SetUp() override {
    if (!testsupport::StackUp()) GTEST_SKIP() << "local stack not up (scripts/stack up)";
  }

  static std::string NewTopic(const std::string& prefix, int partitions) {
    std::string topic = testsupport::UniqueName(prefix);
    std::string err;
    EXPECT_TRUE(producer_->CreateTopic(topic, partitions, &err)) << err;
    return topic;
  }
  static long long Send(const std::string& topic, int partition, const std::string& value) {
    std::string err;
    long long off = producer_->SendTo(topic, partition, "fileInfo", value, &err);
    EXPECT_GE(off, 0) << err;
    return off;
  }
  // Waits until the group committed `next` for the partition.
  // A chunk counts as finished once its run's refresh has run; these volumes
  // have no full run, whose refresh is retried for a minute first.
  static bool WaitCommitted(const std::string& topic, int partition, long long next) {
    auto deadline = Clock::now() + 150s;
    while (Clock::now() < deadline) {
      if (producer_->CommittedOffset(kGroup, topic, partition) == next) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  static std::uint32_t Run() {
    return static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count() /
                                      1000 % 1000000000ULL);
  }

  static testsupport::Producer* producer_;
};

testsupport::Producer* GroupMembers::producer_ = nullptr;

// Group members used never to count as ready, and a member without a
// partition claimed to be consuming: the one given the partition is ready
// and "consuming", the one given nothing is ready as a "standby"; both have
// a consumer reading (gate_consuming 1).
TEST_F(GroupMembers, ReadinessOfTheConsumingMemberAndOfTheStandby) {
  const std::string topic = NewTopic("group-ready", 1);
  Member active("ready-active", topic);
  ASSERT_TRUE(active.WaitConsumes({0})) << active.Log();
  Member standby("ready-standby", topic);
  ASSERT_TRUE(standby.WaitConsumes({})) << standby.Log();

  const auto a = active.Ready();
  EXPECT_EQ(a.status, 200) << a.body << "\n" << active.Log();
  EXPECT_EQ(a.body, "consuming\n");
  const auto b = standby.Ready();
  EXPECT_EQ(b.status, 200) << b.body << "\n" << standby.Log();
  EXPECT_EQ(b.body, "standby\n");
  for (Member* m : {&active, &standby}) {
    EXPECT_TRUE(m->HasMetricLine("insights_aggregator_gate_consuming 1")) << m->Log();
    EXPECT_TRUE(m->HasMetricLine("insights_aggregator_ready 1")) << m->Log();
  }
  EXPECT_EQ(standby.Stop(), 0) << standby.Log();
  EXPECT_EQ(active.Stop(), 0) << active.Log();
}

TEST_F(GroupMembers, StandbyTakesOverTheTopicOfAKilledMemberWithinTheSessionTimeout) {
  const std::string topic = NewTopic("group-failover", 1);
  Member active("active", topic);
  ASSERT_TRUE(active.WaitConsumes({0})) << active.Log();
  Member standby("standby", topic);
  // It joined and was given nothing: the one partition stays where it is.
  ASSERT_TRUE(standby.WaitConsumes({})) << standby.Log();
  ASSERT_EQ(active.Consumes(), std::vector<int>{0}) << active.Log();

  // A scan published steadily; the active member dies in the middle of it.
  const std::string vol = testsupport::UniqueName("failover");
  const std::uint32_t run = Run();
  constexpr int kChunks = 60;
  std::atomic<int> sent{0};
  std::thread scanner([&] {
    for (int i = 0; i < kChunks; ++i) {
      Send(topic, 0, Chunk(vol, i, run));
      ++sent;
      std::this_thread::sleep_for(100ms);
    }
  });
  while (active.Handled() < 10 && active.P().Running() && sent < kChunks) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(standby.Handled(), 0) << "a standby consumes nothing";
  const auto killed = Clock::now();
  EXPECT_EQ(active.Kill(), 128 + SIGKILL);

  // Takeover: from the kill to the first event the survivor handles.
  std::optional<Clock::duration> assigned, firstEvent;
  while (Clock::now() - killed < kSessionTimeout + 60s && !firstEvent) {
    if (!assigned && standby.Consumes() == std::vector<int>{0}) assigned = Clock::now() - killed;
    if (standby.Handled() > 0) firstEvent = Clock::now() - killed;
    std::this_thread::sleep_for(5ms);
  }
  scanner.join();
  ASSERT_TRUE(firstEvent) << standby.Log();
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "takeover: partition assigned " << (assigned ? ms(*assigned) : -1)
            << " ms after the kill, first event handled " << ms(*firstEvent) << " ms after it\n";
  RecordProperty("takeover_ms", std::to_string(ms(*firstEvent)));
  // The group notices the silence after the session timeout; the hand-over
  // itself adds a rebalance, which a loaded machine may stretch.
  EXPECT_LT(*firstEvent, kSessionTimeout + 20s);

  // Every file of the scan lands: what the dead member had not committed is
  // consumed again by the survivor.
  EXPECT_TRUE(WaitFiles(vol, kChunks * kFilesPerChunk)) << FilesOf(vol) << " files\n"
                                                        << standby.Log();
  EXPECT_EQ(standby.Stop(), 0) << standby.Log();
}

TEST_F(GroupMembers, PartitionsSpreadOverTheMembersAndMoveToTheSurvivor) {
  constexpr int kPartitions = 3;
  const std::string topic = NewTopic("group-spread", kPartitions);
  Member first("first", topic);
  ASSERT_TRUE(first.WaitConsumes({0, 1, 2})) << first.Log();
  Member second("second", topic);

  // The group spreads the partitions: each member gets some, none twice.
  auto deadline = Clock::now() + 90s;
  std::vector<int> a, b;
  while (Clock::now() < deadline) {
    a = first.Consumes().value_or(std::vector<int>{});
    b = second.Consumes().value_or(std::vector<int>{});
    if (!a.empty() && !b.empty() && a.size() + b.size() == kPartitions) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(a.empty()) << first.Log();
  ASSERT_FALSE(b.empty()) << second.Log();
  std::vector<int> all = a;
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all, (std::vector<int>{0, 1, 2})) << first.Log() << second.Log();
  // Each member measures the lag of the partitions it holds: those that
  // moved to the second left the first's exposition.
  EXPECT_TRUE(first.WaitLagOf(topic, a))
      << testsupport::Http("GET", "127.0.0.1:" + std::to_string(first.HealthPort()), "metrics")
             .body;
  EXPECT_TRUE(second.WaitLagOf(topic, b));

  // One volume per partition, as a scanner that keys its events by volume
  // would publish them.
  const std::uint32_t run = Run();
  std::vector<std::string> vols;
  for (int p = 0; p < kPartitions; ++p) vols.push_back(testsupport::UniqueName("spread"));
  constexpr int kChunks = 8;
  std::vector<long long> last(kPartitions, -1);
  for (int i = 0; i < kChunks; ++i) {
    for (int p = 0; p < kPartitions; ++p) last[p] = Send(topic, p, Chunk(vols[p], i, run));
  }
  for (int p = 0; p < kPartitions; ++p) {
    EXPECT_TRUE(WaitFiles(vols[p], kChunks * kFilesPerChunk)) << "partition " << p;
    // Committed, so that nothing is consumed twice once the partition moves.
    EXPECT_TRUE(WaitCommitted(topic, p, last[p] + 1)) << "partition " << p;
  }
  // Every event was handled once, by the member that held its partition.
  EXPECT_EQ(first.Handled(), kChunks * static_cast<int>(a.size())) << first.Log();
  EXPECT_EQ(second.Handled(), kChunks * static_cast<int>(b.size())) << second.Log();

  // The first member stops: it lets its partitions go as it leaves, and only
  // then does the survivor get them.
  EXPECT_EQ(first.Stop(), 0) << first.Log();
  ASSERT_TRUE(second.WaitConsumes({0, 1, 2})) << second.Log();
  EXPECT_EQ(first.Consumes(), std::vector<int>{}) << first.Log();

  const int before = second.Handled();
  for (int i = kChunks; i < 2 * kChunks; ++i) {
    for (int p = 0; p < kPartitions; ++p) Send(topic, p, Chunk(vols[p], i, run));
  }
  for (int p = 0; p < kPartitions; ++p) {
    EXPECT_TRUE(WaitFiles(vols[p], 2 * kChunks * kFilesPerChunk)) << "partition " << p;
  }
  // Nothing lost and nothing consumed twice: the survivor took the moved
  // partitions up at the first event its predecessor had not handled.
  EXPECT_EQ(second.Handled() - before, kChunks * kPartitions) << second.Log();
  EXPECT_EQ(second.Stop(), 0) << second.Log();
}

TEST_F(GroupMembers, AMemberWithoutItsStoreLeavesItsPartitionsToTheOthers) {
  const std::string topic = NewTopic("group-outage", 2);
  testsupport::TcpProxy store(Stack("OS_URI"));
  Member cutOff("cutoff", topic, "127.0.0.1:" + std::to_string(store.Port()));
  ASSERT_TRUE(cutOff.WaitConsumes({0, 1})) << cutOff.Log();
  Member other("other", topic);
  auto oneEach = [&] {
    auto deadline = Clock::now() + 90s;
    while (Clock::now() < deadline) {
      if (cutOff.Consumes().value_or(std::vector<int>{}).size() == 1 &&
          other.Consumes().value_or(std::vector<int>{}).size() == 1) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(oneEach()) << cutOff.Log() << other.Log();

  // Its store goes away: the gate closes its consumer, which leaves the
  // group, and the other member consumes both partitions.
  store.Cut();
  // The chosen host stays trusted for 60 s after its last answer.
  ASSERT_TRUE(cutOff.P().WaitForOutput("open search is down! : ", 150s)) << cutOff.Log();
  ASSERT_TRUE(other.WaitConsumes({0, 1})) << other.Log();
  EXPECT_EQ(cutOff.Consumes(), std::vector<int>{}) << cutOff.Log();
  const std::uint32_t run = Run();
  const std::string vol0 = testsupport::UniqueName("outage"),
                    vol1 = testsupport::UniqueName("outage");
  for (int i = 0; i < 3; ++i) {
    Send(topic, 0, Chunk(vol0, i, run));
    Send(topic, 1, Chunk(vol1, i, run));
  }
  EXPECT_TRUE(WaitFiles(vol0, 3 * kFilesPerChunk)) << other.Log();
  EXPECT_TRUE(WaitFiles(vol1, 3 * kFilesPerChunk)) << other.Log();
  EXPECT_EQ(cutOff.Handled(), 0) << cutOff.Log();

  // The store is back: the member joins again and gets a partition back.
  store.Restore();
  ASSERT_TRUE(cutOff.P().WaitForOutput("open search is up, Turning on kafka", 90s, 2))
      << cutOff.Log();
  EXPECT_TRUE(oneEach()) << cutOff.Log() << other.Log();
  EXPECT_EQ(cutOff.Stop(), 0) << cutOff.Log();
  EXPECT_EQ(other.Stop(), 0) << other.Log();
}

}  // namespace
