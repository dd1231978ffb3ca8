// End-to-end throughput of the aggregator against the search store's own
// ceiling, on the local stack.
//
//  1. Resets the "InsightsEvents" topic, the "aggregator" group and the
//     insight indices, then publishes a fixed scan (one full run per volume,
//     volumes one after the other) before the service starts, so that what
//     is timed is the service's consumption, not the generator.
//  2. Runs build/bin/aggregator until the store holds every file document
//     and every volume summary carries its refreshed file count; times it
//     from the first handled event (the first handler line on its output)
//     and reads its peak RSS before stopping it.
//  3. Sends the same file documents straight to _bulk on a fresh file index:
//     same bodies (one per chunk), same number of parallel connections, the
//     same mutual-TLS front.
//
// Start it through scripts/bench-e2e, which brings the stack up first.
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "service_run.h"
#include "stack_env.h"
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

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "e2e_bench: %s\n", what.c_str());
  std::exit(1);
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
};

struct StackPids {
  pid_t search = -1, front = -1, broker = -1;
};

CPU SampleCPU(const StackPids& p, pid_t service) {
  return CPU{service > 0 ? e2ebench::TreeCPUSeconds(service) : 0,
             e2ebench::TreeCPUSeconds(p.search), e2ebench::TreeCPUSeconds(p.front),
             e2ebench::TreeCPUSeconds(p.broker), SelfCPUSeconds()};
}

std::string CPUText(const CPU& a, const CPU& b, double wall, bool withService) {
  auto part = [&](const char* name, double x, double y) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %.1f s (%.0f%%)", name, y - x, 100.0 * (y - x) / wall);
    return std::string(buf);
  };
  std::string s;
  if (withService) s += part("aggregator", a.service, b.service) + ", ";
  s += part("opensearch", a.search, b.search) + ", " + part("nginx", a.front, b.front) + ", " +
       part("kafka", a.broker, b.broker);
  if (!withService) s += ", " + part("driver", a.driver, b.driver);
  return s + "  (% of one core)";
}

