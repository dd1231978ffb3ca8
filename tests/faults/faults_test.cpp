// Faults against the running service, on the real stack: while a scan of
// unique files is published, the service is killed or stopped and started
// again, its file index is made read-only or closed for a while, its store
// refuses connections or freezes, its broker stops and starts again. However
// the fault falls, once the service is idle every published file is in the
// file index and the group's committed position is the end of the topic:
// nothing lost, nothing left unacknowledged.
//
// Two members of the consumer group started at the same moment on a store
// without the indices both create them and stay up; the one consuming is
// killed in the middle of a scan and the other consumes it to the end.
//
// Sizes can be raised for longer local runs (environment):
//   FAULTS_VOLUMES (3)           volumes scanned at once
//   FAULTS_FILES (3000)          entries of each volume (files, directories)
//   FAULTS_CHUNK (250)           files per chunk event
//   FAULTS_PUBLISH_SECONDS (12)  how long publishing the scan takes
//   FAULTS_HOLD_SECONDS (8)      how long a store or broker fault lasts (the
//                                file index is closed for 6 s)
//   FAULTS_DRAIN_SECONDS (240)   how long the service may take to catch up
// The service inherits the test's environment, so its own settings (e.g.
// AGGREGATOR_MAX_INFLIGHT_MB) can be set the same way.
//
// One fault alone, on a stack already up (scripts/stack up), from the top
// folder of the repository:
//   AGG_SOURCE_DIR=$PWD AGGREGATOR_BIN=$PWD/build/bin/aggregator
//     build/tests/faults_test --gtest_filter='*/FileIndexClosed'
// (one command line; --gtest_filter='GroupFaults.*' for the two group
// members).
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "aggregator_process.h"
#include "kafka_producer.h"
#include "pipeline/records.h"
#include "process.h"
#include "scan_feed.h"
#include "scangen/scangen.h"
#include "search_http.h"
#include "stack_env.h"
#include "tcp_proxy.h"
#include "zk_settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Aggregator;
using testsupport::Count;
using testsupport::Stack;

constexpr const char* kTopic = "InsightsEvents";
constexpr const char* kGroup = "aggregator";
using faults::kFileIndex;

// A positive number from the environment, else the fallback.
double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  return end != v && *end == '\0' && d > 0 ? d : fallback;
}

