// The service on a Kafka cluster and a ZooKeeper ensemble: three brokers
// (replication 3, min.insync.replicas 2), three ZooKeeper members, one search
// node; the topic InsightsEvents of 12 partitions; three instances in group
// mode; three scanners publishing at once, each volume's events to its
// volume's partition. One fault per scenario while events stream: a broker
// killed (the one leading most partitions, the group's coordinator), frozen
// for 30 s, restarted one after another as an upgrade does; an instance
// stopped, killed or added; the ZooKeeper members the instances use killed;
// two of three members stopped for 60 s while the search store is away for
// 20 s; the dead-letter partition's leader killed while refused events are
// dead-lettered.
//
// Each scenario checks every published file in the file index, every
// refused event in the dead-letter topic at least once, every volume's run
// completed (its status and then its statusUpdate held their order), the
// committed position at the end of every partition, and no instance that
// exited by itself; and prints one line with the longest time without a new
// document, over the whole index and per partition. A gap fails the test
// only at 60 s, well above the goals, so that a busy machine is not timed.
//
// It needs the stack of fixture stack-clusters (3 brokers, 3 members); by
// hand, from the top folder, with that stack's STACK_DIR and ports exported:
//   AGG_SOURCE_DIR=$PWD AGGREGATOR_BIN=$PWD/build/bin/aggregator
//     build/tests/clusters_faults_test [--gtest_filter=Clusters.Broker*]
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "aggregator_process.h"
#include "kafka_producer.h"
#include "scan_feed.h"
#include "scanfeed/scanfeed.h"
#include "scoped_env.h"
#include "search_http.h"
#include "stack_env.h"
#include "zk_settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Stack;

constexpr const char* kTopic = "InsightsEvents";
// What the committed-offset query answers for a partition never committed.
constexpr long long kNoOffset = -1001;
constexpr const char* kGroup = "aggregator";
constexpr const char* kDeadLetters = "InsightsEventsRefused";
constexpr int kPartitions = 12;
constexpr int kInstances = 3;
constexpr int kScanners = 3;
constexpr auto kGapFailAt = 60s;

// What a service that crashed or aborted leaves in its output.
constexpr std::string_view kCrashSigns[] = {
    "terminate called", "Segmentation fault", "level=panic", "level=fatal",    "Assertion `",
    "AddressSanitizer", "runtime error: ",    "double free", "stack smashing",
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, sep);) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string Output(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

std::string StackOutput(const std::string& args) {
  return Output("STACK_DEAD_LETTER_TOPIC=" + std::string(kDeadLetters) + " '" +
                testsupport::SourceDir() + "/scripts/stack' " + args + " 2>/dev/null");
}

// Who leads what: the leader of each partition of a topic, and the broker
// coordinating the group, as `scripts/stack leaders` prints them.
struct Leaders {
  std::map<std::string, std::map<int, int>> leader;  // topic -> partition -> broker
  std::map<std::string, std::map<int, int>> isr;     // topic -> partition -> in-sync count
  int coordinator = -1;
};

Leaders ReadLeaders() {
  Leaders l;
  for (const std::string& line : Split(StackOutput("leaders"), '\n')) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    // "<topic> partition P leader L replicas a,b,c isr a,b,c"
    if (w.size() >= 9 && w[1] == "partition" && w[3] == "leader" && w[7] == "isr") {
      const int p = std::atoi(w[2].c_str());
      l.leader[w[0]][p] = std::atoi(w[4].c_str());
      l.isr[w[0]][p] = static_cast<int>(Split(w[8], ',').size());
    }
    // "group aggregator coordinator C (...)"
    if (w.size() >= 4 && w[0] == "group" && w[2] == "coordinator") {
      l.coordinator = std::atoi(w[3].c_str());
    }
  }
  return l;
}

int MostLeader(const std::map<int, int>& leaders) {
  std::map<int, int> n;
  for (auto [p, b] : leaders) ++n[b];
  int best = -1;
  for (auto [b, c] : n) {
    if (best < 0 || c > n[best]) best = b;
  }
  return best;
}

std::set<int> LedBy(const std::map<int, int>& leaders, int broker) {
  std::set<int> out;
  for (auto [p, b] : leaders) {
    if (b == broker) out.insert(p);
  }
  return out;
}

bool AllInSync(std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    Leaders l = ReadLeaders();
    const auto& isr = l.isr[kTopic];
    if (static_cast<int>(isr.size()) == kPartitions &&
        std::all_of(isr.begin(), isr.end(), [](auto& e) { return e.second >= 3; })) {
      return true;
    }
    std::this_thread::sleep_for(1s);
  }
  return false;
}

