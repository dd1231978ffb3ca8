// End-to-end throughput of the aggregator against the search store's own
// ceiling, on the local stack.
//
//  1. Resets the "InsightsEvents" topic, the "aggregator" group and the
//     insight indices, then publishes a fixed scan (one full run per volume,
//     volumes one after the other; or, with --interleave, round-robin as
//     scanners running together publish them, with --incremental runs after
//     the full one) before the service starts, so that what is timed is the
//     service's consumption, not the generator.
//  2. Runs build/bin/aggregator until the store holds every file document
//     and every volume summary carries its refreshed file count; times it
//     from the first handled event (the first handler line on its output)
//     and reads its peak RSS before stopping it. Also: executed refreshes per
//     run, how long after the last chunk every volume's latest summary was
//     current, and where the pool's workers spent their time.
//  3. Sends the same file documents straight to _bulk on a fresh file index:
//     same bodies (one per chunk), same number of parallel connections, the
//     same mutual-TLS front (with --direct-refresh, each bulk request waits
//     for the store's refresh, or the file index is refreshed explicitly
//     every so many bodies: the two ways of making a recount see its chunks).
//  4. For each path, what the store itself counted over the span of its CPU
//     figure (operations, thread pool tasks, REST requests by kind, per
//     insight index), side by side and per 1000 files, and its hot threads
//     once in the middle (hot-threads-<service|direct>-<run>.txt).
//
// Start it through scripts/bench-e2e, which brings the stack up first.
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "pipeline/indices.h"
#include "process.h"
#include "search_http.h"
#include "service_run.h"
#include "stack_env.h"
#include "store_stats.h"
#include "stores.h"
#include "workload.h"
#include "zk_settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2ebench::Options;
using testsupport::Stack;

constexpr const char* kTopic = "InsightsEvents";
constexpr const char* kGroup = "aggregator";
constexpr auto kPollPeriod = 500ms;

// The spool file, removed on every way out (it holds the whole workload).
std::string g_spoolPath;

// Leaves at once: helper threads (samplers, the profiler, the log reader)
// may still run, so no destructors and no exit handlers.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "e2e_bench: %s\n", what.c_str());
  if (!g_spoolPath.empty()) ::unlink(g_spoolPath.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

template <class... Args>
std::string Format(const char* format, Args... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double SelfCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the processes that share the machine's two cores during a
// measurement.
struct CPU {
  double service = 0, search = 0, front = 0, broker = 0, driver = 0;
  double searchGC = 0;  // seconds the store's JVM spent collecting garbage
  e2ebench::MachineCPU machine;
};

struct StackPids {
  pid_t search = -1, front = -1, broker = -1;
};

CPU SampleCPU(const StackPids& p, const std::string& storeBase, pid_t service) {
  return CPU{service > 0 ? e2ebench::TreeCPUSeconds(service) : 0,
             e2ebench::TreeCPUSeconds(p.search),
             e2ebench::TreeCPUSeconds(p.front),
             e2ebench::TreeCPUSeconds(p.broker),
             SelfCPUSeconds(),
             e2ebench::StoreGCMillis(storeBase).value_or(0) / 1000.0,
             e2ebench::ReadMachineCPU()};
}

// The CPUs each side was pinned to (empty: not pinned).
std::vector<int> g_storeCpus, g_clientCpus;

std::string CPUText(const CPU& a, const CPU& b, double wall, bool withService) {
  auto part = [&](const char* name, double x, double y) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %.1f s (%.0f%%)", name, y - x, 100.0 * (y - x) / wall);
    return std::string(buf);
  };
  std::string s;
  if (withService) s += part("aggregator", a.service, b.service) + ", ";
  s += part("opensearch", a.search, b.search) + Format(" (GC %.1f s)", b.searchGC - a.searchGC) +
       ", " + part("nginx", a.front, b.front) + ", " + part("kafka", a.broker, b.broker);
  if (!withService) s += ", " + part("driver", a.driver, b.driver);
  // What the rest of the machine (other people's work) took meanwhile.
  const double ours = (b.service - a.service) + (b.search - a.search) + (b.front - a.front) +
                      (b.broker - a.broker) + (b.driver - a.driver);
  s += ", " + part("everything else", 0, (b.machine.busy - a.machine.busy) - ours);
  s += Format("; iowait %.0f%%", 100.0 * (b.machine.iowait - a.machine.iowait) / wall);
  s += "  (% of one core)";
  if (!g_storeCpus.empty()) {
    // Each side's use of the CPUs it was given (ZooKeeper's small share is
    // not counted on the client side).
    const double store = (b.search - a.search) + (b.front - a.front);
    const double client = (b.service - a.service) + (b.broker - a.broker) + (b.driver - a.driver);
    s += Format("\n             store side %.0f%% of its %zu CPU(s), client side %.0f%% of its %zu",
                100.0 * store / wall / static_cast<double>(g_storeCpus.size()), g_storeCpus.size(),
                100.0 * client / wall / static_cast<double>(g_clientCpus.size()),
                g_clientCpus.size());
  }
  return s;
}

// Waits until `done` holds, polling every kPollPeriod. `progress` returns a
// number that grows while work is being done; no growth for stallSeconds,
// the overall timeout or `alive` turning false end the wait with an error.
template <class Done, class Progress, class Alive>
std::string WaitFor(const char* what, const Options& o, Done done, Progress progress, Alive alive,
                    std::chrono::milliseconds period = kPollPeriod) {
  const auto deadline = Clock::now() + std::chrono::seconds(o.timeoutSeconds);
  auto lastChange = Clock::now();
  auto lastShown = Clock::now();
  long long last = -1;
  for (;;) {
    if (done()) return "";
    long long now = progress();
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    }
    if (Clock::now() - lastShown > 10s) {
      std::fprintf(stderr, "  ... %s: %lld\n", what, now);
      lastShown = Clock::now();
    }
    if (!alive()) return std::string(what) + ": the service ended";
    if (Clock::now() > deadline) return std::string(what) + ": timed out at " + std::to_string(now);
    if (Clock::now() - lastChange > std::chrono::seconds(o.stallSeconds)) {
      return std::string(what) + ": no progress for " + std::to_string(o.stallSeconds) +
             " s, stuck at " + std::to_string(now);
    }
    std::this_thread::sleep_for(period);
  }
}