struct Sizes {
  std::size_t volumes = 3;
  std::size_t files = 3000;
  std::size_t chunk = 250;
  std::chrono::milliseconds publish{12'000};
  std::chrono::milliseconds hold{8'000};
  std::chrono::milliseconds drain{240'000};

  static Sizes FromEnv() {
    Sizes s;
    auto count = [](const char* name, std::size_t& v) {
      v = static_cast<std::size_t>(EnvNumber(name, static_cast<double>(v)));
    };
    auto seconds = [](const char* name, std::chrono::milliseconds& v) {
      v = std::chrono::milliseconds(
          static_cast<std::int64_t>(1000 * EnvNumber(name, static_cast<double>(v.count()) / 1000)));
    };
    count("FAULTS_VOLUMES", s.volumes);
    count("FAULTS_FILES", s.files);
    count("FAULTS_CHUNK", s.chunk);
    seconds("FAULTS_PUBLISH_SECONDS", s.publish);
    seconds("FAULTS_HOLD_SECONDS", s.hold);
    seconds("FAULTS_DRAIN_SECONDS", s.drain);
    return s;
  }
};

// The scan, its publisher and what the file index holds: scan_feed.h.
using faults::CountFiles;
using faults::MakeScan;
using faults::MissingFiles;
using faults::Publisher;
using faults::Scan;

// What a service that crashed leaves in its output.
constexpr std::string_view kCrashSigns[] = {
    "terminate called", "Segmentation fault", "level=panic", "level=fatal",    "AddressSanitizer",
    "ThreadSanitizer",  "runtime error: ",    "Assertion `", "stack smashing", "double free",
};

std::string Tail(const std::string& text, std::size_t lines) {
  std::size_t pos = text.size();
  for (std::size_t n = 0; n <= lines && pos > 0; ++n) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

// No sign of a crash in any of these services' output.
template <class Services>
void ExpectNoCrashSigns(const Services& services) {
  for (const auto& svc : services) {
    const std::string log = svc->Log();
    for (std::string_view sign : kCrashSigns) {
      EXPECT_EQ(log.find(sign), std::string::npos)
          << "\"" << sign << "\" in " << svc->LogFile() << "\n"
          << Tail(log, 80);
    }
  }
}

// ---- the faults ----------------------------------------------------------------

// One fault's run: the service (every start of it), the publisher, the
// relay in front of the store.
class FaultRun {
 public:
  FaultRun(std::string name, const Sizes& sizes, testsupport::TcpProxy& proxy)
      : name_(std::move(name)), sizes_(sizes), proxy_(proxy) {}

  Aggregator& Service() { return *services_.back(); }
  const std::vector<std::unique_ptr<Aggregator>>& Services() const { return services_; }
  testsupport::TcpProxy& Proxy() { return proxy_; }
  Publisher& Pub() { return *publisher_; }

  // Starts the service (again) and waits until it consumes.
  static std::size_t Burst(const Scan& scan) { return scan.events.size() / 2; }

  void Start() {
    services_.push_back(
        std::make_unique<Aggregator>(name_ + "-" + std::to_string(services_.size() + 1)));
    pid_ = Service().P().Pid();
    ASSERT_TRUE(Service().Consuming()) << Service().Log();
  }
  // The latest start's process, for a watcher on another thread.
  pid_t Pid() const { return pid_.load(); }
  // The gap between two events after the burst: the rest of the scan spread
  // over the publishing time.
  static std::chrono::milliseconds Gap(const Scan& scan, const Sizes& sizes) {
    const std::size_t paced = std::max<std::size_t>(scan.events.size() - Burst(scan), 1);
    return sizes.publish / static_cast<long>(paced);
  }
  // Half the scan at once, the rest spread over the publishing time.
  void Publish(const Scan& scan) { Publish(scan, Burst(scan), Gap(scan, sizes_)); }
  void Publish(const Scan& scan, std::size_t burst, std::chrono::milliseconds gap) {
    publisher_ = std::make_unique<Publisher>(scan, burst, gap);
  }
  // The fault lasts FAULTS_HOLD_SECONDS, unless the service ends meanwhile.
  void Hold() { Hold(sizes_.hold); }
  void Hold(std::chrono::milliseconds hold) {
    const auto until = Clock::now() + hold;
    while (Clock::now() < until && Service().P().Running()) std::this_thread::sleep_for(100ms);
  }
  // Lines of every start of the service that contain text.
  int LogCount(const std::string& text) const {
    int n = 0;
    for (const auto& s : services_) n += Count(s->Log(), text);
    return n;
  }
  std::string LogFiles() const {
    std::string s;
    for (const auto& svc : services_) s += "\n  " + svc->LogFile();
    return s;
  }

 private:
  std::string name_;
  const Sizes& sizes_;
  testsupport::TcpProxy& proxy_;
  std::vector<std::unique_ptr<Aggregator>> services_;
  std::atomic<pid_t> pid_{-1};
  std::unique_ptr<Publisher> publisher_;
};

// Runs `undo` when the scope ends, however it ends: a fault is never left
// behind for the tests that follow.
template <class F>
class Undo {
 public:
  explicit Undo(F f) : f_(std::move(f)) {}
  ~Undo() { f_(); }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

 private:
  F f_;
};

void KillAndRestart(FaultRun& r) {
  ASSERT_TRUE(r.Service().P().Signal(SIGKILL));
  ASSERT_EQ(r.Service().P().Wait(10s), 128 + SIGKILL);
  r.Start();
}

void TermAndRestart(FaultRun& r) {
  ASSERT_TRUE(r.Service().P().Signal(SIGTERM));
  const int status = r.Service().P().Wait(30s);
  EXPECT_EQ(status, 0) << "SIGTERM did not end the service in order within 30 s\n"
                       << Tail(r.Service().Log(), 60);
  if (status < 0) {
    r.Service().P().Signal(SIGKILL);
    r.Service().P().Wait(10s);
  }
  EXPECT_NE(r.Service().Log().find("VORN aggregator stopped gracefully."), std::string::npos)
      << Tail(r.Service().Log(), 60);
  r.Start();
}

// Blocks writes as a full disk does (the store's flood-stage block).
void FileIndexReadOnly(FaultRun& r) {
  const std::string os = Stack("OS_PLAIN_URI");
  const std::string settings = std::string(kFileIndex) + "/_settings";
  auto block =
      testsupport::Http("PUT", os, settings, R"({"index.blocks.read_only_allow_delete":true})");
  Undo lift([&] {
    auto a =
        testsupport::Http("PUT", os, settings, R"({"index.blocks.read_only_allow_delete":null})");
    EXPECT_EQ(a.status, 200) << a.body;
  });
  ASSERT_EQ(block.status, 200) << block.body;
  r.Hold();
}

// The file index closed and opened again a few seconds later, as an operator
// does to change a static setting of the index: meanwhile every write to it
// is answered "index_closed_exception" (HTTP 400), a passing refusal like a
// read-only block.
void FileIndexClosed(FaultRun& r) {
  constexpr auto kClosedFor = 6s;
  const std::string os = Stack("OS_PLAIN_URI");
  auto close = testsupport::Http("POST", os, std::string(kFileIndex) + "/_close");
  Undo reopen([&] {
    auto a = testsupport::Http("POST", os, std::string(kFileIndex) + "/_open");
    EXPECT_EQ(a.status, 200) << a.body;
  });
  ASSERT_EQ(close.status, 200) << close.body;
  r.Hold(kClosedFor);
}

// Connections to the store are reset and new ones closed at once.
void StoreRefusing(FaultRun& r) {
  r.Proxy().Cut();
  Undo restore([&] { r.Proxy().Restore(); });
  r.Hold();
}

// The store's process stopped: connections stay open, nothing answers.
void StoreFrozen(FaultRun& r) {
  ASSERT_EQ(testsupport::RunStack("pause opensearch"), 0);
  Undo thaw([] { EXPECT_EQ(testsupport::RunStack("resume opensearch"), 0); });
  r.Hold();
}

// The broker stopped in order and started again on its data; scanners
// publish nothing meanwhile.
void BrokerRestart(FaultRun& r) {
  r.Pub().Pause();
  Undo resume([&] { r.Pub().Resume(); });
  ASSERT_EQ(testsupport::RunStack("kafka-stop"), 0);
  Undo start([] { ASSERT_EQ(testsupport::RunStack("kafka-start"), 0); });
  r.Hold();
}

struct Fault {
  const char* name;
  void (*hit)(FaultRun&);
  // A line the service logs when the fault reached it; "" when the fault
  // may pass without one (a stall shorter than any time limit).
  const char* evidence;
};

const Fault kFaults[] = {
    {"Kill9AndRestart", KillAndRestart, ""},
    {"SigtermAndRestart", TermAndRestart, ""},
    {"FileIndexReadOnly", FileIndexReadOnly, "Event failed, retrying until it is written"},
    // Closing blocks writes first ("preparing to close"): the error type
    // shows that writes also met the closed index itself.
    {"FileIndexClosed", FileIndexClosed, "index_closed_exception"},
    {"StoreRefusingConnections", StoreRefusing, "Event failed, retrying until it is written"},
    {"StoreFrozen", StoreFrozen, ""},
    {"BrokerStoppedAndStarted", BrokerRestart, ""},
};

// What every test of the suite shares: the stack, the relay in front of the
// store, a producer for the figures.
class StackSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::StackUp()) return;
    // The service takes its store from the configuration tree, through a
    // relay the tests can cut, over mutual TLS as in production.
    proxy_ = new testsupport::TcpProxy(Stack("OS_URI"));
    std::string err =
        testsupport::WriteStackServiceSettings("127.0.0.1:" + std::to_string(proxy_->Port()));
    ASSERT_EQ(err, "");
    producer_ = new testsupport::Producer(Stack("KAFKA_PLAIN_URI"));
  }
  static void TearDownTestSuite() {
    delete producer_;
    delete proxy_;
    producer_ = nullptr;
    proxy_ = nullptr;
  }
  void SetUp() override {
    if (!testsupport::StackUp()) GTEST_SKIP() << "local stack not up (scripts/stack up)";
  }

  static testsupport::TcpProxy* proxy_;
  static testsupport::Producer* producer_;
};

testsupport::TcpProxy* StackSuite::proxy_ = nullptr;
testsupport::Producer* StackSuite::producer_ = nullptr;

class Faults : public StackSuite, public ::testing::WithParamInterface<Fault> {};

TEST_P(Faults, EveryFileWrittenAndTheEndCommitted) {
  const Fault& fault = GetParam();
  const Sizes sizes = Sizes::FromEnv();
  const int number = static_cast<int>(&fault - kFaults) + 1;
  const Scan scan = MakeScan(number, sizes.volumes, sizes.files, sizes.chunk);
  const auto files = static_cast<long long>(scan.fileIDs.size());

  FaultRun run(fault.name, sizes, *proxy_);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  const long long scanStart = producer_->EndOffset(kTopic);
  ASSERT_GE(scanStart, 0);
  run.Publish(scan);

  // Mid-scan: half the events out, the service through the first of them
  // (some chunks written, a position committed) with a backlog behind: the
  // fault falls between finished and unfinished events.
  const auto deadline = Clock::now() + 120s;
  long long committedAtFault = -1;
  while (Clock::now() < deadline) {
    if (run.Pub().Published() >= FaultRun::Burst(scan) &&
        Count(run.Service().Log(), "Processed fileInfo request successfully") >= 2) {
      committedAtFault = producer_->CommittedOffset(kGroup, kTopic);
      if (committedAtFault > scanStart) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(run.Pub().Published(), FaultRun::Burst(scan)) << "publishing stalled";
  ASSERT_GT(committedAtFault, scanStart) << "the service committed nothing of the scan in 120 s\n"
                                         << Tail(run.Service().Log(), 60);
  const std::size_t publishedAtFault = run.Pub().Published();
  const long long endAtFault = producer_->EndOffset(kTopic);
  const int chunksAtFault = Count(run.Service().Log(), "Processed fileInfo request successfully");
  const auto faultAt = Clock::now();
  ASSERT_NO_FATAL_FAILURE(fault.hit(run)) << run.LogFiles();
  const auto healedAt = Clock::now();
  ASSERT_EQ(run.Pub().Wait(180s), "");
  const auto publishedAt = Clock::now();

  // Idle: every file found and the committed position at the end.
  long long found = -1, committed = -1, end = -1;
  const auto drainLimit = Clock::now() + sizes.drain;
  while (run.Service().P().Running() && Clock::now() < drainLimit) {
    found = CountFiles(scan);
    end = producer_->EndOffset(kTopic);
    committed = producer_->CommittedOffset(kGroup, kTopic);
    if (found == files && end > 0 && committed == end) break;
    std::this_thread::sleep_for(1s);
  }
  const auto drained = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - std::max(healedAt, publishedAt));

  std::printf(
      "fault %s: %zu events, %lld files published from offset %lld; when it hit: %zu events out, "
      "%d chunks written, committed %lld of end %lld; it lasted %.1f s; %lld files found; idle "
      "%.1f s after the fault and the last event; committed %lld of end %lld; service started %zu "
      "times\n",
      fault.name, scan.events.size(), files, scanStart, publishedAtFault, chunksAtFault,
      committedAtFault, endAtFault, std::chrono::duration<double>(healedAt - faultAt).count(),
      found, drained.count() / 1000.0, committed, end, run.Services().size());
  std::fflush(stdout);
  RecordProperty("files_published", static_cast<int>(files));
  RecordProperty("files_found", static_cast<int>(found));
  RecordProperty("drain_ms", static_cast<int>(drained.count()));
  RecordProperty("committed", std::to_string(committed));
  RecordProperty("end", std::to_string(end));

  EXPECT_TRUE(run.Service().P().Running()) << "the service ended by itself\n"
                                           << Tail(run.Service().Log(), 80) << run.LogFiles();
  EXPECT_EQ(found, files) << [&] {
    auto missing = MissingFiles(scan);
    std::string s = std::to_string(missing.size()) + " files missing:";
    for (std::size_t i = 0; i < missing.size() && i < 50; ++i) s += " " + missing[i];
    return s + "\nservice logs:" + run.LogFiles();
  }();
  EXPECT_EQ(committed, end) << "the committed position did not reach the end of the topic"
                            << "\nservice logs:" << run.LogFiles();
  if (*fault.evidence != '\0') {
    EXPECT_GE(run.LogCount(fault.evidence), 1)
        << "the fault did not reach the service\nservice logs:" << run.LogFiles();
  }

  const int status = run.Service().Stop(30s);
  EXPECT_EQ(status, 0) << Tail(run.Service().Log(), 80);
  ExpectNoCrashSigns(run.Services());
}

INSTANTIATE_TEST_SUITE_P(Service, Faults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param.name);
                         });