// The ZooKeeper members (1-based) a process holds a connection to, by the
// members' TLS ports.
std::set<int> ZkMembersOf(pid_t pid) {
  std::map<std::string, int> memberOfPort;
  const auto members = Split(Stack("ZK_URI"), ',');
  for (std::size_t i = 0; i < members.size(); ++i) {
    memberOfPort[members[i].substr(members[i].rfind(':') + 1)] = static_cast<int>(i) + 1;
  }
  std::set<int> out;
  const std::string needle = "pid=" + std::to_string(pid) + ",";
  for (const std::string& line : Split(Output("ss -Htnp state established 2>/dev/null"), '\n')) {
    if (line.find(needle) == std::string::npos) continue;
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    // Recv-Q Send-Q Local:Port Peer:Port Process
    if (w.size() < 4) continue;
    const std::string peer = w[3];
    auto it = memberOfPort.find(peer.substr(peer.rfind(':') + 1));
    if (it != memberOfPort.end()) out.insert(it->second);
  }
  return out;
}

// Files per volume in the file index ("vol_<id>" -> count), one search;
// nullopt when the store does not answer.
std::optional<std::map<std::string, long long>> FilesPerVolume(
    const std::vector<std::string>& volumes) {
  const std::string os = Stack("OS_PLAIN_URI");
  testsupport::Http("POST", os, std::string(faults::kFileIndex) + "/_refresh");
  std::string terms;
  for (const std::string& v : volumes) terms += (terms.empty() ? "\"" : ",\"") + v + "\"";
  auto a = testsupport::Http("POST", os, std::string(faults::kFileIndex) + "/_search",
                             R"({"size":0,"query":{"terms":{"volid":[)" + terms +
                                 R"(]}},"aggs":{"v":{"terms":{"field":"volid","size":)" +
                                 std::to_string(volumes.size() + 10) + "}}}}");
  if (a.status != 200) return std::nullopt;
  simdjson::dom::parser p;
  simdjson::dom::array buckets;
  if (p.parse(a.body)["aggregations"]["v"]["buckets"].get_array().get(buckets)) {
    return std::nullopt;
  }
  std::map<std::string, long long> out;
  for (auto b : buckets) {
    std::string_view key;
    std::int64_t n = 0;
    if (b["key"].get_string().get(key) || b["doc_count"].get_int64().get(n)) continue;
    out[std::string(key)] = n;
  }
  return out;
}

// Runs of the volumes whose status document says "completed".
long long CompletedRuns(const std::vector<std::string>& volumes) {
  const std::string os = Stack("OS_PLAIN_URI");
  testsupport::Http("POST", os, "insights_status_summary/_refresh");
  std::string terms;
  for (const std::string& v : volumes) {
    terms += (terms.empty() ? "\"" : ",\"") + v + "\",\"" + v.substr(4) + "\"";
  }
  auto a = testsupport::Http("POST", os, "insights_status_summary/_count",
                             R"({"query":{"bool":{"filter":[{"terms":{"volumeID":[)" + terms +
                                 R"(]}},{"match":{"status":"completed"}}]}}})");
  simdjson::dom::parser p;
  std::int64_t n = -1;
  if (a.status != 200 || p.parse(a.body)["count"].get_int64().get(n)) return -1;
  return n;
}

// The dead-letter topic's messages, each as its value and its
// "source-partition/source-offset" header pair.
std::vector<std::pair<std::string, std::string>> DeadLetters() {
  const std::string out = Output("timeout 60 kcat -C -b '" + Stack("KAFKA_PLAIN_URI") + "' -t " +
                                 kDeadLetters + " -o beginning -e -q -f '%h\\t%s\\n' 2>/dev/null");
  std::vector<std::pair<std::string, std::string>> letters;
  for (const std::string& line : Split(out, '\n')) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string partition, offset;
    for (const std::string& h : Split(line.substr(0, tab), ',')) {
      if (h.starts_with("source-partition=")) partition = h.substr(17);
      if (h.starts_with("source-offset=")) offset = h.substr(14);
    }
    letters.emplace_back(line.substr(tab + 1), partition + "/" + offset);
  }
  return letters;
}

