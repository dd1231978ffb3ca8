// Losing a node of the search store: a cluster of three nodes, each behind a
// mutual-TLS front of its own, every insight index with one replica, and the
// service given all three fronts as its hosts. While a scan is consumed the
// node serving the service is killed (kill -9); it is started again on its
// data and, once the cluster is green, the node then serving the service is
// killed too. After each loss the service must leave the dead host and go on
// writing on the others within a few seconds: the longest time without a new
// document in the file index while events wait is measured and printed, and
// must stay below 20 s (a service that stays on a dead host for a minute
// fails). In the end every published file is in the file index and the
// group's committed position is the end of the topic.
//
// It needs a stack of three nodes (STACK_OS_NODES=3 scripts/stack up); the
// CTest registration brings one up in the build folder. By hand, from the top
// folder of the repository, with that stack's STACK_DIR and ports exported:
//   AGG_SOURCE_DIR=$PWD AGGREGATOR_BIN=$PWD/build/bin/aggregator
//     build/tests/cluster_faults_test
// The service inherits the test's environment, so its own settings (e.g.
// AGGREGATOR_STORE_HOST_POLICY) can be set the same way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aggregator_process.h"
#include "kafka_producer.h"
#include "scan_feed.h"
#include "search_http.h"
#include "stack_env.h"
#include "zk_settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Stack;

constexpr const char* kTopic = "InsightsEvents";
constexpr const char* kGroup = "aggregator";
constexpr int kNodes = 3;
constexpr auto kStallLimit = 20s;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Node i (1-based): its plain HTTP address and its front's access log.
std::string PlainAddress(int node) { return Split(Stack("OS_PLAIN_URIS")).at(node - 1); }
std::string AccessLog(int node) {
  return Stack("STACK_DIR") + "/logs/nginx-access" +
         (node == 1 ? std::string() : "-" + std::to_string(node)) + ".log";
}

// Bulk requests a front has passed on so far.
long BulkRequests(int node) {
  std::ifstream in(AccessLog(node));
  long n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("/_bulk") != std::string::npos) ++n;
  }
  return n;
}

// The node whose front passes on the service's bulk requests now: the one
// with the most of them over a short window; nullopt when none passes any.
std::optional<int> NodeInUse() {
  long before[kNodes + 1], after[kNodes + 1];
  for (int i = 1; i <= kNodes; ++i) before[i] = BulkRequests(i);
  std::this_thread::sleep_for(1500ms);
  for (int i = 1; i <= kNodes; ++i) after[i] = BulkRequests(i);
  std::optional<int> best;
  for (int i = 1; i <= kNodes; ++i) {
    if (after[i] > before[i] && (!best || after[i] - before[i] > after[*best] - before[*best])) {
      best = i;
    }
  }
  return best;
}

// The name of the elected cluster manager as `asked` (a live node) sees it.
std::string ClusterManager(int asked) {
  auto a = testsupport::Http("GET", PlainAddress(asked), "_cat/cluster_manager?h=node");
  std::string name = a.status == 200 ? a.body : std::string();
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

bool ClusterGreen(int asked, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto a = testsupport::Http("GET", PlainAddress(asked),
                               "_cluster/health?wait_for_status=green&timeout=5s");
    if (a.status == 200 && a.body.find("\"status\":\"green\"") != std::string::npos) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

// What one loss showed.
struct Loss {
  int node = 0;
  bool wasManager = false;
  long long writtenAtKill = 0;
  std::size_t publishedAtKill = 0;
  Clock::duration longestGap{};
  std::optional<Clock::duration> allWritten;  // after the kill
  double backAfter = -1;                      // start-node to green, seconds
};

class ClusterFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::StackUp()) GTEST_SKIP() << "local stack not up";
    if (Stack("OS_NODES") != std::to_string(kNodes)) {
      GTEST_SKIP() << "the stack has " << Stack("OS_NODES")
                   << " search node(s), this test needs a cluster of " << kNodes
                   << " (STACK_OS_NODES=3 scripts/stack up)";
    }
  }
};