// ---- two members of the consumer group -----------------------------------------

constexpr const char* kIndices[] = {"insights_volume_summary", kFileIndex,
                                    "insights_status_summary"};

// The partitions a group member consumes by its last assignment line;
// nullopt before it joined the group.
std::optional<std::vector<int>> Consumes(const std::string& log) {
  const std::string marker = "it now consumes [";
  auto pos = log.rfind(marker);
  if (pos == std::string::npos) return std::nullopt;
  std::vector<int> out;
  for (pos += marker.size(); pos < log.size() && log[pos] != ']';) {
    if (log[pos] == ' ') {
      ++pos;
      continue;
    }
    std::size_t used = 0;
    out.push_back(std::stoi(log.substr(pos, 12), &used));
    pos += used;
  }
  return out;
}

// Index creations the store refused to a running member (the index was
// created by the other one meanwhile), read from its metrics.
long long CreationsRefused(const Aggregator& member) {
  const std::string line =
      "insights_aggregator_store_requests_total{kind=\"index_create\",outcome=\"status_4xx\"} ";
  auto a = member.Health("/metrics");
  auto pos = a.body.find(line);
  return a.status == 200 && pos != std::string::npos
             ? std::atoll(a.body.c_str() + pos + line.size())
             : 0;
}

class GroupFaults : public StackSuite {};