std::string OutDir(const Options& o) {
  if (!o.outDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.outDir, ec);
    if (ec) Die("cannot create " + o.outDir + ": " + ec.message());
    return o.outDir;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "e2e-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("cannot create a folder under /tmp");
  return tmpl;
}

std::string FirstLines(const std::string& path, int n) {
  std::ifstream in(path);
  std::string line, out;
  for (int i = 0; i < n && std::getline(in, line); ++i) out += "  " + line + "\n";
  return out;
}

// What the run works with.
struct Setup {
  Options o;
  std::string kafkaPlain, osPlain, osTLS, serviceDir, stackDir, bin, out;
  StackPids pids;
};

// ---- the service -----------------------------------------------------------------

struct ServiceFigures {
  double filesSecs = 0, allSecs = 0;
  std::optional<long> peakRSS;
  CPU cpu0, cpu1;
  e2ebench::WritePoolSampler::Figures pool;
  e2ebench::ThreadSampler::Figures threads;
  // From the last chunk taken to every latest summary holding its count,
  // and to the last recount's upsert.
  double currentSecs = 0;
  double lastRefreshSecs = 0;
  double afterLastEventSecs = 0;  // from the last event of any kind taken
  e2ebench::LogTally tally;
  int exitStatus = -1;
  std::string load;
  std::string log;
  std::string perNode;  // bulk requests each store node took
  // The store's own counters at the first handled event, at the last file
  // visible (the span of cpu0..cpu1) and at the last refreshed summary.
  e2ebench::StoreReading store0, store1, store2;
  CPU cpu2;                      // at the last refreshed summary
  std::size_t docPolls = 0;      // the benchmark's polls of the file index, cpu0..cpu1
  std::size_t summaryPolls = 0;  // its polls of the summaries, after the last file
  e2ebench::HotThreadsShot::Result hot;
  std::string hotPath;
  // The refreshes the service asked the store for, by index, up to the last
  // file visible (from its metrics; empty when the build counts none).
  std::map<std::string, long long> forced;
};

// The service's counts of the refreshes it asked for, by index, from its
// metrics page.
std::map<std::string, long long> ForcedRefreshes(const std::string& healthAddr) {
  std::map<std::string, long long> out;
  auto a = testsupport::Http("GET", healthAddr, "metrics");
  if (a.status != 200) return out;
  constexpr std::string_view kName = "insights_aggregator_index_refreshes_requested_total{index=\"";
  for (std::size_t from = 0; from < a.body.size();) {
    const std::size_t nl = std::min(a.body.find('\n', from), a.body.size());
    const std::string_view line(a.body.data() + from, nl - from);
    from = nl + 1;
    if (!line.starts_with(kName)) continue;
    const std::size_t close = line.find("\"}", kName.size());
    if (close == std::string_view::npos) continue;
    out[std::string(line.substr(kName.size(), close - kName.size()))] =
        std::atoll(std::string(line.substr(close + 2)).c_str());
  }
  return out;
}