// What the file index did while a scenario ran: every quarter second the
// files per volume; the longest time without a new document in the whole
// index, and per partition, while files were still to come.
class Monitor {
 public:
  // `published` gives the files of a volume published so far: a partition
  // is waited on only while the service has some of its files to write.
  // `progress` gives the events published in all and whether publishing
  // is over: the longest time it stood still is what the brokers cost the
  // scanners.
  Monitor(std::map<std::string, long long> expected, std::map<std::string, int> partitionOf,
          std::function<long long(const std::string&)> published,
          std::function<std::pair<std::size_t, bool>()> progress)
      : expected_(std::move(expected)),
        partitionOf_(std::move(partitionOf)),
        published_(std::move(published)),
        progress_(std::move(progress)) {
    for (auto& [v, n] : expected_) volumes_.push_back(v);
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~Monitor() { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  bool AllWritten() {
    std::lock_guard lk(mu_);
    return allWritten_;
  }
  Clock::duration LongestGap() {
    std::lock_guard lk(mu_);
    return longest_;
  }
  Clock::duration LongestRawGap() {
    std::lock_guard lk(mu_);
    return longestRaw_;
  }
  std::map<int, Clock::duration> LongestRawPerPartition() {
    std::lock_guard lk(mu_);
    return perPartitionRaw_;
  }
  Clock::duration LongestPublishStall() {
    std::lock_guard lk(mu_);
    return publishStall_;
  }
  std::map<int, Clock::duration> LongestPerPartition() {
    std::lock_guard lk(mu_);
    return perPartition_;
  }

 private:
  void Run(std::stop_token st) {
    const auto start = Clock::now();
    auto lastAny = start;
    std::map<int, Clock::time_point> lastOf;
    for (auto& [v, p] : partitionOf_) lastOf[p] = start;
    std::map<int, Clock::time_point> lastRawOf = lastOf;
    auto lastAnyRaw = start;
    std::size_t lastOut = 0;
    auto lastPublished = start;
    while (!st.stop_requested()) {
      auto counts = FilesPerVolume(volumes_);
      const auto now = Clock::now();
      const auto [out, done] = progress_();
      if (out != lastOut || done) {
        lastOut = out;
        lastPublished = now;
      }
      {
        std::lock_guard lk(mu_);
        publishStall_ = std::max(publishStall_, now - lastPublished);
      }
      if (counts) {
        std::lock_guard lk(mu_);
        bool any = false, outstanding = false, written = false, expecting = false;
        std::set<int> grew, open, waiting;
        for (auto& [v, want] : expected_) {
          const long long n = (*counts)[v];
          const int p = partitionOf_[v];
          if (n > counts_[v]) {
            any = true;
            grew.insert(p);
          }
          if (n < std::min(want, published_(v))) {
            outstanding = true;
            open.insert(p);
          }
          if (n < want) {
            expecting = true;
            waiting.insert(p);
          }
          counts_[v] = n;
        }
        written = true;
        for (auto& [v, want] : expected_) written = written && counts_[v] >= want;
        // A gap ends with the poll that sees a new document: it lasted
        // until then.
        longest_ = std::max(longest_, now - lastAny);
        longestRaw_ = std::max(longestRaw_, now - lastAnyRaw);
        if (any || !outstanding) lastAny = now;
        if (any || !expecting) lastAnyRaw = now;
        for (auto& [p, t] : lastOf) {
          perPartition_[p] = std::max(perPartition_[p], now - t);
          if (grew.count(p) > 0 || open.count(p) == 0) t = now;
        }
        for (auto& [p, t] : lastRawOf) {
          perPartitionRaw_[p] = std::max(perPartitionRaw_[p], now - t);
          if (grew.count(p) > 0 || waiting.count(p) == 0) t = now;
        }
        allWritten_ = written;
      }
      std::this_thread::sleep_for(250ms);
    }
  }

  const std::map<std::string, long long> expected_;
  std::map<std::string, int> partitionOf_;
  const std::function<long long(const std::string&)> published_;
  const std::function<std::pair<std::size_t, bool>()> progress_;
  std::vector<std::string> volumes_;
  std::mutex mu_;  // guards the fields below
  std::map<std::string, long long> counts_;
  Clock::duration longest_{};     // while written < published
  Clock::duration longestRaw_{};  // while written < the whole scan
  Clock::duration publishStall_{};
  std::map<int, Clock::duration> perPartition_;
  std::map<int, Clock::duration> perPartitionRaw_;
  bool allWritten_ = false;
  std::jthread thread_;
};

// One scenario: its instances, scans, publishers and what it measured.
class Scenario {
 public:
  Scenario(std::string name, int id) : name_(std::move(name)), id_(id) {}
  ~Scenario() {
    monitor_.reset();
    publishers_.clear();
    for (auto& m : members_) {
      if (m->P().Running()) m->Stop(60s);
    }
  }

  // Starts an instance in group mode (of the binary `bin`, else the one
  // under test); waits until it consumes.
  testsupport::Aggregator& AddInstance(const std::string& bin = "") {
    const std::string n = name_ + "-" + std::to_string(members_.size() + 1);
    testsupport::ScopedEnv binary;
    if (!bin.empty()) binary.Set("AGGREGATOR_BIN", bin);
    auto& m = members_.emplace_back(std::make_unique<testsupport::Aggregator>(
        n, std::map<std::string, std::string>{{"AGGREGATOR_CONSUMER_MODE", "group"},
                                              {"AGGREGATOR_DEAD_LETTER_TOPIC", kDeadLetters}}));
    mayExit_.push_back(false);
    EXPECT_TRUE(m->Consuming()) << m->Log();
    return *m;
  }
  testsupport::Aggregator& Instance(std::size_t i) { return *members_.at(i); }
  // An instance the scenario stops or kills: its exit is no failure.
  void Expect(std::size_t i, bool exits) { mayExit_.at(i) = exits; }

  // Every partition consumed by some member (the members' latest "it now
  // consumes" lines cover all of them), at most `limit`.
  bool Spread(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      std::set<int> all;
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (mayExit_[i] || !members_[i]->P().Running()) continue;
        const std::string log = members_[i]->Log();
        const auto at = log.rfind("it now consumes [");
        if (at == std::string::npos) continue;
        const auto end = log.find(']', at);
        for (const std::string& p : Split(log.substr(at + 17, end - at - 17), ' ')) {
          all.insert(std::atoi(p.c_str()));
        }
      }
      if (static_cast<int>(all.size()) == kPartitions) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  // Three scanners at once, each 8 volumes of 500 entries in chunks of 50,
  // a quarter of their events at once and the rest over `spread`.
  void Publish(std::chrono::seconds spread) {
    std::map<std::string, long long> expected;
    std::map<std::string, int> partitionOf;
    for (int s = 0; s < kScanners; ++s) {
      scans_.push_back(std::make_unique<faults::Scan>(faults::MakeScan(id_ * 10 + s, 8, 500, 50)));
      const faults::Scan& scan = *scans_.back();
      for (std::size_t v = 0; v < scan.volumes.size(); ++v) {
        const std::string id = scan.volumes[v].substr(4);
        partitionOf[scan.volumes[v]] = scanfeed::VolumePartition(id, kPartitions);
        long long n = 0;
        for (const std::string& f : scan.fileIDs) n += f.starts_with(id + "-") ? 1 : 0;
        expected[scan.volumes[v]] = n;
      }
      files_ += static_cast<long long>(scan.fileIDs.size());
      volumes_.insert(volumes_.end(), scan.volumes.begin(), scan.volumes.end());
    }
    // The scanners' events sent by one sender per partition, each in the
    // scanners' order: a partition whose leader is away holds up only its
    // own sender, as it holds up only the scanners of its volumes.
    std::map<int, faults::Scan> perPartition;
    for (auto& scan : scans_) {
      for (std::size_t e = 0; e < scan->events.size(); ++e) {
        faults::Scan& part =
            perPartition[scanfeed::VolumePartition(scan->eventVolumes[e], kPartitions)];
        part.events.push_back(scan->events[e]);
        part.eventVolumes.push_back(scan->eventVolumes[e]);
      }
    }
    for (auto& [p, part] : perPartition) {
      partScans_.push_back(std::make_unique<faults::Scan>(std::move(part)));
      const faults::Scan& scan = *partScans_.back();
      // Files of each event, for what was published at a given moment.
      auto& perEvent = filesOfEvent_.emplace_back();
      for (std::size_t e = 0; e < scan.events.size(); ++e) {
        long long n = 0;
        const std::string& value = scan.events[e].second;
        for (auto at = value.find("\"fileid\":\""); at != std::string::npos;
             at = value.find("\"fileid\":\"", at + 1)) {
          ++n;
        }
        perEvent.emplace_back("vol_" + scan.eventVolumes[e], n);
      }
      const std::size_t burst = scan.events.size() / 4;
      publishers_.push_back(std::make_unique<faults::Publisher>(
          scan, burst,
          std::chrono::duration_cast<std::chrono::milliseconds>(spread) /
              static_cast<long>(std::max<std::size_t>(1, scan.events.size() - burst)),
          kTopic, kPartitions));
    }
    monitor_ = std::make_unique<Monitor>(
        std::move(expected), std::move(partitionOf),
        [this](const std::string& v) { return Published(v); }, [this] { return Progress(); });
  }

  // The partitions a fault hits (those the lost broker led), for the line
  // that tells their gaps from the others'.
  void Hit(std::set<int> partitions, std::string what) {
    hit_ = std::move(partitions);
    hitWhat_ = std::move(what);
  }

  // Refused events: payloads the decoder rejects, one per partition in turn,
  // each with a marker of its own; produced while the fault happens.
  void Refuse(int n, std::chrono::milliseconds gap) {
    testsupport::Producer producer(Stack("KAFKA_PLAIN_URI"));
    for (int i = 0; i < n; ++i) {
      const std::string marker = testsupport::UniqueName("refused-" + std::to_string(i));
      std::string err;
      const auto until = Clock::now() + 120s;
      while (producer.SendTo(kTopic, i % kPartitions, "fileInfo", "{\"" + marker + "\": [", &err) <
                 0 &&
             Clock::now() < until) {
        std::this_thread::sleep_for(500ms);
      }
      refused_.push_back(marker);
      std::this_thread::sleep_for(gap);
    }
  }

  // Waits for the scans, the index and the commits; checks and prints.
  void Finish() {
    for (auto& p : publishers_) ASSERT_EQ(p->Wait(300s), "") << name_;
    testsupport::Producer producer(Stack("KAFKA_PLAIN_URI"));
    bool written = false, committedAtEnd = false;
    std::vector<long long> ends(kPartitions, -1), committed(kPartitions, -1);
    // A partition no scan's volume falls on (the topic is new and the
    // volume ids are hashed) holds no message and never gets a commit.
    auto atEnd = [&](int p) {
      return ends[p] >= 0 &&
             (committed[p] == ends[p] || (ends[p] == 0 && committed[p] == kNoOffset));
    };
    const auto until = Clock::now() + 240s;
    while (Clock::now() < until) {
      written = monitor_->AllWritten();
      committedAtEnd = true;
      for (int p = 0; p < kPartitions; ++p) {
        ends[p] = producer.EndOffset(kTopic, p);
        committed[p] = producer.CommittedOffset(kGroup, kTopic, p);
        committedAtEnd = committedAtEnd && atEnd(p);
      }
      if (written && committedAtEnd) break;
      std::this_thread::sleep_for(1s);
    }
    monitor_->Stop();
    std::string behind;  // the partitions whose commit stopped short
    for (int p = 0; p < kPartitions; ++p) {
      if (atEnd(p)) continue;
      behind += " " + std::to_string(p) + ":" + std::to_string(committed[p]) + "/" +
                std::to_string(ends[p]);
    }
    // Messages the client delivered twice within an assignment (it does
    // after a leader change), which the members skipped.
    long long again = 0;
    for (auto& m : members_) {
      if (!m->P().Running()) continue;
      const std::string line = "insights_aggregator_events_delivered_again_total ";
      const auto a = m->Health("/metrics");
      const auto pos = a.body.find("\n" + line);
      if (a.status == 200 && pos != std::string::npos) {
        again += std::atoll(a.body.c_str() + pos + 1 + line.size());
      }
    }

    std::size_t missing = 0;
    std::string some;
    for (auto& s : scans_) {
      const auto m = faults::MissingFiles(*s, Stack("OS_PLAIN_URI"));
      missing += m.size();
      for (std::size_t i = 0; i < m.size() && i < 5; ++i) some += " " + m[i];
    }
    const long long completed = CompletedRuns(volumes_);

    std::size_t lettersFound = 0;
    if (!refused_.empty()) {
      const auto letters = DeadLetters();
      for (const std::string& marker : refused_) {
        const bool found = std::any_of(letters.begin(), letters.end(), [&](auto& l) {
          return l.first.find(marker) != std::string::npos;
        });
        lettersFound += found ? 1 : 0;
      }
      // A letter produced twice (its event consumed again) names the same
      // source partition and offset, and carries the same message, both
      // times. (One payload may come from two offsets: a produce retried
      // by this test.)
      std::map<std::string, std::set<std::string>> valuesOf;
      for (auto& [value, source] : letters) valuesOf[source].insert(value);
      for (auto& [source, values] : valuesOf) {
        EXPECT_EQ(values.size(), 1u) << "several messages dead-lettered as from " << source;
        EXPECT_NE(source, "/") << "a dead letter without its source headers";
      }
    }

    int exits = 0;
    std::string exited;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!mayExit_[i] && !members_[i]->P().Running()) {
        ++exits;
        exited += members_[i]->LogFile() + " ";
      }
    }
    // Per partition: the longest time without a new document while files
    // of it were still to come, and the same counted only while some were
    // published and not written (what the service itself held up).
    const auto raw = monitor_->LongestRawPerPartition();
    const auto backlog = monitor_->LongestPerPartition();
    double rawHit = 0, rawOther = 0, backlogHit = 0, backlogOther = 0;
    std::string perPartition;
    for (auto& [p, g] : raw) {
      const bool hit = hit_.count(p) > 0;
      double& r = hit ? rawHit : rawOther;
      double& b = hit ? backlogHit : backlogOther;
      r = std::max(r, Seconds(g));
      b = std::max(b, Seconds(backlog.count(p) ? backlog.at(p) : Clock::duration{}));
      char text[48];
      std::snprintf(text, sizeof text, " %d%s:%.1f/%.1f", p, hit ? "*" : "", Seconds(g),
                    Seconds(backlog.count(p) ? backlog.at(p) : Clock::duration{}));
      perPartition += text;
    }
    char split[200] = "";
    if (!hitWhat_.empty()) {
      std::snprintf(split, sizeof split, " | %s (*): %.1f/%.1f s, the others: %.1f/%.1f s",
                    hitWhat_.c_str(), rawHit, backlogHit, rawOther, backlogOther);
    }
    std::printf(
        "clusters %-28s files %lld published / %lld in the index | dead letters %zu expected / "
        "%zu found | runs completed %lld of %zu | committed = end: %s%s | delivered again %lld | "
        "longest gap %.1f s, with a backlog %.1f s (per partition:%s)%s | publishing stood still "
        "%.1f s | instance exits %d\n",
        name_.c_str(), files_, files_ - static_cast<long long>(missing), refused_.size(),
        lettersFound, completed, volumes_.size(), committedAtEnd ? "yes" : "no",
        behind.empty() ? "" : (" (committed/end:" + behind + ")").c_str(), again,
        Seconds(monitor_->LongestRawGap()), Seconds(monitor_->LongestGap()), perPartition.c_str(),
        split, Seconds(monitor_->LongestPublishStall()), exits);
    std::fflush(stdout);
    ::testing::Test::RecordProperty("gap_ms_" + name_,
                                    static_cast<int>(Seconds(monitor_->LongestRawGap()) * 1000));

    std::string logs;
    for (auto& m : members_) logs += m->LogFile() + " ";
    EXPECT_EQ(missing, 0u) << "files missing:" << some << "\nlogs: " << logs;
    EXPECT_EQ(lettersFound, refused_.size()) << "logs: " << logs;
    EXPECT_EQ(completed, static_cast<long long>(volumes_.size())) << "logs: " << logs;
    EXPECT_TRUE(committedAtEnd) << "committed/end:" << behind << "\nlogs: " << logs;
    EXPECT_EQ(exits, 0) << "exited by themselves: " << exited;
    EXPECT_LT(monitor_->LongestRawGap(), kGapFailAt) << "logs: " << logs;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const std::string log = members_[i]->Log();
      // No member the scenario left alone had its partitions taken: the
      // group never went on without it.
      if (!mayExit_[i]) {
        EXPECT_EQ(testsupport::Count(log, "lost: the group went on without"), 0)
            << "a healthy member lost its partitions: " << members_[i]->LogFile();
      }
      for (std::string_view sign : kCrashSigns) {
        EXPECT_EQ(log.find(sign), std::string::npos) << sign << " in " << members_[i]->LogFile();
      }
      if (!members_[i]->P().Running()) continue;
      EXPECT_EQ(members_[i]->Stop(120s), 0) << members_[i]->LogFile();
    }
  }

 private:
  const std::string name_;
  const int id_;
  std::vector<std::unique_ptr<testsupport::Aggregator>> members_;
  std::vector<bool> mayExit_;
  std::vector<std::unique_ptr<faults::Scan>> scans_;
  std::vector<std::unique_ptr<faults::Scan>> partScans_;  // what each publisher sends
  std::vector<std::unique_ptr<faults::Publisher>> publishers_;
  std::vector<std::string> volumes_;
  std::vector<std::string> refused_;
  std::vector<std::vector<std::pair<std::string, long long>>> filesOfEvent_;
  std::set<int> hit_;
  std::string hitWhat_;
  long long files_ = 0;

  std::pair<std::size_t, bool> Progress() {
    std::size_t out = 0, all = 0;
    for (std::size_t s = 0; s < publishers_.size(); ++s) {
      out += publishers_[s]->Published();
      all += filesOfEvent_[s].size();
    }
    return {out, out >= all};
  }

  long long Published(const std::string& volume) {
    long long n = 0;
    for (std::size_t s = 0; s < publishers_.size(); ++s) {
      const std::size_t out = publishers_[s]->Published();
      for (std::size_t e = 0; e < out && e < filesOfEvent_[s].size(); ++e) {
        if (filesOfEvent_[s][e].first == volume) n += filesOfEvent_[s][e].second;
      }
    }
    return n;
  }
  std::unique_ptr<Monitor> monitor_;
};

