// Poison events against the running service, on the real stack: a hostile
// producer sends file chunks built to cost memory and log lines (about
// 960 KB each of 320,000 empty records "{}", far over the record bound; one
// of 3 MiB, over the byte bound the test sets to 2 MiB; two of exactly the
// record bound, whose records all lack a FileID), then a normal scan. The
// service stays up with a peak RSS of at most 256 MiB, writes the normal scan
// whole, sends each refused event to the dead-letter topic with its
// provenance, writes one line per poison event (not one per record) and
// commits to the end of the topic.
//
// On a stack already up (scripts/stack up), from the top folder:
//   AGG_SOURCE_DIR=$PWD AGGREGATOR_BIN=$PWD/build/bin/aggregator
//     build/tests/poison_test
// (one command line). POISON_CHUNKS (12) sets the number of large chunks;
// POISON_EXTRAS=0 leaves out the event over the byte bound and the chunks at
// the record bound (to measure the large chunks alone).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "aggregator_process.h"
#include "kafka_producer.h"
#include "process.h"
#include "scan_feed.h"
#include "stack_env.h"
#include "zk_settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Stack;

constexpr const char* kGroup = "aggregator";
constexpr std::size_t kMaxEventBytes = 2u << 20;  // set for the service below
constexpr std::size_t kMaxChunkFiles = 10000;     // the service's default
constexpr long long kRssGoalKiB = 256 * 1024;
// What a dead letter's value is cut to (service::kDeadLetterValueBytes).
constexpr std::size_t kDeadLetterValueBytes = 960000;

// A chunk of `records` empty records "{}" of a volume of its own.
std::string EmptyRecordsChunk(const std::string& volume, int chunkNo, std::size_t records) {
  std::string s =
      R"({"volumeID":")" + volume + R"(","chunkNo":)" + std::to_string(chunkNo) + R"(,"files":[)";
  s.reserve(s.size() + 3 * records + 2);
  for (std::size_t i = 0; i < records; ++i) s.append(i == 0 ? "{}" : ",{}");
  s.append("]}");
  return s;
}

// The peak resident size of a process (VmHWM), KiB; -1 when unknown.
long long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

std::string Output(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 65536> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

// One dead letter: its headers and the length of its value.
struct Letter {
  std::map<std::string, std::string> headers;
  std::size_t valueBytes = 0;
};

// The dead letters of `topic` by their source offset.
std::map<long long, Letter> DeadLetters(const std::string& topic) {
  const std::string out = Output("timeout 60 kcat -C -b '" + Stack("KAFKA_PLAIN_URI") + "' -t " +
                                 topic + " -o beginning -e -q -f '%h\\t%S\\n' 2>/dev/null");
  std::map<long long, Letter> letters;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    Letter l;
    l.valueBytes = static_cast<std::size_t>(std::atoll(line.c_str() + tab + 1));
    std::istringstream hs(line.substr(0, tab));
    for (std::string h; std::getline(hs, h, ',');) {
      const auto eq = h.find('=');
      if (eq != std::string::npos) l.headers[h.substr(0, eq)] = h.substr(eq + 1);
    }
    if (l.headers.contains("source-offset")) {
      letters[std::atoll(l.headers["source-offset"].c_str())] = std::move(l);
    }
  }
  return letters;
}

