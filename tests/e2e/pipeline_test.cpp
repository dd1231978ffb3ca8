// The whole service against the real stack: events produced to the real
// "InsightsEvents" topic end up as documents in the real indices.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "aggregator_process.h"
#include "kafka_producer.h"
#include "pipeline/handlers.h"
#include "process.h"
#include "search_http.h"
#include "stack_env.h"
#include "tcp_proxy.h"
#include "zk_settings.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Count;
using testsupport::Stack;

constexpr const char* kTopic = "InsightsEvents";
constexpr const char* kGroup = "aggregator";

// A fresh base for scanner run ids: the status index is filtered by run id
// across volumes, so every test run uses its own.
std::uint32_t RunBase() {
  static const std::uint32_t base = static_cast<std::uint32_t>(
      (std::chrono::system_clock::now().time_since_epoch().count() / 1000) % 1000000000ULL +
      1000000);
  return base;
}

std::optional<std::string> GetDoc(const std::string& index, const std::string& id) {
  auto a = testsupport::Http("GET", Stack("OS_PLAIN_URI"), index + "/_doc/" + id + "?_source=true");
  if (a.status != 200) return std::nullopt;
  simdjson::dom::parser p;
  auto doc = p.parse(a.body);
  if (doc.error()) return std::nullopt;
  auto src = doc["_source"];
  if (src.error()) return std::nullopt;
  return simdjson::minify(src.value());
}

// Waits until the document exists and satisfies pred.
template <class Pred>
std::optional<std::string> WaitDoc(const std::string& index, const std::string& id, Pred pred,
                                   std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = GetDoc(index, id);
    if (last && pred(*last)) return last;
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

bool Has(const std::string& doc, const std::string& fragment) {
  return doc.find(fragment) != std::string::npos;
}

using Service = testsupport::Aggregator;

// The sum of the values of every exposed series whose line starts with `prefix`.
double SumOf(const std::string& exposition, const std::string& prefix) {
  double sum = 0;
  std::size_t at = 0;
  while ((at = exposition.find("\n" + prefix, at)) != std::string::npos) {
    auto space = exposition.find(' ', at + 1);
    sum += std::strtod(exposition.c_str() + space + 1, nullptr);
    at = space;
  }
  return sum;
}

// What promtool check metrics says of an exposition; "" when it passes.
std::string PromtoolComplaints(const std::string& exposition) {
  const auto path =
      std::filesystem::temp_directory_path() / (testsupport::UniqueName("m") + ".prom");
  { std::ofstream(path) << exposition; }
  const std::string cmd = "promtool check metrics < " + path.string() + " 2>&1; echo status=$?";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  std::filesystem::remove(path);
  return out == "status=0\n" ? "" : out;
}

class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::StackUp()) return;
    proxy_ = new testsupport::TcpProxy(Stack("OS_URI"));
    // The service takes its store addresses from the configuration tree, as
    // in production; the search store is reached through a forwarder the
    // tests can cut.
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

  static long long Produce(const std::string& key, const std::string& value) {
    std::string err;
    long long off = producer_->Send(kTopic, key, value, &err);
    EXPECT_GE(off, 0) << err;
    return off;
  }
  static std::string Vol(const std::string& what) { return testsupport::UniqueName("e2e" + what); }

  static testsupport::TcpProxy* proxy_;
  static testsupport::Producer* producer_;
};

testsupport::TcpProxy* Pipeline::proxy_ = nullptr;
testsupport::Producer* Pipeline::producer_ = nullptr;

std::string FileRec(const std::string& fileid, const std::string& volid, std::uint32_t scan,
                    std::uint32_t run, std::int64_t size, const std::string& action,
                    const std::string& extra = "") {
  std::string s = R"({"efl_id":[1,2,3],)";
  if (!fileid.empty()) s += R"("fileid":")" + fileid + R"(",)";
  if (!volid.empty()) s += R"("volid":")" + volid + R"(",)";
  s += R"("scannerrunid":)" + std::to_string(scan) + R"(,"runid":)" + std::to_string(run) +
       R"(,"fileName":"/data/)" + fileid + R"(","size":)" + std::to_string(size) +
       R"(,"filemode":33188,"action":")" + action + "\"" + extra + "}";
  return s;
}