class Clusters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::StackUp()) return;
    testsupport::Producer producer(Stack("KAFKA_PLAIN_URI"));
    std::string err;
    if (!producer.GrowTopic(kTopic, kPartitions, &err)) setupError_ = "partitions: " + err;
    if (testsupport::RunStack("topic " + std::string(kDeadLetters) + " 3") != 0) {
      setupError_ = "no dead-letter topic";
    }
    if (std::string e = testsupport::WriteStackServiceSettings(Stack("OS_URI")); !e.empty()) {
      setupError_ = e;
    }
    if (setupError_.empty() && !AllInSync(120s)) setupError_ = "partitions not in sync";
  }

  void SetUp() override {
    if (!testsupport::StackUp()) GTEST_SKIP() << "local stack not up";
    if (std::atoi(Stack("KAFKA_BROKERS").c_str()) < 3 || std::atoi(Stack("ZK_NODES").c_str()) < 3) {
      GTEST_SKIP() << "needs 3 brokers and 3 ZooKeeper members (STACK_KAFKA_BROKERS=3 "
                      "STACK_ZK_NODES=3 scripts/stack up)";
    }
    ASSERT_EQ(setupError_, "");
    // Whatever an earlier scenario took away is back.
    ASSERT_TRUE(AllInSync(180s)) << StackOutput("leaders");
  }

  // Three instances sharing the partitions, scans streaming for `spread`.
  static void Start(Scenario& s, std::chrono::seconds spread = 40s) {
    for (int i = 0; i < kInstances; ++i) s.AddInstance();
    ASSERT_TRUE(s.Spread(120s)) << "the partitions were not spread over the instances";
    s.Publish(spread);
    std::this_thread::sleep_for(8s);  // events flowing before the fault
  }

  static inline std::string setupError_;
};