// The lines of `log` that contain `text`.
std::vector<std::string> Lines(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(PoisonEvents, BoundedMemoryAndLogThenANormalScanLandsWhole) {
  if (!testsupport::StackUp()) GTEST_SKIP() << "stack not up (scripts/stack up)";
  const char* n = std::getenv("POISON_CHUNKS");
  const int chunks = n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 12;
  const char* x = std::getenv("POISON_EXTRAS");
  const bool extras = x == nullptr || std::string_view(x) != "0";

  // The store straight from the configuration tree, over mutual TLS, and
  // debug logging (every request and answer body in the log, cut).
  ASSERT_EQ(testsupport::WriteStackServiceSettings(Stack("OS_URI")), "");
  const std::string topic = testsupport::UniqueName("poison");
  const std::string deadTopic = testsupport::UniqueName("poison-dead");
  testsupport::Producer producer(Stack("KAFKA_PLAIN_URI"));
  std::string err;
  ASSERT_TRUE(producer.CreateTopic(topic, 1, &err)) << err;
  ASSERT_TRUE(producer.CreateTopic(deadTopic, 1, &err)) << err;
  // The broker's default (about 1 MiB) would refuse the event over the
  // byte bound before the service could.
  ASSERT_EQ(testsupport::RunStack("topic-config " + topic + " max.message.bytes=8388608"), 0);

  testsupport::Aggregator service("poison",
                                  {{"AGGREGATOR_TOPIC", topic},
                                   {"AGGREGATOR_DEAD_LETTER_TOPIC", deadTopic},
                                   {"AGGREGATOR_MAX_EVENT_BYTES", std::to_string(kMaxEventBytes)}});
  ASSERT_TRUE(service.Consuming()) << service.Log();
  const long long rssAtStart = PeakRssKiB(service.P().Pid());

  // The poison, each event on a volume of its own; what each is refused for.
  std::map<long long, std::string> refused;  // offset -> the bound named
  std::set<long long> atBound;
  const std::string stamp = testsupport::UniqueName("p");
  std::map<long long, std::size_t> sizes;  // offset -> payload bytes
  auto send = [&](const std::string& value) {
    const long long offset = producer.Send(topic, "fileInfo", value, &err);
    EXPECT_GE(offset, 0) << err;
    sizes[offset] = value.size();
    return offset;
  };
  for (int i = 0; i < chunks; ++i) {
    refused[send(EmptyRecordsChunk(stamp + "-" + std::to_string(i), i, 320000))] =
        "AGGREGATOR_MAX_CHUNK_FILES";
  }
  // 3 MiB: over the byte bound (and the record bound, which is not reached).
  const std::string large = EmptyRecordsChunk(stamp + "-large", 0, (3u << 20) / 3);
  long long largeOffset = -1;
  if (extras) {
    largeOffset = send(large);
    refused[largeOffset] = "AGGREGATOR_MAX_EVENT_BYTES";
    for (int i = 0; i < 2; ++i) {
      atBound.insert(
          send(EmptyRecordsChunk(stamp + "-at-" + std::to_string(i), i, kMaxChunkFiles)));
    }
  }

  // Then a normal scan.
  const faults::Scan scan = faults::MakeScan(90, 2, 3000, 250);
  faults::Publisher publisher(scan, scan.events.size(), 0ms, topic);
  ASSERT_EQ(publisher.Wait(120s), "");

  long long found = -1, end = -1, committed = -1;
  const auto deadline = Clock::now() + 240s;
  while (Clock::now() < deadline && service.P().Running()) {
    found = faults::CountFiles(scan);
    end = producer.EndOffset(topic);
    committed = producer.CommittedOffset(kGroup, topic);
    if (found == static_cast<long long>(scan.fileIDs.size()) && end > 0 && committed == end) break;
    std::this_thread::sleep_for(1s);
  }
  const long long peak = PeakRssKiB(service.P().Pid());
  std::printf("peak RSS (VmHWM) of the service: %lld KiB (%.1f MiB); at start %lld KiB\n", peak,
              static_cast<double>(peak) / 1024, rssAtStart);
  std::fflush(stdout);

  ASSERT_TRUE(service.P().Running()) << "the service ended:\n" << service.Log();
  EXPECT_GT(peak, 0);
  EXPECT_LE(peak, kRssGoalKiB);
  EXPECT_EQ(found, static_cast<long long>(scan.fileIDs.size()));
  EXPECT_EQ(committed, end) << "committed offset short of the end";

  // Each refused event is a dead letter with its provenance, cut to what the
  // topic takes when it is larger.
  const auto letters = DeadLetters(deadTopic);
  for (const auto& [offset, bound] : refused) {
    auto it = letters.find(offset);
    ASSERT_NE(it, letters.end()) << "no dead letter of offset " << offset;
    const Letter& l = it->second;
    EXPECT_EQ(l.headers.at("source-topic"), topic);
    EXPECT_EQ(l.headers.at("source-partition"), "0");
    EXPECT_NE(l.headers.at("reason").find(bound), std::string::npos) << l.headers.at("reason");
    // Every one of them is larger than the value a dead letter carries.
    const std::size_t bytes = sizes.at(offset);
    EXPECT_GT(bytes, kDeadLetterValueBytes);
    EXPECT_EQ(l.headers.count("value-cut") ? l.headers.at("value-cut") : "", "true") << offset;
    EXPECT_EQ(l.headers.count("value-bytes") ? l.headers.at("value-bytes") : "",
              std::to_string(bytes))
        << offset;
    EXPECT_EQ(l.valueBytes, kDeadLetterValueBytes) << offset;
  }
  for (long long offset : atBound) EXPECT_FALSE(letters.contains(offset)) << offset;

  // One line per poison event: its refusal naming partition, offset, size
  // and bound; for a chunk at the bound, one line about its records without
  // a FileID, with the count of the others.
  const std::string log = service.Log();
  for (const auto& [offset, bound] : refused) {
    const auto lines =
        Lines(log, "Event refused for good: partition 0 offset " + std::to_string(offset) + " ");
    ASSERT_EQ(lines.size(), 1u) << offset;
    EXPECT_NE(lines[0].find(bound), std::string::npos) << lines[0];
    const std::string size =
        offset == largeOffset ? std::to_string(large.size()) + " bytes" : "320000 records";
    EXPECT_NE(lines[0].find(size), std::string::npos) << lines[0];
  }
  const auto missing = Lines(log, "FileID is missing!!! couldn't update : ");
  EXPECT_EQ(missing.size(), atBound.size()) << "lines about records without a FileID";
  for (const auto& line : missing) {
    EXPECT_NE(line.find("others=\"" + std::to_string(kMaxChunkFiles - 1) + "\""), std::string::npos)
        << line;
  }
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