// Two members started at the same moment find the indices missing and both
// create them: the loser of that race is told the index already exists and
// must go on like the winner. Then the member consuming is killed in the
// middle of a scan; the other gets the partition after the session timeout
// and consumes the scan to the end.
TEST_F(GroupFaults, MembersStartedTogetherCreateTheIndicesAndTheSurvivorConsumesAll) {
  const Sizes sizes = Sizes::FromEnv();
  const Scan scan = MakeScan(50, sizes.volumes, sizes.files, sizes.chunk);
  const auto files = static_cast<long long>(scan.fileIDs.size());
  const std::string os = Stack("OS_PLAIN_URI");

  // A topic of its own with one partition: one member consumes, the other
  // stands by.
  const std::string topic = testsupport::UniqueName("faults-group");
  std::string err;
  ASSERT_TRUE(producer_->CreateTopic(topic, 1, &err)) << err;
  std::string indices;
  for (const char* index : kIndices) indices += (indices.empty() ? "" : ",") + std::string(index);
  auto removed = testsupport::Http("DELETE", os, indices + "?ignore_unavailable=true");
  ASSERT_EQ(removed.status, 200) << removed.body;
  for (const char* index : kIndices) {
    ASSERT_EQ(testsupport::Http("HEAD", os, index).status, 404) << index;
  }

  // Both reach the store at the same moment: the relay keeps their first
  // connections waiting until each member has opened one.
  const std::map<std::string, std::string> groupMode = {{"AGGREGATOR_CONSUMER_MODE", "group"},
                                                        {"AGGREGATOR_TOPIC", topic}};
  proxy_->Hold();
  Undo release([] { proxy_->Release(); });
  std::vector<std::unique_ptr<Aggregator>> members;
  members.push_back(std::make_unique<Aggregator>("group-1", groupMode));
  members.push_back(std::make_unique<Aggregator>("group-2", groupMode));
  const auto holdLimit = Clock::now() + 60s;
  while (proxy_->Waiting() < 2 && Clock::now() < holdLimit && members[0]->P().Running() &&
         members[1]->P().Running()) {
    std::this_thread::sleep_for(50ms);
  }
  const int heldTogether = proxy_->Waiting();
  proxy_->Release();

  bool up[2];
  for (int i = 0; i < 2; ++i) up[i] = members[i]->Consuming() && members[i]->P().Running();
  long long refused = 0;
  int lost = 0;
  for (int i = 0; i < 2; ++i) {
    if (up[i]) refused += CreationsRefused(*members[i]);
    lost += Count(members[i]->Log(), "Error while creating open search indices");
  }
  std::printf(
      "group: 2 members started together (%d connections held to reach the store at once); "
      "member 1 %s, member 2 %s; index creations answered 4xx (the index made meanwhile by the "
      "other member): %lld to the members up; members that gave up creating the indices: %d\n",
      heldTogether, up[0] ? "consuming" : "ended", up[1] ? "consuming" : "ended", refused, lost);
  std::fflush(stdout);
  ASSERT_TRUE(up[0] && up[1]) << "a member did not survive the index creation race\n"
                              << Tail(members[up[0] ? 1 : 0]->Log(), 40);
  EXPECT_GE(heldTogether, 2) << "the members did not reach the store at the same moment";
  EXPECT_GE(refused, 1) << "no index creation met an index the other member had just made: "
                           "the race did not happen";
  for (const char* index : kIndices) {
    EXPECT_EQ(testsupport::Http("HEAD", os, index).status, 200) << index;
  }

  // One consumes the partition, the other stands by.
  Aggregator* active = nullptr;
  Aggregator* standby = nullptr;
  const auto joinLimit = Clock::now() + 90s;
  while (active == nullptr && Clock::now() < joinLimit) {
    const auto a = Consumes(members[0]->Log()), b = Consumes(members[1]->Log());
    if (a && b && a->size() + b->size() == 1) {
      active = members[a->empty() ? 1 : 0].get();
      standby = members[a->empty() ? 0 : 1].get();
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_NE(active, nullptr) << "the group did not give the partition to one member\n"
                             << Tail(members[0]->Log(), 30) << Tail(members[1]->Log(), 30);

  const long long scanStart = producer_->EndOffset(topic);
  ASSERT_GE(scanStart, 0);
  Publisher publisher(scan, FaultRun::Burst(scan), FaultRun::Gap(scan, sizes), topic);

  // Mid-scan, as in the faults above: the active member has written and
  // committed part of the scan and has a backlog behind.
  const auto midLimit = Clock::now() + 120s;
  long long committedAtKill = -1;
  while (Clock::now() < midLimit && active->P().Running()) {
    if (publisher.Published() >= FaultRun::Burst(scan) &&
        Count(active->Log(), "Processed fileInfo request successfully") >= 2) {
      committedAtKill = producer_->CommittedOffset(kGroup, topic);
      if (committedAtKill > scanStart) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(committedAtKill, scanStart) << "the active member committed nothing of the scan\n"
                                        << Tail(active->Log(), 60);
  const std::size_t publishedAtKill = publisher.Published();
  const long long endAtKill = producer_->EndOffset(topic);
  ASSERT_TRUE(active->P().Signal(SIGKILL));
  ASSERT_EQ(active->P().Wait(10s), 128 + SIGKILL);
  const auto killedAt = Clock::now();

  // The group notices the silence after the session timeout (30 s) and
  // hands the partition to the standby.
  std::optional<Clock::duration> takeover;
  while (!takeover && Clock::now() - killedAt < 90s && standby->P().Running()) {
    if (Consumes(standby->Log()) == std::vector<int>{0}) takeover = Clock::now() - killedAt;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(publisher.Wait(180s), "");
  const auto publishedAt = Clock::now();

  long long found = -1, committed = -1, end = -1;
  const auto drainLimit = Clock::now() + sizes.drain;
  while (standby->P().Running() && Clock::now() < drainLimit) {
    found = CountFiles(scan);
    end = producer_->EndOffset(topic);
    committed = producer_->CommittedOffset(kGroup, topic);
    if (found == files && end > 0 && committed == end) break;
    std::this_thread::sleep_for(1s);
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double idle = seconds(Clock::now() - std::max(killedAt, publishedAt));
  std::printf(
      "group: %zu events, %lld files published from offset %lld; when the active member was "
      "killed: %zu events out, committed %lld of end %lld; partition handed over %.1f s after "
      "the kill; %lld files found; idle %.1f s after the kill and the last event; committed "
      "%lld of end %lld\n",
      scan.events.size(), files, scanStart, publishedAtKill, committedAtKill, endAtKill,
      takeover ? seconds(*takeover) : -1.0, found, idle, committed, end);
  std::fflush(stdout);
  RecordProperty("files_published", static_cast<int>(files));
  RecordProperty("files_found", static_cast<int>(found));
  RecordProperty("committed", std::to_string(committed));
  RecordProperty("end", std::to_string(end));

  EXPECT_TRUE(takeover) << "the standby was not given the partition\n" << Tail(standby->Log(), 60);
  EXPECT_TRUE(standby->P().Running()) << "the standby ended by itself\n"
                                      << Tail(standby->Log(), 80);
  EXPECT_EQ(found, files) << [&] {
    auto missing = MissingFiles(scan);
    std::string s = std::to_string(missing.size()) + " files missing:";
    for (std::size_t i = 0; i < missing.size() && i < 50; ++i) s += " " + missing[i];
    return s + "\nservice logs:\n  " + members[0]->LogFile() + "\n  " + members[1]->LogFile();
  }();
  EXPECT_EQ(committed, end) << "the committed position did not reach the end of the topic";

  EXPECT_EQ(standby->Stop(30s), 0) << Tail(standby->Log(), 80);
  ExpectNoCrashSigns(members);
}

// ---- a long stream with a fault every period -----------------------------------

// The service's memory read from /proc every few seconds on a thread of its
// own: whichever process the run started last.
struct MemorySample {
  double at;  // seconds since the watch began
  pid_t pid;
  long rssKiB;  // VmRSS
  long hwmKiB;  // VmHWM: that process's peak so far
};

class MemoryWatch {
 public:
  MemoryWatch(const FaultRun& run, std::chrono::milliseconds every)
      : thread_([this, &run, every](std::stop_token stop) {
          const auto begin = Clock::now();
          std::mutex m;
          std::condition_variable_any cv;
          while (!stop.stop_requested()) {
            const pid_t pid = run.Pid();
            if (auto s = Read(pid)) {
              s->at = std::chrono::duration<double>(Clock::now() - begin).count();
              std::lock_guard lk(mu_);
              samples_.push_back(*s);
            }
            std::unique_lock lk(m);
            cv.wait_for(lk, stop, every, [] { return false; });
          }
        }) {}

  std::vector<MemorySample> Samples() const {
    std::lock_guard lk(mu_);
    return samples_;
  }

 private:
  // nullopt when the process is gone (or not yet reaped: no VmRSS then).
  static std::optional<MemorySample> Read(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return std::nullopt;
    MemorySample s{0, pid, -1, -1};
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::sscanf(line, "VmRSS: %ld kB", &s.rssKiB);
      std::sscanf(line, "VmHWM: %ld kB", &s.hwmKiB);
    }
    std::fclose(f);
    if (s.rssKiB < 0 || s.hwmKiB < 0) return std::nullopt;
    return s;
  }

  mutable std::mutex mu_;
  std::vector<MemorySample> samples_;
  std::jthread thread_;  // last: starts once the fields above exist
};

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// What the samples say: the peak of any process, the largest RSS early and
// late in the run, and how the longest-lived process grew.
struct MemoryFigures {
  double peakMiB = 0;
  double firstWindowMiB = 0, lastWindowMiB = 0;
  double windowSeconds = 0;
  double longestSeconds = 0;
  double longestFirstMiB = 0, longestLastMiB = 0;  // its largest RSS in its first / last window
  std::size_t processes = 0;

  static MemoryFigures Of(const std::vector<MemorySample>& samples, double window) {
    MemoryFigures f;
    if (samples.empty()) return f;
    const double end = samples.back().at;
    f.windowSeconds = std::min(window, end / 3);
    std::map<pid_t, std::pair<double, double>> life;  // first, last sample
    for (const MemorySample& s : samples) {
      f.peakMiB = std::max(f.peakMiB, MiB(s.hwmKiB));
      if (s.at <= f.windowSeconds) f.firstWindowMiB = std::max(f.firstWindowMiB, MiB(s.rssKiB));
      if (s.at >= end - f.windowSeconds) {
        f.lastWindowMiB = std::max(f.lastWindowMiB, MiB(s.rssKiB));
      }
      auto [it, added] = life.try_emplace(s.pid, s.at, s.at);
      it->second.second = s.at;
    }
    f.processes = life.size();
    pid_t longest = -1;
    for (const auto& [pid, span] : life) {
      if (span.second - span.first >= f.longestSeconds) {
        f.longestSeconds = span.second - span.first;
        longest = pid;
      }
    }
    const auto [from, to] = life[longest];
    const double w = std::min(f.windowSeconds, (to - from) / 3);
    for (const MemorySample& s : samples) {
      if (s.pid != longest) continue;
      if (s.at <= from + w) f.longestFirstMiB = std::max(f.longestFirstMiB, MiB(s.rssKiB));
      if (s.at >= to - w) f.longestLastMiB = std::max(f.longestLastMiB, MiB(s.rssKiB));
    }
    return f;
  }
};

// A stream of scans for FAULTS_SOAK_MINUTES with one fault of the table
// above every FAULTS_SOAK_PERIOD_SECONDS (in turn), the service's memory
// sampled all along: nothing lost, the end committed, and the peak RSS of
// every start within FAULTS_SOAK_PEAK_MB. Skipped unless FAULTS_SOAK_MINUTES
// is set (ctest -L soak sets it; outside make test). Also:
//   FAULTS_SOAK_FILES_PER_SECOND (2200)  files published per second
//   FAULTS_SOAK_CHUNK (1000)             files per chunk event
//   FAULTS_SOAK_PEAK_MB (128)            the bound on the peak RSS
//   FAULTS_SOAK_CSV                      a file for the samples (seconds,
//                                        pid, VmRSS KiB, VmHWM KiB)
// and FAULTS_HOLD_SECONDS, FAULTS_DRAIN_SECONDS as above.
class Soak : public StackSuite {};

TEST_F(Soak, StreamWithAFaultEveryPeriodKeepsItsMemoryBounded) {
  const double minutes = EnvNumber("FAULTS_SOAK_MINUTES", 0);
  if (minutes <= 0) GTEST_SKIP() << "FAULTS_SOAK_MINUTES not set";
  const Sizes sizes = Sizes::FromEnv();
  const auto period = std::chrono::milliseconds(
      static_cast<std::int64_t>(1000 * EnvNumber("FAULTS_SOAK_PERIOD_SECONDS", 45)));
  const double rate = EnvNumber("FAULTS_SOAK_FILES_PER_SECOND", 2200);
  const auto chunk = static_cast<std::size_t>(EnvNumber("FAULTS_SOAK_CHUNK", 1000));
  const double peakBound = EnvNumber("FAULTS_SOAK_PEAK_MB", 128);
  constexpr std::size_t kVolumes = 4;
  const auto perVolume =
      static_cast<std::size_t>(rate * std::chrono::duration<double>(period).count() / kVolumes);

  FaultRun run("soak", sizes, *proxy_);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  MemoryWatch watch(run, 2s);
  const long long streamStart = producer_->EndOffset(kTopic);
  ASSERT_GE(streamStart, 0);

  // One scan per period, published evenly over the first 60% of it; the
  // period's fault falls in the middle of the publishing. A published
  // scan keeps only what the count needs.
  std::deque<Scan> scans;
  std::vector<long long> scanFiles;
  const auto begin = Clock::now();
  const auto until = begin + std::chrono::milliseconds(static_cast<std::int64_t>(60'000 * minutes));
  std::size_t round = 0;
  for (; Clock::now() < until && run.Service().P().Running(); ++round) {
    const auto roundStart = Clock::now();
    Scan& scan =
        scans.emplace_back(MakeScan(60 + static_cast<int>(round), kVolumes, perVolume, chunk));
    scanFiles.push_back(static_cast<long long>(scan.fileIDs.size()));
    run.Publish(scan, 0, period * 6 / 10 / static_cast<long>(scan.events.size()));
    std::this_thread::sleep_until(roundStart + period * 3 / 10);
    const Fault& fault = kFaults[round % std::size(kFaults)];
    ASSERT_NO_FATAL_FAILURE(fault.hit(run)) << fault.name << run.LogFiles();
    ASSERT_EQ(run.Pub().Wait(180s), "");
    scan.events = {};
    scan.eventVolumes = {};
    scan.fileIDs = {};
    std::printf("soak: round %zu (%s) done at %.0f s, %lld files\n", round, fault.name,
                std::chrono::duration<double>(Clock::now() - begin).count(), scanFiles.back());
    std::fflush(stdout);
    std::this_thread::sleep_until(roundStart + period);
  }
  const auto publishedAt = Clock::now();
  long long files = 0;
  for (long long n : scanFiles) files += n;

  long long found = -1, committed = -1, end = -1;
  const auto drainLimit = Clock::now() + sizes.drain;
  while (run.Service().P().Running() && Clock::now() < drainLimit) {
    found = 0;
    for (const Scan& s : scans) found += std::max(CountFiles(s), 0LL);
    end = producer_->EndOffset(kTopic);
    committed = producer_->CommittedOffset(kGroup, kTopic);
    if (found == files && end > 0 && committed == end) break;
    std::this_thread::sleep_for(2s);
  }
  // A minute idle at the end: memory given back, or kept.
  std::this_thread::sleep_for(60s);
  const auto samples = watch.Samples();
  const MemoryFigures mem = MemoryFigures::Of(samples, 300);
  if (const char* csv = std::getenv("FAULTS_SOAK_CSV"); csv != nullptr && *csv != '\0') {
    if (FILE* f = std::fopen(csv, "w")) {
      for (const MemorySample& s : samples) {
        std::fprintf(f, "%.1f,%d,%ld,%ld\n", s.at, static_cast<int>(s.pid), s.rssKiB, s.hwmKiB);
      }
      std::fclose(f);
    }
  }
  std::printf(
      "soak: %.1f min, %zu rounds, a fault every %.0f s; %lld files published from offset %lld, "
      "%lld found, idle %.1f s after the last event; committed %lld of end %lld; %zu starts "
      "sampled (%zu samples)\n"
      "soak: peak RSS %.1f MiB; largest RSS in the first %.0f s %.1f MiB, in the last %.0f s "
      "%.1f MiB; longest-lived process (%.0f s): %.1f MiB early, %.1f MiB late\n",
      std::chrono::duration<double>(publishedAt - begin).count() / 60, round,
      std::chrono::duration<double>(period).count(), files, streamStart, found,
      std::chrono::duration<double>(Clock::now() - publishedAt).count() - 60, committed, end,
      mem.processes, samples.size(), mem.peakMiB, mem.windowSeconds, mem.firstWindowMiB,
      mem.windowSeconds, mem.lastWindowMiB, mem.longestSeconds, mem.longestFirstMiB,
      mem.longestLastMiB);
  std::fflush(stdout);
  RecordProperty("files_published", std::to_string(files));
  RecordProperty("files_found", std::to_string(found));
  RecordProperty("peak_rss_mib", std::to_string(mem.peakMiB));

  EXPECT_TRUE(run.Service().P().Running()) << "the service ended by itself\n"
                                           << Tail(run.Service().Log(), 80) << run.LogFiles();
  EXPECT_EQ(found, files) << "service logs:" << run.LogFiles();
  EXPECT_EQ(committed, end) << "the committed position did not reach the end of the topic"
                            << "\nservice logs:" << run.LogFiles();
  EXPECT_LE(mem.peakMiB, peakBound) << "service logs:" << run.LogFiles();
  EXPECT_EQ(run.Service().Stop(30s), 0) << Tail(run.Service().Log(), 80);
  ExpectNoCrashSigns(run.Services());
}

}  // namespace