// One broker taken away (`take`: kill-broker or pause-broker) for `away`,
// then given back (`give`: start-broker or resume-broker), while events
// stream; `which` picks it from who leads what.
struct BrokerFault {
  const char* take;
  const char* give;
  std::chrono::seconds away;
  const char* hit;  // what its partitions are called in the line
  int (*which)(const Leaders&);
};

int LeaderOfMost(const Leaders& l) { return MostLeader(l.leader.at(kTopic)); }
int Coordinator(const Leaders& l) { return l.coordinator; }

void RunBrokerFault(Scenario& s, const BrokerFault& f) {
  const Leaders l = ReadLeaders();
  const int broker = f.which(l);
  ASSERT_GT(broker, 0) << StackOutput("leaders");
  s.Hit(LedBy(l.leader.at(kTopic), broker), f.hit);
  ASSERT_EQ(testsupport::RunStack(std::string(f.take) + " " + std::to_string(broker)), 0);
  std::this_thread::sleep_for(f.away);
  ASSERT_EQ(testsupport::RunStack(std::string(f.give) + " " + std::to_string(broker)), 0);
  s.Finish();
}

TEST_F(Clusters, BrokerLeadingMostPartitionsKilled) {
  Scenario s("broker-most-leader-killed", 1);
  Start(s);
  RunBrokerFault(s, {"kill-broker", "start-broker", 20s, "led by the lost broker", LeaderOfMost});
}