// chunks: the file chunks the service will take.
ServiceFigures RunService(const Setup& s, const e2ebench::Expectation& expect, std::size_t chunks,
                          std::size_t number, const std::string& logName) {
  const Options& o = s.o;
  if (auto err = testsupport::WriteServiceSettings({{"osuri", s.osTLS},
                                                    {"ossecuremode", "yes"},
                                                    {"kafkauri", Stack("KAFKA_URI")},
                                                    {"kafkasecuremode", "yes"},
                                                    {"loglevel", "info"}});
      !err.empty()) {
    Die("writing the service's settings: " + err);
  }
  const int debugPort = testsupport::FreePort();
  const std::string healthAddr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const std::map<std::string, std::string> env = {
      {"ZK_URI", Stack("ZK_URI")},
      {"ZK_DIGEST_USER", Stack("ZK_DIGEST_USER")},
      {"ZK_DIGEST_PASSWORD", Stack("ZK_DIGEST_PASSWORD")},
      // The settings come from the configuration tree only.
      {"OS_URI", ""},
      {"KAFKA_URI", ""},
      {"OS_SECURE_MODE", ""},
      {"KAFKA_SECURE_MODE", ""},
      {"AGGREGATOR_GATE_PERIOD", "1"},
      {"AGGREGATOR_THREADS", std::to_string(o.workers)},
      {"AGGREGATOR_HEALTH_ADDR", healthAddr},
      {"AGGREGATOR_DEBUG_ADDR", "127.0.0.1:" + std::to_string(debugPort)},
  };
  const std::string logPath = s.out + "/" + logName;
  const auto bulksBefore = e2ebench::BulkRequestsPerNode(s.osPlain);
  e2ebench::ServiceRun svc({s.bin}, env, s.serviceDir, logPath);
  if (!svc.Started()) Die("cannot start " + s.bin);
  auto alive = [&] { return svc.Running(); };
  auto failService = [&](const std::string& err) {
    svc.Stop(30s);
    Die(err + "\nlast lines of " + logPath + ":\n" + svc.Tail());
  };

  // The clock starts at the first handled event.
  std::optional<Clock::time_point> first;
  if (auto err = WaitFor(
          "first event", o, [&] { return (first = svc.FirstEvent()).has_value(); },
          [] { return 0LL; }, alive);
      !err.empty()) {
    failService(err);
  }
  ServiceFigures f;
  f.cpu0 = SampleCPU(s.pids, s.osPlain, svc.Pid());
  f.store0 = e2ebench::ReadStore(s.osPlain);
  const std::size_t polls0 = e2ebench::FileDocPolls();
  f.hotPath = s.out + Format("/hot-threads-service-%zu.txt", number);
  // Taken as the middle chunk is taken, as on the direct path (the
  // documents visible lag behind, by the polling period and more).
  e2ebench::HotThreadsShot hot(s.osPlain, f.hotPath);
  std::jthread hotTrigger([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (2 * svc.Tally().chunks > chunks) return hot.Take();
      std::this_thread::sleep_for(20ms);
    }
  });
  e2ebench::WritePoolSampler pool(s.osPlain, 250ms);
  e2ebench::ThreadSampler threads(svc.Pid(), o.workers, 50ms);

  std::jthread profiler;
  if (o.pprofSeconds > 0) {
    profiler = std::jthread([&, port = debugPort] {
      std::string cmd = "google-pprof --text '" + s.bin +
                        "' http://127.0.0.1:" + std::to_string(port) +
                        "/debug/pprof/profile --seconds=" + std::to_string(o.pprofSeconds) +
                        " > '" + s.out + "/pprof.txt' 2>'" + s.out + "/pprof.err'";
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "e2e_bench: google-pprof failed, see %s/pprof.err\n", s.out.c_str());
      }
    });
  }

  std::size_t held = 0;
  if (auto err = WaitFor(
          "file documents", o,
          [&] {
            auto n = e2ebench::CountFileDocs(s.osPlain, false);
            if (n) held = *n;
            return held >= expect.fileDocs;
          },
          [&] { return static_cast<long long>(held); }, alive);
      !err.empty()) {
    failService(err + " of " + std::to_string(expect.fileDocs));
  }
  const auto filesDone = Clock::now();
  f.cpu1 = SampleCPU(s.pids, s.osPlain, svc.Pid());
  f.store1 = e2ebench::ReadStore(s.osPlain);
  f.docPolls = e2ebench::FileDocPolls() - polls0;
  f.forced = ForcedRefreshes(healthAddr);
  f.pool = pool.Stop();

  std::size_t matching = 0;
  std::vector<std::string> wrong;
  if (auto err = WaitFor(
          "refreshed summaries", o,
          [&] {
            ++f.summaryPolls;
            auto answer = e2ebench::SummaryFiles(s.osPlain, expect.runs + 10);
            if (!answer) return false;
            wrong.clear();
            matching = e2ebench::MatchingSummaries(*answer, expect, &wrong);
            return matching == expect.summaries.size();
          },
          [&] { return static_cast<long long>(matching); }, alive, 100ms);
      !err.empty()) {
    std::string detail;
    for (const auto& w : wrong) detail += "\n  " + w;
    failService(err + " of " + std::to_string(expect.summaries.size()) + detail);
  }
  const auto summariesDone = Clock::now();
  f.cpu2 = SampleCPU(s.pids, s.osPlain, svc.Pid());
  f.store2 = e2ebench::ReadStore(s.osPlain);
  hotTrigger.request_stop();
  hotTrigger.join();
  f.hot = hot.Wait();
  // Over the whole run: before the refresh scheduler, refreshes slept on the
  // workers mostly after the last chunk (their tasks queued behind events).
  f.threads = threads.Stop();
  if (auto last = svc.LastChunk()) {
    f.currentSecs = Seconds(summariesDone - *last);
    if (auto refresh = svc.LastRefresh()) f.lastRefreshSecs = Seconds(*refresh - *last);
  }
  if (auto last = svc.LastEvent()) f.afterLastEventSecs = Seconds(summariesDone - *last);
  f.peakRSS = e2ebench::PeakRSSKiB(svc.Pid());
  f.perNode = e2ebench::PerNodeText(bulksBefore, e2ebench::BulkRequestsPerNode(s.osPlain));
  f.load = e2ebench::LoadAverage();
  // Before the stop: the service logs its shutdown steps at error level.
  f.tally = svc.Tally();
  if (profiler.joinable()) profiler.join();
  f.exitStatus = svc.Stop(120s);
  f.log = logPath;
  f.filesSecs = Seconds(filesDone - *first);
  f.allSecs = Seconds(summariesDone - *first);
  return f;
}

// ---- the same documents straight to the store ---------------------------------

struct DirectFigures {
  double secs = 0, answerSecs = 0;
  std::size_t refreshes = 0;  // explicit refreshes of the file index
  CPU cpu0, cpu1;
  e2ebench::WritePoolSampler::Figures pool;
  std::string load;
  std::string perNode;                    // bulk requests each store node took
  e2ebench::StoreReading store0, store1;  // at cpu0 and cpu1
  std::size_t docPolls = 0;
  e2ebench::HotThreadsShot::Result hot;
  std::string hotPath;
  std::size_t searches = 0;  // searches of the file index on the way (searched baseline)
};

// Searches the file index every `every` seconds until stopped, as readers
// of the product do: a file count and used size of one volume.
class Searcher {
 public:
  Searcher(std::string plainBase, int every) {
    if (every <= 0) return;
    thread_ = std::jthread([this, base = std::move(plainBase), every](std::stop_token stop) {
      const std::string body =
          R"({"size":0,"track_total_hits":true,"aggs":{"usedsize":{"sum":{"field":"size"}}},)"
          R"("query":{"bool":{"filter":[{"term":{"volid":"vol_1"}}]}}})";
      std::mutex mu;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        testsupport::Http("POST", base, std::string(pipeline::FileInfoIndex) + "/_search", body);
        searches_.fetch_add(1);
        std::unique_lock lk(mu);
        cv.wait_for(lk, stop, std::chrono::seconds(every), [] { return false; });
      }
    });
  }
  std::size_t Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return searches_.load();
  }

 private:
  std::atomic<std::size_t> searches_{0};
  std::jthread thread_;
};