std::string Chunk(const std::string& vol, int no, const std::vector<std::string>& files) {
  std::string s =
      R"({"volumeID":")" + vol + R"(","chunkNo":)" + std::to_string(no) + R"(,"files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) s += (i ? "," : "") + files[i];
  return s + "]}";
}

std::string Summary(const std::string& vol, std::uint32_t scan, std::uint32_t run, bool incr,
                    const std::string& name) {
  return R"({"volumeID":")" + vol + R"(","serverName":"srv-)" + name + R"(","volumeName":")" +
         name + R"(","poolName":"pool-)" + name + R"(","files":1,"size":100,"usedSize":5,)" +
         R"("is_incremental":)" + (incr ? "true" : "false") + R"(,"scannerrunid":)" +
         std::to_string(scan) + (run ? R"(,"runid":)" + std::to_string(run) : "") + "}";
}

// One service run covers the handlers; the lifecycle tests start their own.
TEST_F(Pipeline, EventsBecomeDocuments) {
  Service svc("events");
  ASSERT_TRUE(svc.Consuming()) << svc.Log();
  const std::uint32_t s = RunBase();
  std::string noFullRun;

  // Volume summary: written under vol_<id>_<run>; runid 0 keeps the stored one.
  {
    std::string vol = Vol("vs");
    Produce("volumeSummary", Summary(vol, s + 7, 3, false, "first"));
    auto doc = WaitDoc("insights_volume_summary", "vol_" + vol + "_" + std::to_string(s + 7),
                       [](auto&) { return true; });
    ASSERT_TRUE(doc) << svc.Log();
    EXPECT_TRUE(Has(*doc, R"("volumeID":"vol_)" + vol + "\"")) << *doc;
    EXPECT_TRUE(Has(*doc, R"("runid":3)")) << *doc;
    Produce("volumeSummary", Summary(vol, s + 7, 0, false, "second"));
    doc = WaitDoc("insights_volume_summary", "vol_" + vol + "_" + std::to_string(s + 7),
                  [](auto& d) { return Has(d, R"("volumeName":"second")"); });
    ASSERT_TRUE(doc && Has(*doc, R"("volumeName":"second")")) << (doc ? *doc : "none");
    EXPECT_TRUE(Has(*doc, R"("runid":3)")) << *doc;
  }

  // File chunk: "Create" creates, every other action upserts, no id skips.
  {
    std::string vol = Vol("fi");
    std::string a = vol + "-a", b = vol + "-b", c = vol + "-c";
    Produce("fileInfo",
            Chunk(vol, 1,
                  {FileRec(a, vol, s, 1, 100, "Create"), FileRec(b, vol, s, 1, 200, "Delete"),
                   FileRec(c, "", s, 1, 300, "create"), FileRec("", vol, s, 1, 400, "Create")}));
    auto docA = WaitDoc("insights_file_info", a, [](auto&) { return true; });
    ASSERT_TRUE(docA) << svc.Log();
    EXPECT_TRUE(Has(*docA, R"("volid":"vol_)" + vol + "\"")) << *docA;
    EXPECT_TRUE(Has(*docA, R"("action":"Create")")) << *docA;
    auto docB = WaitDoc("insights_file_info", b, [](auto&) { return true; });
    ASSERT_TRUE(docB);
    EXPECT_TRUE(Has(*docB, R"("action":"Delete")")) << *docB;
    auto docC = WaitDoc("insights_file_info", c, [](auto&) { return true; });
    ASSERT_TRUE(docC);
    EXPECT_FALSE(Has(*docC, "volid")) << *docC;
    EXPECT_TRUE(svc.P().WaitForOutput("FileID is missing!!! couldn't update : {EFLID:[1 2 3]", 10s))
        << svc.Log();

    // "Create" of an existing file is refused by the store for that item
    // only: the chunk still succeeds and its other files are written.
    std::string d = vol + "-d";
    Produce(
        "fileInfo",
        Chunk(vol, 2, {FileRec(a, vol, s, 1, 999, "Create"), FileRec(d, vol, s, 1, 1, "Update")}));
    ASSERT_TRUE(WaitDoc("insights_file_info", d, [](auto&) { return true; })) << svc.Log();
    EXPECT_TRUE(Has(*GetDoc("insights_file_info", a), R"("size":100)"));
  }

  // Scanner states: a status document per volume and run; "completed"
  // schedules a refresh; an update changes running and queued runs only.
  {
    std::string vol = Vol("st");
    const std::uint32_t run = s + 21, done = s + 22;
    auto status = [&](const std::string& agent, std::uint32_t scan, const std::string& st) {
      return R"({"agentName":")" + agent + R"(","volumeID":")" + vol +
             R"(","volumeName":"v","runid":2,"scannerrunid":)" + std::to_string(scan) +
             R"(,"startTime":1700000000,"endTime":0,"status":")" + st +
             R"(","description":"scanning"})";
    };
    Produce("status", status("a1", run, "running"));
    Produce("status", status("a1", done, "completed"));
    std::string idRun = "vol_" + vol + "_" + std::to_string(run);
    std::string idDone = "vol_" + vol + "_" + std::to_string(done);
    ASSERT_TRUE(WaitDoc("insights_status_summary", idRun, [](auto&) { return true; }));
    ASSERT_TRUE(WaitDoc("insights_status_summary", idDone, [](auto&) { return true; }));
    // The completed run asked for a refresh; this volume has no full run
    // (checked at the end, once the refresh has run).
    noFullRun = "Could not find any full run for vol_" + vol;

    for (std::uint32_t scan : {run, done}) {
      Produce("statusUpdate", R"({"scannerrunid":)" + std::to_string(scan) +
                                  R"(,"endTime":1700000500,"status":"failed"})");
    }
    auto updated = WaitDoc("insights_status_summary", idRun,
                           [](auto& d) { return Has(d, R"("status":"failed")"); });
    ASSERT_TRUE(updated && Has(*updated, R"("status":"failed")")) << svc.Log();
    EXPECT_TRUE(Has(*updated, R"("description":null)")) << *updated;
    EXPECT_TRUE(Has(*updated, R"("endTime":1700000500)")) << *updated;
    auto untouched = GetDoc("insights_status_summary", idDone);
    ASSERT_TRUE(untouched);
    EXPECT_TRUE(Has(*untouched, R"("status":"completed")")) << *untouched;
  }

  // Malformed payloads are logged and write nothing; unknown kinds are
  // handled; the service keeps going.
  {
    std::string vol = Vol("bad");
    Produce("volumeSummary", R"({"volumeID":")" + vol + R"(","scannerrunid":-1})");
    Produce("fileInfo", R"({"volumeID":")" + vol + R"(","files":[{"fileid":7}]})");
    Produce("status", "{not json");
    Produce("statusUpdate", R"({"scannerrunid":"x"})");
    Produce("volumesummary", Summary(vol, s + 1, 1, false, "case"));
    long long last = Produce("volumeSummary", Summary(vol, s + 2, 1, false, "after"));
    ASSERT_TRUE(WaitDoc("insights_volume_summary", "vol_" + vol + "_" + std::to_string(s + 2),
                        [](auto&) { return true; }))
        << svc.Log();
    EXPECT_FALSE(GetDoc("insights_volume_summary", "vol_" + vol + "_" + std::to_string(s + 1)));

    // The group's committed position follows the last handled event; the
    // refused events are finished too (they are not consumed again). A chunk
    // counts once its run's refresh has run; the chunks above belong to
    // volumes without a full run, whose refresh writes nothing and is done.
    auto deadline = std::chrono::steady_clock::now() + 150s;
    long long committed = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      committed = producer_->CommittedOffset(kGroup, kTopic);
      if (committed == last + 1) break;
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(committed, last + 1);
    // Events of other volumes, and statuses, are not ordered behind this
    // volume's events: the lines are looked at once everything finished.
    std::string log = svc.Log();
    EXPECT_GE(Count(log, "Error unmarshalling volume summary JSON"), 1);
    EXPECT_GE(Count(log, "Error unmarshalling file info JSON"), 1);
    EXPECT_GE(Count(log, "Error unmarshalling status summary JSON"), 2);
    EXPECT_EQ(Count(log, "Event refused for good: partition 0"), 4) << log;
    EXPECT_TRUE(svc.P().Running());
  }

  EXPECT_TRUE(svc.P().WaitForOutput(noFullRun, 120s)) << svc.Log();
  EXPECT_EQ(svc.Stop(), 0) << svc.Log();
}