// Its members keep their partitions (Finish checks that none was lost).
TEST_F(Clusters, GroupCoordinatorKilled) {
  Scenario s("coordinator-killed", 2);
  Start(s);
  RunBrokerFault(s,
                 {"kill-broker", "start-broker", 25s, "led by the lost coordinator", Coordinator});
}

TEST_F(Clusters, BrokerFrozenFor30s) {
  Scenario s("broker-frozen-30s", 3);
  Start(s);
  RunBrokerFault(s,
                 {"pause-broker", "resume-broker", 30s, "led by the frozen broker", LeaderOfMost});
}

TEST_F(Clusters, RollingRestartOfEveryBroker) {
  Scenario s("rolling-restart", 4);
  Start(s, 60s);
  for (int b = 1; b <= 3; ++b) {
    ASSERT_EQ(testsupport::RunStack("stop-broker " + std::to_string(b)), 0);
    ASSERT_EQ(testsupport::RunStack("start-broker " + std::to_string(b)), 0);
    ASSERT_TRUE(AllInSync(120s)) << "broker " << b << " not back in sync";
  }
  s.Finish();
}

// Members of an earlier version replaced one at a time by the version under
// test while events stream, as a rolling upgrade of the service does: both
// versions share the group meanwhile. The earlier binary comes from
// AGGREGATOR_OLD_BIN (e.g. built from an earlier commit); without it the
// scenario is skipped.
TEST_F(Clusters, RollingUpgradeFromAnEarlierVersion) {
  const char* old = std::getenv("AGGREGATOR_OLD_BIN");
  if (old == nullptr || *old == '\0') {
    GTEST_SKIP() << "AGGREGATOR_OLD_BIN names no earlier build of the service";
  }
  Scenario s("rolling-upgrade", 11);
  for (int i = 0; i < kInstances; ++i) s.AddInstance(old);
  ASSERT_TRUE(s.Spread(120s)) << "the partitions were not spread over the instances";
  s.Publish(60s);
  std::this_thread::sleep_for(8s);
  for (int i = 0; i < kInstances; ++i) {
    s.Expect(i, true);
    EXPECT_EQ(s.Instance(i).Stop(60s), 0) << s.Instance(i).LogFile();
    s.AddInstance();
    std::this_thread::sleep_for(5s);
  }
  s.Finish();
}