// docs: the documents the file index holds at the end (updates of a file add none).
// searchEvery > 0: the file index is searched that often meanwhile.
DirectFigures RunDirect(const Setup& s, const e2ebench::Spool& spool, std::size_t docs,
                        std::size_t number, int searchEvery = 0) {
  if (auto err = e2ebench::RecreateFileIndex(s.osPlain); !err.empty()) Die(err);
  DirectFigures f;
  const auto bulksBefore = e2ebench::BulkRequestsPerNode(s.osPlain);
  f.cpu0 = SampleCPU(s.pids, s.osPlain, -1);
  f.store0 = e2ebench::ReadStore(s.osPlain);
  const std::size_t polls0 = e2ebench::FileDocPolls();
  f.hotPath =
      s.out + Format("/hot-threads-direct%s-%zu.txt", searchEvery > 0 ? "-searched" : "", number);
  Searcher searcher(s.osPlain, searchEvery);
  // Taken as the middle bulk body is sent.
  e2ebench::HotThreadsShot hot(s.osPlain, f.hotPath);
  e2ebench::WritePoolSampler pool(s.osPlain, 250ms);
  e2ebench::DirectMode mode;
  mode.waitFor = s.o.directRefresh == "wait_for";
  mode.refreshEvery = s.o.directRefresh == "explicit" ? s.o.refreshEvery : 0;
  auto result = e2ebench::SendDirect(spool, s.osTLS, e2ebench::TLSFiles::In(s.serviceDir),
                                     s.o.workers, SIZE_MAX, mode, [&hot] { hot.Take(); });
  if (!result.error.empty()) Die("direct bulk: " + result.error);
  if (result.itemErrors > 0) {
    Die("direct bulk: the store refused " + std::to_string(result.itemErrors) + " documents");
  }
  std::size_t n = 0;
  if (auto err = WaitFor(
          "direct file documents", s.o,
          [&] {
            auto c = e2ebench::CountFileDocs(s.osPlain, false);
            if (c) n = *c;
            return n >= docs;
          },
          [&] { return static_cast<long long>(n); }, [] { return true; });
      !err.empty()) {
    Die(err);
  }
  const auto visible = Clock::now();
  f.searches = searcher.Stop();
  f.cpu1 = SampleCPU(s.pids, s.osPlain, -1);
  f.store1 = e2ebench::ReadStore(s.osPlain);
  f.docPolls = e2ebench::FileDocPolls() - polls0;
  f.pool = pool.Stop();
  f.hot = hot.Wait();
  f.secs = Seconds(visible - result.start);
  f.answerSecs = Seconds(result.lastAnswer - result.start);
  f.refreshes = result.refreshes;
  f.load = e2ebench::LoadAverage();
  f.perNode = e2ebench::PerNodeText(bulksBefore, e2ebench::BulkRequestsPerNode(s.osPlain));
  return f;
}

// ---- the figures ------------------------------------------------------------------

struct Run {
  bool directFirst = false;
  ServiceFigures service;
  std::optional<DirectFigures> direct;
  std::optional<DirectFigures> searched;  // the direct path with its file index searched
};

double Rate(const e2ebench::Expectation& e, double secs) {
  return static_cast<double>(e.fileDocs) / secs;
}

std::string PoolText(const e2ebench::WritePoolSampler::Figures& f) {
  return Format(
      "%.2f/%ld, a write thread idle in %.0f%% of %zu samples", f.meanInFlight, f.maxInFlight,
      f.samples ? 100.0 * static_cast<double>(f.idleSamples) / static_cast<double>(f.samples) : 0.0,
      f.samples);
}

// "a 1, b 2, ..." on lines of about 100 characters, indented.
std::string Wrapped(const std::string& list) {
  std::string out, line;
  for (std::size_t from = 0; from < list.size();) {
    std::size_t comma = std::min(list.find(", ", from), list.size());
    const std::string item = list.substr(from, comma - from);
    from = comma + 2;
    if (!line.empty() && line.size() + item.size() > 100) {
      out += "           " + line + ",\n";
      line.clear();
    }
    line += (line.empty() ? "" : ", ") + item;
  }
  return out + "           " + line + "\n";
}

void PrintHotThreads(const char* path, const std::string& file,
                     const e2ebench::HotThreadsShot::Result& hot) {
  std::printf("           in the middle of the %s run (%s)%s\n", path, file.c_str(),
              !hot.taken            ? ": not taken"
              : !hot.error.empty()  ? (": " + hot.error).c_str()
              : hot.threads.empty() ? ": no busy thread"
                                    : ":");
  bool nodes = false;
  for (const auto& t : hot.threads) nodes = nodes || t.node != hot.threads.front().node;
  for (const auto& t : hot.threads) {
    std::printf("             %s%s\n", nodes ? ("[" + t.node + "] ").c_str() : "", t.line.c_str());
  }
}