TEST_F(Pipeline, VolumeStatisticsFollowTheFileIndex) {
  Service svc("stats");
  ASSERT_TRUE(svc.Consuming()) << svc.Log();
  const std::uint32_t s = RunBase() + 100;
  std::string vol = Vol("vol"), other = Vol("other");
  std::string v = "vol_" + vol;
  // Two full runs (names from the later one) and an incremental run.
  Produce("volumeSummary", Summary(vol, s + 1, 3, false, "older"));
  Produce("volumeSummary", Summary(vol, s + 2, 5, false, "latest"));
  Produce("volumeSummary", Summary(vol, s + 3, 6, true, "incremental"));
  ASSERT_TRUE(WaitDoc("insights_volume_summary", v + "_" + std::to_string(s + 3),
                      [](auto&) { return true; }));

  // Counted: no lastfullrunid, or that of the latest full run (5); not a
  // directory, not deleted, of this volume.
  std::uint64_t files = 0, used = 0;
  std::vector<std::string> chunks;
  for (int c = 0; c < 5; ++c) {
    std::vector<std::string> recs;
    for (int i = 0; i < 6; ++i) {
      std::string id = vol + "-" + std::to_string(c) + "-" + std::to_string(i);
      std::int64_t size = 1000 * (c + 1) + i;
      switch (i) {
        case 0: recs.push_back(FileRec(id, vol, s + 3, 6, size, "Create")); break;
        case 1:
          recs.push_back(FileRec(id, vol, s + 3, 6, size, "Update", R"(,"lastfullrunid":5)"));
          break;
        case 2:
          recs.push_back(FileRec(id, vol, s + 3, 6, size, "Create", R"(,"lastfullrunid":3)"));
          continue;
        case 3:
          recs.push_back(FileRec(id, vol, s + 3, 6, size, "Create", R"(,"isDir":true)"));
          continue;
        case 4: recs.push_back(FileRec(id, vol, s + 3, 6, size, "Delete")); continue;
        case 5: recs.push_back(FileRec(id, other, s + 3, 6, size, "Create")); continue;
      }
      ++files;
      used += static_cast<std::uint64_t>(size);
    }
    chunks.push_back(Chunk(vol, c, recs));
  }
  for (auto& c : chunks) Produce("fileInfo", c);

  const std::string wantFiles = R"("files":)" + std::to_string(files) + ",";
  const std::string wantUsed = R"("usedSize":)" + std::to_string(used) + ",";
  auto refreshed = [&](const std::string& d) { return Has(d, wantFiles) && Has(d, wantUsed); };
  auto doc = WaitDoc("insights_volume_summary", v + "_" + std::to_string(s + 3), refreshed, 90s);
  ASSERT_TRUE(doc && refreshed(*doc)) << (doc ? *doc : "none") << "\n" << svc.Log();
  EXPECT_TRUE(Has(*doc, R"("volumeName":"latest")")) << *doc;
  EXPECT_TRUE(Has(*doc, R"("serverName":"srv-latest")")) << *doc;
  EXPECT_TRUE(Has(*doc, R"("runid":6)")) << *doc;
  // A burst of chunks of one volume ran one refresh.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Count(svc.Log(), "Updating Volume Summary for Volume with ID: " + v + "\""), 1)
      << svc.Log();
  EXPECT_EQ(svc.Stop(), 0);
}