TEST_F(Clusters, DeadLetterLeaderKilledWhileEventsAreRefused) {
  Scenario s("dead-letter-leader-killed", 5);
  Start(s);
  std::thread refuse([&] { s.Refuse(24, 500ms); });
  std::this_thread::sleep_for(3s);
  const int broker = ReadLeaders().leader[kDeadLetters][0];
  ASSERT_GT(broker, 0) << StackOutput("leaders");
  ASSERT_EQ(testsupport::RunStack("kill-broker " + std::to_string(broker)), 0);
  refuse.join();
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(testsupport::RunStack("start-broker " + std::to_string(broker)), 0);
  s.Finish();
}

TEST_F(Clusters, InstanceStoppedMidStream) {
  Scenario s("instance-sigterm", 6);
  Start(s);
  s.Expect(0, true);
  EXPECT_EQ(s.Instance(0).Stop(60s), 0);
  s.Finish();
}

TEST_F(Clusters, InstanceKilledMidStream) {
  Scenario s("instance-kill-9", 7);
  Start(s);
  s.Expect(0, true);
  ASSERT_TRUE(s.Instance(0).P().Signal(SIGKILL));
  s.Finish();
}

TEST_F(Clusters, InstanceAddedMidStream) {
  Scenario s("instance-added", 8);
  Start(s);
  s.AddInstance();
  s.Finish();
}