// What the store itself counted: the operations, pool tasks and requests
// behind the "store cost" line, side by side for the two paths.
void PrintStoreWork(const e2ebench::Expectation& expect, const Run& run) {
  const ServiceFigures& svc = run.service;
  e2ebench::StoreWork service;
  service.delta = e2ebench::Subtract(svc.store0, svc.store1);
  service.files = static_cast<double>(expect.fileDocs);
  service.docPolls = svc.docPolls;
  service.cpuMs = 1000 * (svc.cpu1.search - svc.cpu0.search);
  service.poolSamples = svc.pool.samples;
  std::optional<e2ebench::StoreWork> direct;
  if (run.direct) {
    direct.emplace();
    direct->delta = e2ebench::Subtract(run.direct->store0, run.direct->store1);
    direct->files = static_cast<double>(expect.fileDocs);
    direct->docPolls = run.direct->docPolls;
    direct->cpuMs = 1000 * (run.direct->cpu1.search - run.direct->cpu0.search);
    direct->poolSamples = run.direct->pool.samples;
  }
  std::printf(
      "store work the store's own counters over the spans of the cpu lines above, in total and "
      "per 1000 files (times are summed over the store's threads)\n");
  std::printf("%s", e2ebench::StoreWorkTable(service, direct ? &*direct : nullptr).c_str());
  for (const auto* d : {&service.delta, direct ? &direct->delta : nullptr}) {
    if (d != nullptr && !d->error.empty()) {
      std::printf("           (unreadable: %s)\n", d->error.c_str());
    }
  }
  std::printf(
      "after      last file visible -> last refreshed summary, the aggregator run (with the "
      "benchmark's %zu polls of the summaries, a refresh and a search each):\n%s",
      svc.summaryPolls,
      Wrapped(e2ebench::ChangedText(e2ebench::Subtract(svc.store1, svc.store2),
                                    1000 * (svc.cpu2.search - svc.cpu1.search)))
          .c_str());
  std::printf("hot threads of the store\n");
  PrintHotThreads("aggregator", svc.hotPath, svc.hot);
  if (run.direct) PrintHotThreads("direct", run.direct->hotPath, run.direct->hot);
}

// What one index was refreshed in a span: every refresh the store counted,
// those that made writes searchable to searches (external), and of those
// the ones asked for by the service (forced; < 0 when unknown).
struct IndexRefreshes {
  long long all = 0, external = 0, forced = -1;
};
IndexRefreshes RefreshesOf(const e2ebench::StoreDelta& d, std::string_view index,
                           const std::map<std::string, long long>* forced = nullptr) {
  const std::string prefix = "index." + std::string(index) + ".refresh.";
  IndexRefreshes r{d.Get(prefix + "total"), d.Get(prefix + "external_total"), -1};
  if (forced != nullptr) {
    if (auto it = forced->find(std::string(index)); it != forced->end()) r.forced = it->second;
  }
  return r;
}
std::string RefreshText(const IndexRefreshes& r) {
  if (r.forced < 0) return Format("%lld (external %lld)", r.all, r.external);
  return Format("%lld (external %lld: forced %lld, scheduled %lld)", r.all, r.external, r.forced,
                std::max(0LL, r.external - r.forced));
}