// What a recount finds in the file index now (the same search as the
// service's, after making everything written searchable): files and used size.
std::optional<std::pair<std::uint64_t, std::uint64_t>> Recount(const std::string& volumeID,
                                                               std::uint32_t fullRunID) {
  const std::string base = Stack("OS_PLAIN_URI");
  if (testsupport::Http("POST", base, "insights_file_info/_refresh").status != 200) {
    return std::nullopt;
  }
  auto a = testsupport::Http("POST", base,
                             "insights_file_info/_search?filter_path=hits.total,aggregations",
                             pipeline::VolumeStatsQuery(volumeID, fullRunID));
  if (a.status != 200) return std::nullopt;
  simdjson::dom::parser p;
  auto doc = p.parse(a.body);
  if (doc.error()) return std::nullopt;
  auto files = doc["hits"]["total"]["value"].get_uint64();
  auto used = doc["aggregations"]["usedsize"]["value"].get_double();
  if (files.error() || used.error()) return std::nullopt;
  return std::pair{files.value(), static_cast<std::uint64_t>(used.value())};
}

// After the last chunk of every run, each run's summary must end up equal to
// a recount of what the store holds. Several runs, the volumes' chunks
// interleaved. The faults this pins: a recount that ran before the store had
// made the last chunks searchable, with no refresh after it (the store
// makes a bulk searchable only at its periodic refresh, much later under
// load: here it never does so by itself); a chunk of the next run cancelling
// the last refresh of the run before.
TEST_F(Pipeline, EverySummaryEqualsTheRecountAfterEachRun) {
  const std::string base = Stack("OS_PLAIN_URI");
  auto refreshInterval = [&](const std::string& value) {
    return testsupport::Http("PUT", base, "insights_file_info/_settings",
                             R"({"index":{"refresh_interval":)" + value + "}}")
        .status;
  };
  Service svc("recount");
  ASSERT_TRUE(svc.Consuming()) << svc.Log();
  ASSERT_EQ(refreshInterval(R"("-1")"), 200);
  struct Restore {
    std::function<long(const std::string&)> set;
    ~Restore() { set("null"); }
  } restore{refreshInterval};

  const std::uint32_t s = RunBase() + 500;
  constexpr int kVolumes = 6, kRuns = 4, kChunks = 5, kFiles = 20;
  std::vector<std::string> vols;
  for (int v = 0; v < kVolumes; ++v) vols.push_back(Vol("rc" + std::to_string(v)));
  // What each volume's summary must say: files and used size.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expect;
  auto FileSize = [](int run, int chunk, int i) {
    return static_cast<std::uint64_t>(10 * run + chunk * kFiles + i + 1);
  };
  for (int run = 0; run < kRuns; ++run) {
    const std::uint32_t scan = s + static_cast<std::uint32_t>(run);
    for (const auto& vol : vols) {
      Produce("volumeSummary", Summary(vol, scan, run + 1, run > 0, "rc"));
    }
    // Each run adds files and deletes one of the run before.
    for (int c = 0; c < kChunks; ++c) {
      for (const auto& vol : vols) {
        std::vector<std::string> recs;
        for (int i = 0; i < kFiles; ++i) {
          const std::string id =
              vol + "-" + std::to_string(run) + "-" + std::to_string(c) + "-" + std::to_string(i);
          const std::uint64_t size = FileSize(run, c, i);
          recs.push_back(
              FileRec(id, vol, scan, run + 1, static_cast<std::int64_t>(size), "Create"));
          expect[vol].first += 1;
          expect[vol].second += size;
        }
        if (run > 0 && c == 0) {
          recs.push_back(FileRec(vol + "-" + std::to_string(run - 1) + "-0-0", vol, scan, run + 1,
                                 0, "Delete"));
          expect[vol].first -= 1;
          expect[vol].second -= FileSize(run - 1, 0, 0);
        }
        Produce("fileInfo", Chunk(vol, c, recs));
      }
    }
    for (const auto& vol : vols) {
      Produce("status", R"({"agentName":"a","volumeID":")" + vol + R"(","runid":)" +
                            std::to_string(run + 1) + R"(,"scannerrunid":)" + std::to_string(scan) +
                            R"(,"status":"completed"})");
      // At once the next run's first chunk, of directories only (nothing a
      // recount counts): it must not take the place of this run's refresh.
      Produce("fileInfo", Chunk(vol, 0,
                                {FileRec(vol + "-dir-" + std::to_string(run), vol, scan + 1,
                                         run + 2, 0, "Create", R"(,"isDir":true)")}));
    }
    // Every summary of this run right, within a bound far above the
    // debounce (a stale summary stays stale for good). Nothing here makes
    // the file index searchable until then.
    auto current = [&](const std::string& vol) {
      auto doc = GetDoc("insights_volume_summary", "vol_" + vol + "_" + std::to_string(scan));
      return doc && Has(*doc, R"("files":)" + std::to_string(expect[vol].first) + ",") &&
             Has(*doc, R"("usedSize":)" + std::to_string(expect[vol].second) + ",");
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::string> stale = vols;
    while (!stale.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(500ms);
      std::erase_if(stale, current);
    }
    for (const auto& vol : stale) {
      const std::string id = "vol_" + vol + "_" + std::to_string(scan);
      ADD_FAILURE() << "run " << run << ": " << id << " is "
                    << GetDoc("insights_volume_summary", id).value_or("missing") << ", want "
                    << expect[vol].first << " files, " << expect[vol].second << " bytes";
    }
    // And that is what a recount of the store finds.
    for (const auto& vol : vols) {
      EXPECT_EQ(Recount("vol_" + vol, 1), expect[vol]) << "run " << run << " " << vol;
    }
  }
  EXPECT_EQ(svc.Stop(), 0) << svc.Log();
}

TEST_F(Pipeline, RestartResumesAfterTheCommittedOffset) {
  std::string vol = Vol("rs");
  const std::uint32_t s = RunBase() + 200;
  long long last = -1;
  {
    Service svc("restart-1");
    ASSERT_TRUE(svc.Consuming()) << svc.Log();
    for (int i = 0; i < 5; ++i) last = Produce("volumeSummary", Summary(vol, s + i, 1, false, "r"));
    ASSERT_TRUE(WaitDoc("insights_volume_summary", "vol_" + vol + "_" + std::to_string(s + 4),
                        [](auto&) { return true; }));
    EXPECT_EQ(svc.Stop(), 0) << svc.Log();
    std::string log = svc.Log();
    // The consumer is closed before the pool stops; the final line is last.
    auto off = log.find("Turning off kafka");
    auto stop = log.find("Received stop request");
    ASSERT_NE(off, std::string::npos);
    ASSERT_NE(stop, std::string::npos);
    EXPECT_LT(off, stop);
    auto lastLine = log.substr(log.rfind("level=", log.size() - 2));
    EXPECT_NE(lastLine.find("VORN aggregator stopped gracefully."), std::string::npos) << lastLine;
  }
  EXPECT_EQ(producer_->CommittedOffset(kGroup, kTopic), last + 1);
  {
    Service svc("restart-2");
    ASSERT_TRUE(svc.Consuming()) << svc.Log();
    long long next = Produce("volumeSummary", Summary(vol, s + 9, 1, false, "r"));
    ASSERT_TRUE(WaitDoc("insights_volume_summary", "vol_" + vol + "_" + std::to_string(s + 9),
                        [](auto&) { return true; }));
    // Only the new event was consumed.
    EXPECT_EQ(Count(svc.Log(), "Added volumeSummary request to aggregator pool"), 1) << svc.Log();
    EXPECT_EQ(svc.Stop(), 0);
    EXPECT_EQ(producer_->CommittedOffset(kGroup, kTopic), next + 1);
  }
}

// Also the readiness probe through the outage: 503 before consuming, 200 while
// consuming, 503 with the store down, 200 again; and the metrics move.
TEST_F(Pipeline, StoreOutageClosesAndReopensConsumption) {
  // A gate period long enough to ask for readiness before the first check.
  Service svc("outage", {{"AGGREGATOR_GATE_PERIOD", "2"}});
  testsupport::HttpAnswer ready;
  for (int i = 0; i < 100 && ready.status <= 0; ++i) {
    ready = svc.Health("ready");
    if (ready.status <= 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ready.status, 503) << ready.body;
  ASSERT_TRUE(svc.Consuming()) << svc.Log();
  auto readyIs = [&](int status) {
    for (int i = 0; i < 100; ++i) {
      ready = svc.Health("ready");
      if (ready.status == status) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(readyIs(200)) << ready.status << " " << ready.body;
  EXPECT_EQ(ready.body, "consuming\n");
  const std::string before = svc.Health("metrics").body;
  EXPECT_EQ(PromtoolComplaints(before), "");
  EXPECT_EQ(SumOf(before, "insights_aggregator_gate_consuming"), 1) << before;

  proxy_->Cut();
  // The chosen host stays trusted for 60 s after its last answer.
  ASSERT_TRUE(svc.P().WaitForOutput("open search is down! : ", 150s)) << svc.Log();
  ASSERT_TRUE(svc.P().WaitForOutput("Turning off kafka", 10s)) << svc.Log();
  EXPECT_TRUE(readyIs(503));
  EXPECT_TRUE(ready.body.starts_with("search store down: ")) << ready.body;
  EXPECT_EQ(SumOf(svc.Health("metrics").body, "insights_aggregator_search_store_up"), 0);
  std::string vol = Vol("out");
  const std::uint32_t s = RunBase() + 300;
  Produce("volumeSummary", Summary(vol, s, 1, false, "o"));
  // With the consumer closed the lag is still asked of the broker (every
  // 15 s): the event just produced is lag, never a false 0 or a gap.
  const std::string lag =
      std::string("insights_aggregator_partition_lag{topic=\"") + kTopic + "\",partition=\"0\"} ";
  std::string during = svc.Health("metrics").body;
  for (int i = 0; i < 400 && SumOf(during, lag) < 1; ++i) {
    std::this_thread::sleep_for(100ms);
    during = svc.Health("metrics").body;
  }
  EXPECT_GE(SumOf(during, lag), 1) << during;
  EXPECT_EQ(SumOf(during, "insights_aggregator_gate_consuming"), 0) << during;
  proxy_->Restore();
  ASSERT_TRUE(svc.Consuming(2)) << svc.Log();
  ASSERT_TRUE(WaitDoc("insights_volume_summary", "vol_" + vol + "_" + std::to_string(s), [](auto&) {
    return true;
  })) << svc.Log();
  // The indices were checked once, at the first healthy check only.
  EXPECT_EQ(Count(svc.Log(), "Index insights_file_info already exists"), 1) << svc.Log();
  EXPECT_TRUE(readyIs(200)) << ready.status << " " << ready.body;
  // The document is visible in the store a moment before the service has
  // read the store's answer and counted the request.
  const std::string ok = "insights_aggregator_store_requests_total{kind=";
  std::string after = svc.Health("metrics").body;
  for (int i = 0; i < 100 && SumOf(after, ok) <= SumOf(before, ok); ++i) {
    std::this_thread::sleep_for(100ms);
    after = svc.Health("metrics").body;
  }
  EXPECT_EQ(PromtoolComplaints(after), "");
  EXPECT_GT(SumOf(after, ok), SumOf(before, ok)) << after;
  EXPECT_EQ(SumOf(after, "insights_aggregator_search_store_up"), 1) << after;
  EXPECT_EQ(svc.Stop(), 0);
}

// Started while ZooKeeper answers nobody (an ensemble without quorum), with
// neither KAFKA_URI nor OS_URI to fall back on: the service waits for the
// tree and says so, a SIGTERM meanwhile ends it at once with status 0, and
// once ZooKeeper answers it consumes (it used to exit).
TEST_F(Pipeline, StartWithoutQuorumWaitsForTheTree) {
  {
    testsupport::FrozenServer frozen("zookeeper");
    ASSERT_TRUE(frozen.Frozen());
    Service svc("noquorum-stop");
    ASSERT_TRUE(svc.P().WaitForOutput("Waiting for the configuration store", 60s)) << svc.Log();
    std::this_thread::sleep_for(1s);  // into the next connection attempt
    ASSERT_TRUE(svc.P().Running()) << svc.Log();
    EXPECT_EQ(svc.Stop(5s), 0) << "-1: still running 5 s after SIGTERM\n" << svc.Log();
    EXPECT_TRUE(Has(svc.Log(), "VORN aggregator stopped gracefully.")) << svc.Log();
  }
  testsupport::FrozenServer frozen("zookeeper");
  ASSERT_TRUE(frozen.Frozen());
  Service svc("noquorum");
  ASSERT_TRUE(svc.P().WaitForOutput("Waiting for the configuration store", 60s)) << svc.Log();
  const auto ready = svc.Health("ready");
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_EQ(ready.body, "starting\n");
  frozen.Thaw();
  ASSERT_TRUE(svc.P().WaitForOutput("Configuration store (ZK_URI=", 120s)) << svc.Log();
  ASSERT_TRUE(svc.Consuming()) << svc.Log();
  std::string vol = Vol("nq");
  const std::uint32_t s = RunBase() + 500;
  Produce("volumeSummary", Summary(vol, s, 1, false, "nq"));
  EXPECT_TRUE(WaitDoc("insights_volume_summary", "vol_" + vol + "_" + std::to_string(s), [](auto&) {
    return true;
  })) << svc.Log();
  EXPECT_FALSE(Has(svc.Log(), "Invalid Kafka details")) << svc.Log();
  EXPECT_FALSE(Has(svc.Log(), "Invalid Opensearch details")) << svc.Log();
  EXPECT_EQ(svc.Stop(), 0) << svc.Log();
}

// A quorum loss while the service runs, with a search store outage in it:
// the gate rebuilds the consumer from the kafkauri last read from the tree
// (KAFKA_URI is empty; this used to end in "Invalid Kafka details" and exit
// status 1), the gauge shows the settings are stale, and events flow.
TEST_F(Pipeline, QuorumLossKeepsTheServiceConsuming) {
  Service svc("quorumloss");
  ASSERT_TRUE(svc.Consuming()) << svc.Log();
  const std::string stale = "insights_aggregator_config_store_stale_settings";
  EXPECT_EQ(SumOf(svc.Health("metrics").body, stale), 0);
  testsupport::FrozenServer frozen("zookeeper");
  ASSERT_TRUE(frozen.Frozen());
  proxy_->Cut();
  // The chosen host stays trusted for 60 s after its last answer.
  ASSERT_TRUE(svc.P().WaitForOutput("open search is down! : ", 150s)) << svc.Log();
  ASSERT_TRUE(svc.P().WaitForOutput("Turning off kafka", 10s)) << svc.Log();
  proxy_->Restore();
  ASSERT_TRUE(svc.Consuming(2)) << svc.Log();
  std::string vol = Vol("ql");
  const std::uint32_t s = RunBase() + 600;
  Produce("volumeSummary", Summary(vol, s, 1, false, "ql"));
  EXPECT_TRUE(WaitDoc("insights_volume_summary", "vol_" + vol + "_" + std::to_string(s), [](auto&) {
    return true;
  })) << svc.Log();
  EXPECT_EQ(SumOf(svc.Health("metrics").body, stale), 1);
  EXPECT_EQ(Count(svc.Log(), "The configuration store cannot answer"), 1) << svc.Log();
  EXPECT_FALSE(Has(svc.Log(), "Invalid Kafka details")) << svc.Log();
  EXPECT_TRUE(svc.P().Running()) << svc.Log();
  frozen.Thaw();
  EXPECT_EQ(svc.Stop(), 0) << svc.Log();
}

TEST_F(Pipeline, StopWhileEventsFlowAndFailingGate) {
  {
    Service svc("flow");
    ASSERT_TRUE(svc.Consuming()) << svc.Log();
    std::string vol = Vol("flow");
    const std::uint32_t s = RunBase() + 400;
    for (int i = 0; i < 100; ++i) {
      Produce("fileInfo",
              Chunk(vol, i, {FileRec(vol + "-" + std::to_string(i), vol, s, 1, i, "Create")}));
    }
    svc.P().WaitForOutput("Processing the file chunk", 30s);
    int status = svc.Stop();
    EXPECT_EQ(status, 0) << svc.Log();
    std::string log = svc.Log();
    EXPECT_LT(log.find("Turning off kafka"), log.find("Received stop request")) << log;
  }
  {
    // No broker answers: the consumer cannot be started, the service stops
    // in order and says so with its exit status.
    ASSERT_EQ(testsupport::WriteServiceSettings(
                  {{"kafkauri", "127.0.0.1:" + std::to_string(testsupport::FreePort())}}),
              "");
    Service svc("gatefail");
    int status = svc.P().Wait(180s);
    ASSERT_EQ(testsupport::WriteServiceSettings({{"kafkauri", Stack("KAFKA_URI")}}), "");
    EXPECT_EQ(status, 1) << svc.Log();
    EXPECT_TRUE(Has(svc.Log(), "Aggregator: Going down")) << svc.Log();
    EXPECT_TRUE(Has(svc.Log(), "VORN aggregator stopped gracefully.")) << svc.Log();
  }
}

}  // namespace