// Waits until `done` holds, polling every kPollPeriod. `progress` returns a
// number that grows while work is being done; no growth for stallSeconds,
// the overall timeout or `alive` turning false end the wait with an error.
template <class Done, class Progress, class Alive>
std::string WaitFor(const char* what, const Options& o, Done done, Progress progress, Alive alive) {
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
    std::this_thread::sleep_for(kPollPeriod);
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

std::string Format(const char* format, double a, long b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

std::string FirstLines(const std::string& path, int n) {
  std::ifstream in(path);
  std::string line, out;
  for (int i = 0; i < n && std::getline(in, line); ++i) out += "  " + line + "\n";
  return out;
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
  const Options o = *parsed.options;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  if (!testsupport::StackUp()) {
    Die("the local stack is not up (scripts/stack up; STACK_DIR=" +
        std::string(std::getenv("STACK_DIR") ? std::getenv("STACK_DIR") : "default") + ")");
  }
  const std::string kafkaPlain = Stack("KAFKA_PLAIN_URI"), osPlain = Stack("OS_PLAIN_URI"),
                    osTLS = Stack("OS_URI"), serviceDir = Stack("STACK_CERTS_DIR"),
                    stackDir = Stack("STACK_DIR");
  const char* binEnv = std::getenv("AGGREGATOR_BIN");
  const std::string bin = binEnv ? binEnv : testsupport::SourceDir() + "/build/bin/aggregator";
  if (::access(bin.c_str(), X_OK) != 0) Die(bin + " is missing: make build");
  const std::string out = OutDir(o);
  const StackPids pids{e2ebench::PidFromFile(stackDir + "/pids/opensearch.pid"),
                       e2ebench::PidFromFile(stackDir + "/pids/nginx.master.pid"),
                       e2ebench::PidFromFile(stackDir + "/pids/kafka.pid")};
  const std::string loadBefore = e2ebench::LoadAverage();

  std::printf("workload   %zu volumes x %zu chunks x %zu files, %zu workers, seed %llu\n",
              o.volumes, o.chunks, o.filesPerChunk, o.workers,
              static_cast<unsigned long long>(o.seed));
  std::printf("stack      %s (kafka %s, opensearch %s, mTLS front %s); output in %s\n",
              stackDir.c_str(), kafkaPlain.c_str(), osPlain.c_str(), osTLS.c_str(), out.c_str());
  std::fflush(stdout);

  // ---- 1. a fresh topic, group and indices; the whole scan published ------
  if (auto err = e2ebench::DeleteInsightIndices(osPlain); !err.empty()) Die(err);
  if (auto err = e2ebench::ResetTopic(kafkaPlain, kTopic, kGroup); !err.empty()) Die(err);

  e2ebench::Expectation expect;
  e2ebench::Spool spool(out + "/bulk.spool");
  if (!spool.Ok()) Die("cannot write " + out + "/bulk.spool");
  std::size_t events = 0, eventBytes = 0;
  const auto produceStart = Clock::now();
  {
    e2ebench::EventProducer producer(kafkaPlain, kTopic);
    if (!producer.Ok()) Die(producer.Error());
    scanfeed::Feed feed(e2ebench::PlanOf(o));
    scanfeed::Event ev;
    while (feed.Next(ev)) {
      if (ev.key == "volumeSummary") {
        auto s = e2ebench::PrepareSummary(ev.value);
        if (!s) Die("unreadable volume summary from the generator");
        e2ebench::Account(expect, *s);
        ev.value = std::move(s->value);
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
  const double produceSecs = Seconds(Clock::now() - produceStart);
  std::printf(
      "published  %zu events (%zu chunks, %.0f MB) in %.1f s: %zu file documents, %zu "
      "summaries\n",
      events, spool.Bodies(), static_cast<double>(eventBytes) / 1e6, produceSecs, expect.fileDocs,
      expect.summaries.size());
  std::fflush(stdout);

  // ---- 2. the service ---------------------------------------------------------
  if (auto err = testsupport::WriteServiceSettings({{"osuri", osTLS},
                                                    {"ossecuremode", "yes"},
                                                    {"kafkauri", Stack("KAFKA_URI")},
                                                    {"kafkasecuremode", "yes"},
                                                    {"loglevel", "info"}});
      !err.empty()) {
    Die("writing the service's settings: " + err);
  }
  const int debugPort = testsupport::FreePort();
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
      {"AGGREGATOR_HEALTH_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
      {"AGGREGATOR_DEBUG_ADDR", "127.0.0.1:" + std::to_string(debugPort)},
  };
  const std::string logPath = out + "/aggregator.log";
  e2ebench::ServiceRun svc({bin}, env, serviceDir, logPath);
  if (!svc.Started()) Die("cannot start " + bin);
  auto alive = [&] { return svc.Running(); };
  auto failService = [&](const std::string& err) {
    std::fprintf(stderr, "e2e_bench: %s\nlast lines of %s:\n%s", err.c_str(), logPath.c_str(),
                 svc.Tail().c_str());
    svc.Stop(30s);
    std::exit(1);
  };

  // The clock starts at the first handled event.
  std::optional<Clock::time_point> first;
  if (auto err = WaitFor(
          "first event", o, [&] { return (first = svc.FirstEvent()).has_value(); },
          [] { return 0LL; }, alive);
      !err.empty()) {
    failService(err);
  }
  const CPU cpu0 = SampleCPU(pids, svc.Pid());
  e2ebench::WritePoolSampler servicePool(osPlain, 250ms);

  std::jthread profiler;
  if (o.pprofSeconds > 0) {
    profiler = std::jthread([&, port = debugPort] {
      std::string cmd = "google-pprof --text '" + bin +
                        "' http://127.0.0.1:" + std::to_string(port) +
                        "/debug/pprof/profile --seconds=" + std::to_string(o.pprofSeconds) +
                        " > '" + out + "/pprof.txt' 2>'" + out + "/pprof.err'";
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "e2e_bench: google-pprof failed, see %s/pprof.err\n", out.c_str());
      }
    });
  }

  std::size_t held = 0;
  if (auto err = WaitFor(
          "file documents", o,
          [&] {
            auto n = e2ebench::CountFileDocs(osPlain);
            if (n) held = *n;
            return held >= expect.fileDocs;
          },
          [&] { return static_cast<long long>(held); }, alive);
      !err.empty()) {
    failService(err + " of " + std::to_string(expect.fileDocs));
  }
  const auto filesDone = Clock::now();
  const CPU cpu1 = SampleCPU(pids, svc.Pid());
  const auto servicePoolFigures = servicePool.Stop();

  std::size_t matching = 0;
  std::vector<std::string> wrong;
  if (auto err = WaitFor(
          "refreshed summaries", o,
          [&] {
            auto answer = e2ebench::SummaryFiles(osPlain, expect.summaries.size() + 10);
            if (!answer) return false;
            wrong.clear();
            matching = e2ebench::MatchingSummaries(*answer, expect, &wrong);
            return matching == expect.summaries.size();
          },
          [&] { return static_cast<long long>(matching); }, alive);
      !err.empty()) {
    std::string detail;
    for (const auto& w : wrong) detail += "\n  " + w;
    failService(err + " of " + std::to_string(expect.summaries.size()) + detail);
  }
  const auto summariesDone = Clock::now();
  const auto peakRSS = e2ebench::PeakRSSKiB(svc.Pid());
  const std::string loadService = e2ebench::LoadAverage();
  // Before the stop: the service logs its shutdown steps at error level.
  const e2ebench::LogTally tally = svc.Tally();
  if (profiler.joinable()) profiler.join();
  const int exitStatus = svc.Stop(120s);

  const double filesSecs = Seconds(filesDone - *first);
  const double allSecs = Seconds(summariesDone - *first);
  const double serviceRate = static_cast<double>(expect.fileDocs) / filesSecs;

  // ---- 3. the same documents straight to the store -------------------------
  double directRate = 0, directSecs = 0, directAnswerSecs = 0;
  std::string cpuDirect, loadDirect;
  e2ebench::WritePoolSampler::Figures directPoolFigures;
  if (!o.skipDirect) {
    if (auto err = e2ebench::RecreateFileIndex(osPlain); !err.empty()) Die(err);
    const CPU d0 = SampleCPU(pids, -1);
    e2ebench::WritePoolSampler directPool(osPlain, 250ms);
    auto result = e2ebench::SendDirect(spool, osTLS, e2ebench::TLSFiles::In(serviceDir), o.workers);
    if (!result.error.empty()) Die("direct bulk: " + result.error);
    if (result.itemErrors > 0) {
      Die("direct bulk: the store refused " + std::to_string(result.itemErrors) + " documents");
    }
    std::size_t n = 0;
    if (auto err = WaitFor(
            "direct file documents", o,
            [&] {
              auto c = e2ebench::CountFileDocs(osPlain);
              if (c) n = *c;
              return n >= spool.Docs();
            },
            [&] { return static_cast<long long>(n); }, [] { return true; });
        !err.empty()) {
      Die(err);
    }
    const auto visible = Clock::now();
    const CPU d1 = SampleCPU(pids, -1);
    directPoolFigures = directPool.Stop();
    directSecs = Seconds(visible - result.start);
    directAnswerSecs = Seconds(result.lastAnswer - result.start);
    directRate = static_cast<double>(spool.Docs()) / directSecs;
    cpuDirect = CPUText(d0, d1, directSecs, false);
    loadDirect = e2ebench::LoadAverage();
  }

  // ---- 4. the figures ----------------------------------------------------------
  const double vols = static_cast<double>(o.volumes);
  std::printf("\n== end-to-end: %zu file documents, %zu volumes, %zu workers/connections\n",
              expect.fileDocs, o.volumes, o.workers);
  std::printf(
      "aggregator %.0f files/s  (first handled event -> last file document visible: "
      "%.1f s)\n",
      serviceRate, filesSecs);
  std::printf("           %.0f files/s  counting up to the last refreshed summary (%.1f s)\n",
              static_cast<double>(expect.fileDocs) / allSecs, allSecs);
  if (!o.skipDirect) {
    std::printf(
        "direct     %.0f files/s  (first bulk request -> last file document visible: "
        "%.1f s; last answer after %.1f s)\n",
        directRate, directSecs, directAnswerSecs);
    std::printf("ratio      %.2f  (aggregator / direct)\n", serviceRate / directRate);
  }
  std::printf(
      "refreshes  %.2f per volume: %zu executed (2 searches + 1 upsert each), %zu "
      "without a full run (1 search each) = %.2f store requests per volume\n",
      static_cast<double>(tally.refreshes + tally.noFullRun) / vols, tally.refreshes,
      tally.noFullRun, static_cast<double>(3 * tally.refreshes + tally.noFullRun) / vols);
  std::printf("peak RSS   %.0f MiB (VmHWM of the aggregator)\n",
              peakRSS ? static_cast<double>(*peakRSS) / 1024.0 : -1.0);
  std::printf("cpu        aggregator run: %s\n", CPUText(cpu0, cpu1, filesSecs, true).c_str());
  if (!o.skipDirect) std::printf("           direct run:     %s\n", cpuDirect.c_str());
  std::printf(
      "in flight  bulk requests in the store's write pool (active + queued), mean/max: "
      "aggregator run %.2f/%ld%s\n",
      servicePoolFigures.meanInFlight, servicePoolFigures.maxInFlight,
      o.skipDirect ? ""
                   : Format(", direct run %.2f/%ld", directPoolFigures.meanInFlight,
                            directPoolFigures.maxInFlight)
                         .c_str());
  std::printf("load avg   %s before, %s after the service run%s%s\n", loadBefore.c_str(),
              loadService.c_str(), loadDirect.empty() ? "" : ", ", loadDirect.c_str());
  std::printf("service    exit status %d, %zu events handled, %zu error lines%s\n", exitStatus,
              tally.events, tally.errors, tally.errors ? ", the first:" : "");
  for (const auto& e : tally.firstErrors) std::printf("  %s\n", e.c_str());
  if (o.pprofSeconds > 0) {
    std::printf("profile    %s/pprof.txt (taken during this run: its figures are disturbed)\n%s",
                out.c_str(), FirstLines(out + "/pprof.txt", 30).c_str());
  }
  std::printf("log        %s\n", logPath.c_str());
  return exitStatus == 0 ? 0 : 1;
}