void PrintRun(const Setup& s, const e2ebench::Expectation& expect, std::size_t number,
              const Run& run, const std::string& loadBefore) {
  const Options& o = s.o;
  const double files = static_cast<double>(expect.fileDocs);
  const ServiceFigures& svc = run.service;
  const auto& tally = svc.tally;
  const double runs = static_cast<double>(expect.runs);
  std::printf("\n== run %zu: %zu file documents, %zu volumes, %zu workers/connections, %s first\n",
              number, expect.fileDocs, o.volumes, o.workers,
              run.directFirst ? "direct path" : "service");
  std::printf(
      "aggregator %.0f files/s  (first handled event -> last file document visible: %.1f s)\n",
      Rate(expect, svc.filesSecs), svc.filesSecs);
  std::printf("           %.0f files/s  counting up to the last refreshed summary (%.1f s)\n",
              Rate(expect, svc.allSecs), svc.allSecs);
  if (run.direct) {
    std::printf(
        "direct     %.0f files/s  (first bulk request -> last file document visible: %.1f s; "
        "last answer after %.1f s)\n",
        Rate(expect, run.direct->secs), run.direct->secs, run.direct->answerSecs);
    if (run.direct->refreshes > 0) {
      std::printf("           %zu explicit refreshes of the file index on the way\n",
                  run.direct->refreshes);
    }
    std::printf("ratio      %.2f  (aggregator / direct)\n", run.direct->secs / svc.filesSecs);
  }
  if (run.searched) {
    std::printf(
        "searched   %.0f files/s  (direct, its file index searched every %d s: %zu searches; "
        "%.1f s)\n",
        Rate(expect, run.searched->secs), o.directSearchEvery, run.searched->searches,
        run.searched->secs);
    std::printf("ratio      %.2f  (aggregator / searched direct)\n",
                run.searched->secs / svc.filesSecs);
  }
  {
    const auto d = e2ebench::Subtract(svc.store0, svc.store1);
    const auto f = RefreshesOf(d, pipeline::FileInfoIndex, &svc.forced);
    std::printf(
        "index refreshes first handled event -> last file visible: file index %s, summary index "
        "%s, status index %s; _refresh requests taken %lld%s\n",
        RefreshText(f).c_str(),
        RefreshText(RefreshesOf(d, pipeline::VolumeSummaryIndex, &svc.forced)).c_str(),
        RefreshText(RefreshesOf(d, pipeline::StatusSummaryIndex, &svc.forced)).c_str(),
        d.Get("rest.refresh_action"), svc.forced.empty() ? " (this build counts none)" : "");
    if (run.direct) {
      std::printf(
          "           direct run: file index %s\n",
          RefreshText(RefreshesOf(e2ebench::Subtract(run.direct->store0, run.direct->store1),
                                  pipeline::FileInfoIndex))
              .c_str());
    }
    if (run.searched) {
      std::printf(
          "           searched direct run: file index %s\n",
          RefreshText(RefreshesOf(e2ebench::Subtract(run.searched->store0, run.searched->store1),
                                  pipeline::FileInfoIndex))
              .c_str());
    }
  }
  std::printf(
      "refreshes  %.2f per run (%zu runs): %zu executed (1 index refresh + 2 searches + 1 "
      "upsert each), %zu given up without a full run\n",
      static_cast<double>(tally.refreshes) / runs, expect.runs, tally.refreshes, tally.noFullRun);
  std::printf(
      "current    every volume's latest summary right %.1f s after the last chunk was taken "
      "(the last recount upserted after %.1f s); %.1f s after the last event of any kind\n",
      svc.currentSecs, svc.lastRefreshSecs, svc.afterLastEventSecs);
  std::printf(
      "workers    %zu samples of the %zu busiest threads up to the last summary: running %.0f%%, "
      "waiting on the network "
      "%.0f%%, in a futex wait (no task, or asleep) %.0f%%, other %.0f%%\n",
      svc.threads.samples, o.workers, 100 * svc.threads.running, 100 * svc.threads.network,
      100 * svc.threads.futex, 100 * svc.threads.other);
  std::printf("peak RSS   %.0f MiB (VmHWM of the aggregator)\n",
              svc.peakRSS ? static_cast<double>(*svc.peakRSS) / 1024.0 : -1.0);
  std::printf("cpu        aggregator run: %s\n",
              CPUText(svc.cpu0, svc.cpu1, svc.filesSecs, true).c_str());
  if (run.direct) {
    std::printf("           direct run:     %s\n",
                CPUText(run.direct->cpu0, run.direct->cpu1, run.direct->secs, false).c_str());
  }
  if (run.searched) {
    std::printf("           searched direct run: %s\n",
                CPUText(run.searched->cpu0, run.searched->cpu1, run.searched->secs, false).c_str());
  }
  // Other work on the shared machine changes the elapsed times far more than
  // what each path costs the store per document.
  std::printf("store cost opensearch CPU per 1000 files: aggregator run %.0f ms%s\n",
              1e6 * (svc.cpu1.search - svc.cpu0.search) / files,
              run.direct ? Format(", direct run %.0f ms",
                                  1e6 * (run.direct->cpu1.search - run.direct->cpu0.search) / files)
                               .c_str()
                         : "");
  if (run.searched) {
    std::printf("           searched direct run %.0f ms\n",
                1e6 * (run.searched->cpu1.search - run.searched->cpu0.search) / files);
  }
  std::printf("service    aggregator CPU per 1000 files: %.1f ms\n",
              1e6 * (svc.cpu1.service - svc.cpu0.service) / files);
  std::printf("per node   bulk requests taken: aggregator run %s\n", svc.perNode.c_str());
  if (run.direct) std::printf("           direct run     %s\n", run.direct->perNode.c_str());
  std::printf("in flight  bulk requests in the store's write pool (active + queued), mean/max:\n");
  std::printf("           aggregator run %s\n", PoolText(svc.pool).c_str());
  if (run.direct) std::printf("           direct run     %s\n", PoolText(run.direct->pool).c_str());
  std::printf("load avg   %s before, %s after the service run%s%s\n", loadBefore.c_str(),
              svc.load.c_str(), run.direct ? ", after the direct run " : "",
              run.direct ? run.direct->load.c_str() : "");
  std::printf("service    exit status %d, %zu events handled, %zu error lines%s\n", svc.exitStatus,
              tally.events, tally.errors, tally.errors ? ", the first:" : "");
  for (const auto& e : tally.firstErrors) std::printf("  %s\n", e.c_str());
  if (o.pprofSeconds > 0) {
    std::printf("profile    %s/pprof.txt (taken during the first run: its figures are disturbed)\n",
                s.out.c_str());
    if (number == 1) std::printf("%s", FirstLines(s.out + "/pprof.txt", 30).c_str());
  }
  std::printf("log        %s\n", svc.log.c_str());
  PrintStoreWork(expect, run);
  std::fflush(stdout);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintSummary(const e2ebench::Expectation& expect, const std::vector<Run>& runs) {
  std::vector<double> service, all, direct, ratio, searched, ratioSearched, rss, refreshes, current,
      storeService, storeDirect, storeSearched, ownCPU, fileRefService, fileRefDirect,
      fileRefSearched;
  const double files = static_cast<double>(expect.fileDocs);
  auto fileRefreshes = [](const e2ebench::StoreReading& a, const e2ebench::StoreReading& b) {
    return static_cast<double>(
        RefreshesOf(e2ebench::Subtract(a, b), pipeline::FileInfoIndex).external);
  };
  // Every run but the first, whose store is still compiling: the warm runs.
  const std::size_t from = runs.size() > 2 ? 1 : 0;
  for (std::size_t i = from; i < runs.size(); ++i) {
    const Run& r = runs[i];
    refreshes.push_back(static_cast<double>(r.service.tally.refreshes) /
                        static_cast<double>(expect.runs));
    current.push_back(r.service.currentSecs);
    service.push_back(Rate(expect, r.service.filesSecs));
    all.push_back(Rate(expect, r.service.allSecs));
    rss.push_back(r.service.peakRSS ? static_cast<double>(*r.service.peakRSS) / 1024.0 : -1.0);
    storeService.push_back(1e6 * (r.service.cpu1.search - r.service.cpu0.search) / files);
    ownCPU.push_back(1e6 * (r.service.cpu1.service - r.service.cpu0.service) / files);
    fileRefService.push_back(fileRefreshes(r.service.store0, r.service.store1));
    if (r.direct) {
      direct.push_back(Rate(expect, r.direct->secs));
      ratio.push_back(r.direct->secs / r.service.filesSecs);
      storeDirect.push_back(1e6 * (r.direct->cpu1.search - r.direct->cpu0.search) / files);
      fileRefDirect.push_back(fileRefreshes(r.direct->store0, r.direct->store1));
    }
    if (r.searched) {
      searched.push_back(Rate(expect, r.searched->secs));
      ratioSearched.push_back(r.searched->secs / r.service.filesSecs);
      storeSearched.push_back(1e6 * (r.searched->cpu1.search - r.searched->cpu0.search) / files);
      fileRefSearched.push_back(fileRefreshes(r.searched->store0, r.searched->store1));
    }
  }
  // Other work on the machine only ever slows a phase down: the best run of
  // each path is the one least disturbed.
  auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  auto each = [](const std::vector<double>& v, const char* format) {
    std::string out;
    for (double x : v) out += Format(format, x);
    return out;
  };
  std::printf("\n== %zu runs%s: median (best)\n", service.size(),
              from > 0 ? " after the first" : "");
  std::printf(
      "aggregator %.0f (%.0f) files/s; %.0f (%.0f) counting up to the last refreshed "
      "summary\n",
      Median(service), best(service), Median(all), best(all));
  if (!direct.empty()) {
    std::printf("direct     %.0f (%.0f) files/s\n", Median(direct), best(direct));
    std::printf("ratio      %.2f (best/best %.2f)  per run:%s\n", Median(ratio),
                best(service) / best(direct), each(ratio, " %.2f").c_str());
  }
  if (!searched.empty()) {
    std::printf("searched   %.0f (%.0f) files/s\n", Median(searched), best(searched));
    std::printf("ratio      %.2f against the searched direct path  per run:%s\n",
                Median(ratioSearched), each(ratioSearched, " %.2f").c_str());
  }
  std::printf("store cost opensearch CPU per 1000 files: aggregator %.0f ms%s%s  per run:%s\n",
              Median(storeService),
              storeDirect.empty() ? "" : Format(", direct %.0f ms", Median(storeDirect)).c_str(),
              storeSearched.empty()
                  ? ""
                  : Format(", searched direct %.0f ms", Median(storeSearched)).c_str(),
              each(storeService, " %.0f").c_str());
  std::printf(
      "file index external refreshes per run: aggregator %.0f%s%s\n", Median(fileRefService),
      fileRefDirect.empty() ? "" : Format(", direct %.0f", Median(fileRefDirect)).c_str(),
      fileRefSearched.empty() ? ""
                              : Format(", searched direct %.0f", Median(fileRefSearched)).c_str());
  std::printf("service    aggregator CPU per 1000 files %.1f ms  per run:%s\n", Median(ownCPU),
              each(ownCPU, " %.1f").c_str());
  std::printf("peak RSS   %.0f MiB at most\n", *std::max_element(rss.begin(), rss.end()));
  std::printf("refreshes  %.2f per run (median), %.2f at most\n", Median(refreshes),
              *std::max_element(refreshes.begin(), refreshes.end()));
  std::printf("current    %.1f s after the last chunk (median), %.1f s at most\n", Median(current),
              *std::max_element(current.begin(), current.end()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    // scripts/bench runs every binary of build/bench with benchmark flags.
    if (a.starts_with("--benchmark")) {
      std::printf("e2e_bench needs the local stack and takes minutes: run scripts/bench-e2e\n");
      return 0;
    }
  }
  auto parsed = e2ebench::ParseOptions(args);
  if (!parsed.options) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    return parsed.error == e2ebench::Usage() ? 0 : 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  if (!testsupport::StackUp()) {
    Die("the local stack is not up (scripts/stack up; STACK_DIR=" +
        std::string(std::getenv("STACK_DIR") ? std::getenv("STACK_DIR") : "default") + ")");
  }
  Setup s;
  s.o = *parsed.options;
  const Options& o = s.o;
  s.kafkaPlain = Stack("KAFKA_PLAIN_URI");
  s.osPlain = Stack("OS_PLAIN_URI");
  s.osTLS = Stack("OS_URI");
  s.serviceDir = Stack("STACK_CERTS_DIR");
  s.stackDir = Stack("STACK_DIR");
  const char* binEnv = std::getenv("AGGREGATOR_BIN");
  s.bin = binEnv ? binEnv : testsupport::SourceDir() + "/build/bin/aggregator";
  if (::access(s.bin.c_str(), X_OK) != 0) Die(s.bin + " is missing: make build");
  s.out = OutDir(o);
  s.pids = StackPids{e2ebench::PidFromFile(s.stackDir + "/pids/opensearch.pid"),
                     e2ebench::PidFromFile(s.stackDir + "/pids/nginx.master.pid"),
                     e2ebench::PidFromFile(s.stackDir + "/pids/kafka.pid")};
  if (!o.storeCpus.empty()) {
    // Every node of the store and its TLS front on the store's CPUs; the
    // broker, ZooKeeper and this process (the direct driver, and the service
    // it starts, which inherits it) on the others.
    std::vector<std::string> storeSide, clientSide;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(s.stackDir + "/pids", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".pid")) continue;
      const bool store = name.starts_with("opensearch") || name.starts_with("nginx");
      const bool client = name.starts_with("kafka") || name.starts_with("zookeeper");
      if (!store && !client) continue;
      const pid_t pid = e2ebench::PidFromFile(e.path().string());
      if (auto err = e2ebench::PinTree(pid, store ? o.storeCpus : o.clientCpus); !err.empty()) {
        Die("pinning " + name + ": " + err);
      }
      (store ? storeSide : clientSide).push_back(name.substr(0, name.size() - 4));
    }
    if (auto err = e2ebench::PinTree(::getpid(), o.clientCpus); !err.empty()) {
      Die("pinning the benchmark: " + err);
    }
    std::sort(storeSide.begin(), storeSide.end());
    std::sort(clientSide.begin(), clientSide.end());
    auto joined = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& x : v) out += (out.empty() ? "" : " ") + x;
      return out;
    };
    g_storeCpus = o.storeCpus;
    g_clientCpus = o.clientCpus;
    std::printf(
        "pinned     store side (%s) on CPU %s; client side (%s, the service, this driver) on "
        "CPU %s\n",
        joined(storeSide).c_str(), e2ebench::CPUListText(o.storeCpus).c_str(),
        joined(clientSide).c_str(), e2ebench::CPUListText(o.clientCpus).c_str());
  } else {
    std::printf("pinned     no: every process wherever the kernel puts it (%u CPUs)\n",
                std::thread::hardware_concurrency());
  }
  const std::string loadBefore = e2ebench::LoadAverage();

  std::printf(
      "workload   %zu volumes x %zu chunks x %zu files%s, %zu workers, seed %llu%s\n", o.volumes,
      o.chunks, o.filesPerChunk,
      o.incremental > 0
          ? Format(" + %zu incremental run(s) of %zu changes", o.incremental, o.changes).c_str()
          : "",
      o.workers, static_cast<unsigned long long>(o.seed),
      o.interleave ? ", volumes interleaved" : "");
  if (!o.directRefresh.empty()) {
    std::printf(
        "direct     bulk requests %s\n",
        o.directRefresh == "wait_for"
            ? "with ?refresh=wait_for"
            : Format("followed by a refresh of the file index every %zu bodies", o.refreshEvery)
                  .c_str());
  }
  std::printf("stack      %s (kafka %s, opensearch %s, mTLS front %s); output in %s\n",
              s.stackDir.c_str(), s.kafkaPlain.c_str(), s.osPlain.c_str(), s.osTLS.c_str(),
              s.out.c_str());
  std::fflush(stdout);

  // ---- a fresh topic, group and indices; the whole scan published -------------
  if (auto err = e2ebench::DeleteInsightIndices(s.osPlain); !err.empty()) Die(err);
  if (auto err = e2ebench::ResetTopic(s.kafkaPlain, kTopic, kGroup); !err.empty()) Die(err);

  e2ebench::Expectation expect;
  g_spoolPath = s.out + "/bulk.spool";
  e2ebench::Spool spool(g_spoolPath);
  if (!spool.Ok()) Die("cannot write " + s.out + "/bulk.spool");
  std::size_t events = 0, eventBytes = 0;
  const auto produceStart = Clock::now();
  {
    e2ebench::EventProducer producer(s.kafkaPlain, kTopic);
    if (!producer.Ok()) Die(producer.Error());
    scanfeed::Feed feed(e2ebench::PlanOf(o));
    scanfeed::Event ev;
    while (feed.Next(ev)) {
      if (ev.key == "volumeSummary") {
        auto summary = e2ebench::PrepareSummary(ev.value);
        if (!summary) Die("unreadable volume summary from the generator");
        e2ebench::Account(expect, *summary);
        ev.value = std::move(summary->value);
      } else if (ev.key == "fileInfo") {
        auto c = e2ebench::BuildChunkBulk(ev.value);
        if (!c) Die("unreadable file chunk from the generator");
        e2ebench::Account(expect, *c);
        if (!spool.Append(c->body, c->docs)) Die("cannot write the spool");
      }
      if (!producer.Produce(ev.key, ev.value)) Die(producer.Error());
      ++events;
      eventBytes += ev.value.size();
    }
    if (!producer.Flush(300s)) Die(producer.Error());
  }
  std::printf(
      "published  %zu events (%zu chunks, %.0f MB) in %.1f s: %zu file documents, %zu "
      "summaries\n",
      events, spool.Bodies(), static_cast<double>(eventBytes) / 1e6,
      Seconds(Clock::now() - produceStart), expect.fileDocs, expect.summaries.size());
  std::fflush(stdout);

  // What was just written (the topic's log, the spool) would otherwise be
  // written back to disk during the first measurement, slowing the store's
  // fsyncs: every phase starts with a clean page cache.
  auto settle = [] { ::sync(); };
  // The service always starts on empty indices, from the topic's start.
  auto resetForService = [&] {
    if (auto err = e2ebench::DeleteInsightIndices(s.osPlain); !err.empty()) Die(err);
    if (auto err = e2ebench::ResetGroup(s.kafkaPlain, kTopic, kGroup); !err.empty()) Die(err);
  };

  // A store started a moment ago spends a good part of its first minute
  // compiling its indexing path: warm it up with the first chunks, then
  // start from empty indices again.
  if (o.warmup > 0) {
    const auto start = Clock::now();
    auto warm = e2ebench::SendDirect(spool, s.osTLS, e2ebench::TLSFiles::In(s.serviceDir),
                                     o.workers, o.warmup);
    if (!warm.error.empty()) Die("warm-up: " + warm.error);
    if (auto err = e2ebench::DeleteInsightIndices(s.osPlain); !err.empty()) Die(err);
    std::printf("warm-up    %zu chunks straight to the store in %.1f s\n", warm.requests,
                Seconds(Clock::now() - start));
    std::fflush(stdout);
  }

  // Repeated runs alternate the order: the machine is shared, and whichever
  // phase meets other work pays for it.
  std::vector<Run> runs;
  std::vector<std::string> loads;
  for (std::size_t r = 0; r < o.repeat; ++r) {
    Run run;
    run.directFirst = o.directFirst != (r % 2 == 1);
    if (!o.skipDirect && run.directFirst) {
      settle();
      run.direct = RunDirect(s, spool, expect.fileDocs, r + 1);
    }
    if (r > 0 || run.directFirst) resetForService();
    settle();
    run.service = RunService(s, expect, spool.Bodies(), r + 1, Format("aggregator-%zu.log", r + 1));
    if (!o.skipDirect && !run.directFirst) {
      settle();
      run.direct = RunDirect(s, spool, expect.fileDocs, r + 1);
    }
    if (!o.skipDirect && o.directSearchEvery > 0) {
      settle();
      run.searched = RunDirect(s, spool, expect.fileDocs, r + 1, o.directSearchEvery);
    }
    PrintRun(s, expect, r + 1, run, r == 0 ? loadBefore : loads.back());
    loads.push_back(e2ebench::LoadAverage());
    runs.push_back(std::move(run));
  }
  if (runs.size() > 1) PrintSummary(expect, runs);
  for (const auto& run : runs) {
    if (run.service.exitStatus != 0) return 1;
  }
  return 0;
}