TEST_F(Clusters, ZooKeeperMembersInUseKilled) {
  Scenario s("zookeeper-members-killed", 9);
  Start(s);
  std::set<int> inUse;
  for (std::size_t i = 0; i < kInstances; ++i) {
    for (int m : ZkMembersOf(s.Instance(i).P().Pid())) inUse.insert(m);
  }
  // Killing every member some instance uses would end the quorum when they
  // are two or three: then the first only, and the quorum scenario below
  // covers the rest.
  ASSERT_FALSE(inUse.empty()) << "no instance is connected to a member";
  const int member = *inUse.begin();
  ASSERT_EQ(testsupport::RunStack("kill-zk " + std::to_string(member)), 0);
  std::this_thread::sleep_for(15s);
  ASSERT_EQ(testsupport::RunStack("start-zk " + std::to_string(member)), 0);
  s.Finish();
}

TEST_F(Clusters, ZooKeeperQuorumLostDuringAStoreOutage) {
  Scenario s("zookeeper-quorum-lost", 10);
  Start(s, 60s);
  ASSERT_EQ(testsupport::RunStack("stop-zk 2"), 0);
  ASSERT_EQ(testsupport::RunStack("stop-zk 3"), 0);
  const auto stoppedAt = Clock::now();
  std::this_thread::sleep_for(10s);
  // The store away for 20 s: every instance stops consuming and, once it
  // answers again, builds its consumer anew without the tree.
  ASSERT_EQ(testsupport::RunStack("pause opensearch"), 0);
  std::this_thread::sleep_for(20s);
  ASSERT_EQ(testsupport::RunStack("resume opensearch"), 0);
  std::this_thread::sleep_until(stoppedAt + 60s);
  ASSERT_EQ(testsupport::RunStack("start-zk 2"), 0);
  ASSERT_EQ(testsupport::RunStack("start-zk 3"), 0);
  s.Finish();
}

}  // namespace