TEST_F(ClusterFaults, NodeInUseKilledTwiceNothingLostAndShortStalls) {
  const std::string os = PlainAddress(1);
  // Every insight index with one replica: each shard survives the loss of
  // one node.
  auto tmpl = testsupport::Http("PUT", os, "_index_template/insights-one-replica",
                                R"({"index_patterns":["insights_*"],"priority":1,)"
                                R"("template":{"settings":{"index.number_of_replicas":1}}})");
  ASSERT_EQ(tmpl.status, 200) << tmpl.body;
  ASSERT_EQ(testsupport::WriteStackServiceSettings(Stack("OS_URI")), "");

  testsupport::Producer producer(Stack("KAFKA_PLAIN_URI"));
  testsupport::Aggregator service("cluster-1");
  ASSERT_TRUE(service.Consuming()) << service.Log();
  auto replicas =
      testsupport::Http("PUT", os, "insights_*/_settings", R"({"index":{"number_of_replicas":1}})");
  ASSERT_EQ(replicas.status, 200) << replicas.body;
  ASSERT_TRUE(ClusterGreen(1, 120s)) << "the cluster did not turn green";

  std::vector<faults::Scan> scans;
  scans.reserve(2);
  std::vector<Loss> losses;
  for (int round = 1; round <= 2; ++round) {
    // A third of the scan at once, the rest spread over 25 s: events keep
    // arriving while the node is lost.
    const faults::Scan& scan = scans.emplace_back(faults::MakeScan(200 + round, 3, 3000, 100));
    const long long files = static_cast<long long>(scan.fileIDs.size());
    const std::size_t burst = scan.events.size() / 3;
    faults::Publisher publisher(scan, burst,
                                25'000ms / static_cast<long>(scan.events.size() - burst));

    Loss& loss = losses.emplace_back();
    // Some files written: the service has chosen a host.
    const auto writeLimit = Clock::now() + 120s;
    while (faults::CountFiles(scan, os) <= 0 && Clock::now() < writeLimit) {
      std::this_thread::sleep_for(100ms);
    }
    std::optional<int> inUse;
    for (int tries = 0; !inUse && tries < 20; ++tries) inUse = NodeInUse();
    ASSERT_TRUE(inUse) << "no front passed on a bulk request\n" << service.LogFile();
    loss.node = *inUse;
    const int asked = loss.node == 1 ? 2 : 1;
    const std::string watcher = PlainAddress(asked);
    loss.wasManager = ClusterManager(asked) == "stack-node-" + std::to_string(loss.node);
    loss.writtenAtKill = faults::CountFiles(scan, watcher);
    loss.publishedAtKill = publisher.Published();

    ASSERT_EQ(testsupport::RunStack("kill-node " + std::to_string(loss.node)), 0);
    const auto killedAt = Clock::now();
    // The file index's count every 100 ms, from a node still up, until every
    // file of the scan is there: the longest time it stood still.
    long long last = loss.writtenAtKill;
    auto changedAt = killedAt;
    while (Clock::now() - killedAt < 180s && service.P().Running()) {
      const long long n = faults::CountFiles(scan, watcher);
      const auto now = Clock::now();
      if (n > last) {
        loss.longestGap = std::max(loss.longestGap, now - changedAt);
        changedAt = now;
        last = n;
      }
      if (n == files) {
        loss.allWritten = now - killedAt;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (!loss.allWritten) loss.longestGap = std::max(loss.longestGap, Clock::now() - changedAt);
    ASSERT_EQ(publisher.Wait(180s), "");

    const auto restartAt = Clock::now();
    ASSERT_EQ(testsupport::RunStack("start-node " + std::to_string(loss.node)), 0);
    ASSERT_TRUE(ClusterGreen(asked, 240s)) << "the cluster did not turn green again";
    loss.backAfter = Seconds(Clock::now() - restartAt);

    std::printf(
        "loss %d: stack-node-%d killed (%s the elected cluster manager) with %lld of %lld files "
        "written and %zu of %zu events out; longest time without a new document: %.1f s; every "
        "file written %.1f s after the kill; node back and cluster green after %.1f s\n",
        round, loss.node, loss.wasManager ? "it was" : "not", loss.writtenAtKill, files,
        loss.publishedAtKill, scan.events.size(), Seconds(loss.longestGap),
        loss.allWritten ? Seconds(*loss.allWritten) : -1.0, loss.backAfter);
    std::fflush(stdout);
    RecordProperty("stall_ms_" + std::to_string(round),
                   static_cast<int>(Seconds(loss.longestGap) * 1000));
  }

  // Idle: every file found and the committed position at the end.
  long long committed = -1, end = -1;
  bool allFound = false;
  const auto drainLimit = Clock::now() + 120s;
  while (service.P().Running() && Clock::now() < drainLimit) {
    end = producer.EndOffset(kTopic);
    committed = producer.CommittedOffset(kGroup, kTopic);
    allFound = std::all_of(scans.begin(), scans.end(), [&](const faults::Scan& s) {
      return faults::CountFiles(s, PlainAddress(2)) == static_cast<long long>(s.fileIDs.size());
    });
    if (allFound && end > 0 && committed == end) break;
    std::this_thread::sleep_for(1s);
  }

  EXPECT_TRUE(service.P().Running()) << "the service ended by itself\n" << service.LogFile();
  for (const faults::Scan& s : scans) {
    const auto missing = faults::MissingFiles(s, PlainAddress(2));
    std::printf("scan of %zu volumes: %zu files published, %zu in the index\n", s.volumes.size(),
                s.fileIDs.size(), s.fileIDs.size() - missing.size());
    std::string some;
    for (std::size_t i = 0; i < missing.size() && i < 20; ++i) some += " " + missing[i];
    EXPECT_TRUE(missing.empty()) << missing.size() << " files missing:" << some << "\n"
                                 << service.LogFile();
  }
  std::printf("committed %lld, end of the topic %lld\n", committed, end);
  std::fflush(stdout);
  EXPECT_EQ(committed, end) << "the committed position did not reach the end of the topic\n"
                            << service.LogFile();
  for (std::size_t i = 0; i < losses.size(); ++i) {
    EXPECT_LT(losses[i].longestGap, kStallLimit)
        << "loss " << i + 1 << " (stack-node-" << losses[i].node << "): no new document for "
        << Seconds(losses[i].longestGap) << " s while events waited\n"
        << service.LogFile();
  }
  EXPECT_EQ(service.Stop(30s), 0) << service.LogFile();
}

}  // namespace
