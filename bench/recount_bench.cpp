// What one recount of a volume's summary costs the search store as the
// volume grows, on the local stack.
//
// For each volume size N: fresh insight indices (the service's mappings), one
// volume of N files of a full run (plus --other-volumes volumes of 12,500
// files) written straight with _bulk, the full run's summary written as the
// service writes it, then the service's own recount
// (pipeline::updateVolumeSummary) run --repeat times through a client of the
// kind the service uses. A decorator around the client times each of the
// recount's four requests: the _refresh of the file and summary indices, the
// latest-full-run search, the volume statistics search and the summary's
// upsert. Every recount must leave files == N and the generated used size in
// the summary; a wrong one ends the run with exit status 1.
//
// Before each recount one chunk of the volume's documents is written again,
// as a scanner's chunk is written just before the recount it asks for:
// without it the refresh has nothing to do and the store answers the
// statistics search from its request cache, which the service never sees.
//
// The store's CPU is the JVM's threads' time on a CPU (the sum of
// /proc/<pid>/task/*/schedstat, nanoseconds), read around each recount, and
// in a second series around each of its requests. With --under-load the
// recounts run a third time while other volumes are bulk-loaded meanwhile
// (the service's situation during a scan); the store's CPU then belongs
// mostly to that load and is not reported.
//
// Start it through scripts/bench-recount, which brings a stack up first.
#include <curl/curl.h>
#include <dirent.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "pipeline/handlers.h"
#include "pipeline/indices.h"
#include "pipeline/records.h"
#include "scangen/scangen.h"
#include "search_http.h"
#include "search_store/jsontext.h"
#include "search_store/search_store.h"
#include "service_run.h"
#include "stack_env.h"
#include "stores.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Stack;

constexpr std::size_t kChunkFiles = 500;      // files per bulk body, as a scanner's chunk
constexpr std::size_t kOtherVolume = 12'500;  // files of each other volume

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "recount_bench: %s\n", what.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- options --------------------------------------------------------------------

struct Options {
  std::vector<std::size_t> sizes = {12'500, 250'000, 2'000'000};
  std::size_t otherVolumes = 0;
  std::size_t repeat = 5;
  std::size_t connections = 5;  // bulk connections of the load (the service's 5 workers)
  std::size_t touch = kChunkFiles;
  bool underLoad = false;
  bool plain = false;  // the recount on the store's plain port instead of the TLS front
  std::uint64_t seed = 1;
};

const char* const kUsage =
    "usage: recount_bench [--sizes N,N,...] [--other-volumes M] [--repeat K]\n"
    "                     [--connections C] [--touch D] [--under-load] [--plain] [--seed S]\n"
    "  For each size N (default 12500,250000,2000000): fresh insight indices, one volume\n"
    "  of N files of a full run (and M other volumes of 12500 files) bulk-loaded over C\n"
    "  connections (default 5), its full run's summary, then the service's recount of\n"
    "  that volume K times (default 5), each after D of its documents were written again\n"
    "  (default 500, a chunk; 0: none). Prints wall time and store CPU per recount and\n"
    "  per request. --under-load repeats the recounts while other volumes are loaded\n"
    "  over C connections. The recount goes through the stack's mutual-TLS front, as\n"
    "  the service's requests do; --plain sends it to the store's HTTP port instead.\n";

bool ParseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// nullopt with *error set (the usage for --help).
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i], value;
    if (arg == "--help" || arg == "-h") {
      *error = kUsage;
      return std::nullopt;
    }
    if (arg == "--under-load" || arg == "--plain") {
      (arg == "--plain" ? o.plain : o.underLoad) = true;
      continue;
    }
    std::string_view flag = arg;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      *error = std::string(arg) + " needs a value";
      return std::nullopt;
    }
    auto number = [&](std::uint64_t min, std::uint64_t max) -> std::optional<std::uint64_t> {
      std::uint64_t v = 0;
      if (!ParseNumber(value, v) || v < min || v > max) {
        *error = std::string(flag) + ": not a number from " + std::to_string(min) + " to " +
                 std::to_string(max) + ": " + std::string(value);
        return std::nullopt;
      }
      return v;
    };
    std::optional<std::uint64_t> v;
    if (flag == "--sizes") {
      o.sizes.clear();
      for (std::size_t from = 0; from <= value.size();) {
        std::size_t comma = std::min(value.find(',', from), value.size());
        std::uint64_t n = 0;
        if (!ParseNumber(value.substr(from, comma - from), n) || n < 1 || n > 50'000'000) {
          *error = "--sizes: a list of file counts from 1 to 50000000: " + std::string(value);
          return std::nullopt;
        }
        o.sizes.push_back(n);
        from = comma + 1;
      }
      continue;
    }
    if (flag == "--other-volumes") {
      if (!(v = number(0, 10'000))) return std::nullopt;
      o.otherVolumes = *v;
    } else if (flag == "--repeat") {
      if (!(v = number(1, 1000))) return std::nullopt;
      o.repeat = *v;
    } else if (flag == "--connections") {
      if (!(v = number(1, 64))) return std::nullopt;
      o.connections = *v;
    } else if (flag == "--touch") {
      if (!(v = number(0, 100'000))) return std::nullopt;
      o.touch = *v;
    } else if (flag == "--seed") {
      if (!(v = number(0, UINT64_MAX))) return std::nullopt;
      o.seed = *v;
    } else {
      *error = "unknown argument " + std::string(arg);
      return std::nullopt;
    }
  }
  return o;
}

// ---- the store's CPU ---------------------------------------------------------------

// The time the store's threads have spent on a CPU, read from each thread's
// schedstat (nanoseconds; /proc/<pid>/stat counts in 10 ms ticks, coarser
// than a small volume's recount).
class StoreCPU {
 public:
  explicit StoreCPU(pid_t pid) : pid_(pid) {}

  using Sample = std::map<long, std::uint64_t>;  // thread id -> ns on a CPU

  Sample Read() const {
    Sample out;
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    char buf[128];
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string path = dir + "/" + e->d_name + "/schedstat";
      std::FILE* f = std::fopen(path.c_str(), "r");
      if (f == nullptr) continue;  // the thread ended meanwhile
      if (std::fgets(buf, sizeof buf, f) != nullptr) {
        out[std::strtol(e->d_name, nullptr, 10)] = std::strtoull(buf, nullptr, 10);
      }
      std::fclose(f);
    }
    ::closedir(d);
    return out;
  }

  // Milliseconds between two samples. A thread started in between counts
  // from zero; one that ended in between is lost (the JVM's pools keep
  // their threads for minutes, so that is rare).
  static double Between(const Sample& a, const Sample& b) {
    std::uint64_t ns = 0;
    for (const auto& [tid, t] : b) {
      auto it = a.find(tid);
      const std::uint64_t before = it == a.end() ? 0 : it->second;
      if (t > before) ns += t - before;
    }
    return static_cast<double>(ns) / 1e6;
  }

 private:
  pid_t pid_;
};

// ---- the recount's requests, timed ---------------------------------------------------

enum Step { kRefresh, kLatest, kStats, kUpsert, kSteps };
constexpr std::array<const char*, kSteps> kStepNames = {"refresh", "latest-run", "stats", "upsert"};

// Passes every request to the real client and records, per step of the
// recount, the wall time of the request and (when given a StoreCPU) the
// store's CPU meanwhile. Used by one thread at a time.
class TimedStore final : public search_store::Store {
 public:
  explicit TimedStore(search_store::Store& inner) : inner_(inner) {}

  struct Figures {
    std::array<double, kSteps> wallMs{};
    std::array<double, kSteps> cpuMs{};
    std::array<int, kSteps> calls{};
    int others = 0;  // requests of no known step
  };

  // Starts a new recount's figures; with cpu, the store's CPU is read
  // around every request (which costs a few hundred microseconds each).
  void Begin(const StoreCPU* cpu) {
    figures_ = {};
    cpu_ = cpu;
  }
  const Figures& Got() const { return figures_; }

  search_store::ExecResult Exec(search_store::OSRequest& req) override {
    search_store::ExecResult res;
    Timed(StepOf(req), [&] { res = inner_.Exec(req); });
    return res;
  }

  errors::Err Send(search_store::OSRequest& req) override {
    errors::Err err;
    Timed(StepOf(req), [&] { err = inner_.Send(req); });
    return err;
  }

 private:
  static Step StepOf(search_store::OSRequest& req) {
    if (dynamic_cast<search_store::OSIndexRefreshRequest*>(&req) != nullptr) return kRefresh;
    if (dynamic_cast<search_store::OSUpsertRequest*>(&req) != nullptr) return kUpsert;
    if (auto* s = dynamic_cast<search_store::OSSearchRequest*>(&req)) {
      if (s->Index == pipeline::VolumeSummaryIndex) return kLatest;
      if (s->Index == pipeline::FileInfoIndex) return kStats;
    }
    return kSteps;
  }

  template <class Fn>
  void Timed(Step step, Fn&& fn) {
    StoreCPU::Sample before;
    if (cpu_ != nullptr) before = cpu_->Read();
    const auto start = Clock::now();
    fn();
    const double wall = Ms(Clock::now() - start);
    if (step == kSteps) {
      ++figures_.others;
      return;
    }
    figures_.wallMs[step] += wall;
    ++figures_.calls[step];
    if (cpu_ != nullptr) figures_.cpuMs[step] += StoreCPU::Between(before, cpu_->Read());
  }

  search_store::Store& inner_;
  const StoreCPU* cpu_ = nullptr;
  Figures figures_;
};

// ---- bulk loading ---------------------------------------------------------------------

std::size_t Collect(char* p, std::size_t size, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Bulk bodies posted to the store's plain HTTP port over a few kept-alive
// connections, taken from a bounded queue. Any failure, a refused item
// included, ends the sending; Finish says which.
class BulkSender {
 public:
  BulkSender(const std::string& plainBase, std::size_t connections)
      : url_("http://" + plainBase + "/_bulk") {
    for (std::size_t i = 0; i < connections; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~BulkSender() { Finish(); }
  BulkSender(const BulkSender&) = delete;
  BulkSender& operator=(const BulkSender&) = delete;

  // Queues a body (waits while the queue is full); false once sending failed.
  bool Push(std::string body, std::size_t docs) {
    std::unique_lock lk(mu_);
    space_.wait(lk, [&] { return queue_.size() < 2 * threads_.size() || !error_.empty(); });
    if (!error_.empty()) return false;
    queue_.push_back({std::move(body), docs});
    ready_.notify_one();
    return true;
  }

  // Waits for every queued body's answer; "" or the first failure.
  std::string Finish() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    threads_.clear();  // joins
    std::lock_guard lk(mu_);
    return error_;
  }

  std::size_t DocsWritten() const { return written_.load(); }

 private:
  struct Body {
    std::string text;
    std::size_t docs;
  };

  void Fail(std::string why) {
    std::lock_guard lk(mu_);
    if (error_.empty()) error_ = std::move(why);
    space_.notify_all();
  }

  void Work() {
    CURL* h = curl_easy_init();
    if (h == nullptr) return Fail("curl_easy_init failed");
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);
    std::string answer;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    simdjson::dom::parser parser;
    for (;;) {
      Body b;
      {
        std::unique_lock lk(mu_);
        ready_.wait(lk, [&] { return !queue_.empty() || closed_ || !error_.empty(); });
        if (!error_.empty() || queue_.empty()) break;
        b = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
      }
      answer.clear();
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.text.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.text.size()));
      const CURLcode rc = curl_easy_perform(h);
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK || status != 200) {
        Fail("bulk request: " +
             (rc != CURLE_OK ? std::string(curl_easy_strerror(rc))
                             : "status " + std::to_string(status) + " " + answer.substr(0, 300)));
        break;
      }
      bool refused = true;
      if (parser.parse(answer).at_key("errors").get(refused) || refused) {
        Fail("bulk request: items refused: " + answer.substr(0, 400));
        break;
      }
      written_ += b.docs;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }

  const std::string url_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<Body> queue_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  std::string error_;       // guarded by mu_
  std::atomic<std::size_t> written_{0};
  std::vector<std::jthread> threads_;  // last: joined first
};

// ---- the volumes --------------------------------------------------------------------------

// A seed whose volume id is not taken yet (scangen draws ids from 1..99,999),
// from `seed` on; the id is added to `taken`.
std::uint64_t FreeSeed(std::uint64_t seed, std::set<std::string>& taken) {
  for (;; ++seed) {
    if (taken.insert(scangen::VolumeModel(seed, scangen::Options{16}).volume().ID).second) {
      return seed;
    }
  }
}

// One volume's full run as bulk bodies of kChunkFiles files, cut so that
// exactly `files` of its documents are files the recount counts (the
// directories met on the way are written too, as a scanner reports them).
class VolumeWriter {
 public:
  VolumeWriter(std::uint64_t seed, std::size_t files)
      // Options.files counts directories too (about one entry in fifteen):
      // a quarter more than asked for leaves enough files (checked below).
      : model_(seed, scangen::Options{files + files / 4 + 64}), want_(files) {
    run_ = model_.BeginRun(false);
    id_ = "vol_" + model_.volume().ID;
  }

  // The next body; false when the volume is written.
  bool Next(std::string& body, std::size_t& docs) {
    if (counted_ == want_) return false;
    if (!model_.NextChunk(kChunkFiles, chunk_)) {
      Die("the generated tree of " + id_ + " holds only " + std::to_string(counted_) +
          " files, not " + std::to_string(want_));
    }
    // Cut after the file that completes the volume.
    auto& files = chunk_.Files;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      if (f.FileID.empty() || f.IsDir || f.Action == "Delete") continue;
      ++counted_;
      used_ += static_cast<std::uint64_t>(f.Size);
      if (counted_ == want_) {
        files.resize(i + 1);
        break;
      }
    }
    search_store::OSBulkRequest bulk;
    pipeline::AddFilesToBulk(files, bulk, doc_);
    docs = bulk.Pending();
    body = bulk.Body();
    if (first_.empty()) first_ = files;  // volume ids prefixed by now
    return true;
  }

  const std::string& ID() const { return id_; }
  std::uint32_t ScannerRun() const { return run_.ScannerRunID; }
  std::uint32_t RunID() const { return run_.RunID; }
  std::uint64_t Files() const { return counted_; }
  std::uint64_t UsedSize() const { return used_; }

  // The full run's summary as the service writes it, with "files" and
  // "usedSize" zeroed: only a recount can make them right.
  std::string SummaryDoc() const {
    pipeline::volumeInfo v = model_.Summary(run_);
    v.ID = id_;
    v.Files = 0;
    v.UsedSize = 0;
    std::string out;
    pipeline::AppendJSON(out, v);
    return out;
  }
  std::string SummaryID() const { return id_ + "_" + std::to_string(run_.ScannerRunID); }

  // The first `n` documents of the volume written again as they are
  // ("index": a new version of each, which an update of equal fields
  // would not make).
  std::string RewriteBody(std::size_t n) const {
    std::string out, doc;
    for (std::size_t i = 0; i < std::min(n, first_.size()); ++i) {
      out += R"({"index":{"_index":)";
      search_store::json::AppendString(out, pipeline::FileInfoIndex);
      out += R"(,"_id":)";
      search_store::json::AppendString(out, first_[i].FileID);
      out += "}}\n";
      doc.clear();
      pipeline::AppendJSON(doc, first_[i]);
      out += doc;
      out += '\n';
    }
    return out;
  }

 private:
  scangen::VolumeModel model_;
  scangen::Run run_;
  std::string id_;
  std::size_t want_;
  std::uint64_t counted_ = 0, used_ = 0;
  pipeline::fileChunks chunk_;
  std::string doc_;
  std::vector<pipeline::FileJSON> first_;  // the first chunk's files, as written
};

// Writes a volume's documents; "" or what failed.
std::string Load(VolumeWriter& w, BulkSender& sender) {
  std::string body;
  std::size_t docs = 0;
  while (w.Next(body, docs)) {
    if (!sender.Push(std::move(body), docs)) return sender.Finish();
    body.clear();
  }
  return "";
}

// Other volumes of kOtherVolume files loaded one after the other until
// stopped: the store's indexing load of a scan in progress.
class BackgroundLoad {
 public:
  BackgroundLoad(const std::string& plainBase, std::size_t connections, std::uint64_t seed,
                 std::set<std::string> taken)
      : sender_(plainBase, connections) {
    thread_ = std::jthread([this, seed, taken = std::move(taken)](std::stop_token stop) mutable {
      std::uint64_t next = seed;
      while (!stop.stop_requested()) {
        next = FreeSeed(next, taken) + 1;
        VolumeWriter w(next - 1, kOtherVolume);
        std::string body;
        std::size_t docs = 0;
        while (!stop.stop_requested() && w.Next(body, docs)) {
          if (!sender_.Push(std::move(body), docs)) return;
          body.clear();
        }
      }
    });
  }

  // Stops loading; "" or what failed.
  std::string Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return sender_.Finish();
  }
  std::size_t Docs() const { return sender_.DocsWritten(); }

 private:
  BulkSender sender_;
  std::jthread thread_;  // last: stopped and joined before the sender finishes
};

// ---- the store ---------------------------------------------------------------------------

void Check(const testsupport::HttpAnswer& a, const std::string& what) {
  if (a.status != 200) {
    Die(what + ": status " + std::to_string(a.status) + " " + a.body.substr(0, 300));
  }
}

// Waits until the store runs no merge (a load leaves merges behind that
// would be measured with the recounts), at most `limit`; says so when the
// limit ends the wait.
void WaitForMerges(const std::string& plainBase, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  int quiet = 0;
  simdjson::dom::parser parser;
  while (Clock::now() < deadline && quiet < 3) {
    auto a = testsupport::Http(
        "GET", plainBase,
        "_nodes/_local/stats/indices/merge?filter_path=nodes.*.indices.merges.current");
    std::uint64_t running = 1;
    simdjson::dom::object nodes;
    if (a.status == 200 && !parser.parse(a.body)["nodes"].get(nodes)) {
      running = 0;
      for (auto n : nodes) {
        std::uint64_t c = 0;
        if (!n.value.at_pointer("/indices/merges/current").get(c)) running += c;
      }
    }
    quiet = running == 0 ? quiet + 1 : 0;
    std::this_thread::sleep_for(500ms);
  }
  if (quiet < 3) {
    std::printf(
        "warning    the store still merged (or did not say) after %lld s: measuring anyway\n",
        static_cast<long long>(limit.count()));
  }
}

// "documents, store size, segments" of the file index: the statistics
// search visits every segment.
std::string FileIndexText(const std::string& plainBase) {
  auto a = testsupport::Http("GET", plainBase,
                             "_cat/indices/" + std::string(pipeline::FileInfoIndex) +
                                 "?h=docs.count,store.size,segments.count&format=json&bytes=mb");
  simdjson::dom::parser parser;
  simdjson::dom::element row;
  std::string_view docs, size, segments;
  if (a.status != 200 || parser.parse(a.body).at_pointer("/0").get(row) ||
      row["docs.count"].get(docs) || row["store.size"].get(size) ||
      row["segments.count"].get(segments)) {
    return "?";
  }
  return std::string(docs) + " documents, " + std::string(size) + " MB, " + std::string(segments) +
         " segments";
}

// The summary's "files" and "usedSize" as stored.
void Verify(const std::string& plainBase, const VolumeWriter& v, const char* when) {
  auto a = testsupport::Http("GET", plainBase,
                             std::string(pipeline::VolumeSummaryIndex) + "/_doc/" + v.SummaryID());
  Check(a, "reading the summary " + v.SummaryID());
  simdjson::dom::parser parser;
  std::uint64_t files = 0, used = 0;
  auto src = parser.parse(a.body)["_source"];
  if (src["files"].get(files) || src["usedSize"].get(used)) {
    Die(std::string("summary without files or usedSize ") + when + ": " + a.body.substr(0, 400));
  }
  if (files != v.Files() || used != v.UsedSize()) {
    Die(std::string("wrong recount ") + when + ": " + v.SummaryID() + " holds files " +
        std::to_string(files) + ", usedSize " + std::to_string(used) + "; the volume has " +
        std::to_string(v.Files()) + " files, " + std::to_string(v.UsedSize()) + " bytes");
  }
}

// ---- figures ------------------------------------------------------------------------------

struct Series {
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  double Median() const {
    if (v.empty()) return 0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  double Max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

struct Row {
  std::size_t files = 0;
  bool underLoad = false;
  Series wall, cpu;
  std::array<Series, kSteps> stepWall, stepCPU;
  double loadRate = 0;  // documents/s of the background load
};

std::string MedMax(const Series& s) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f / %.1f", s.Median(), s.Max());
  return buf;
}

void PrintHeader() {
  std::printf("%-10s %-10s %-19s %-11s", "files", "load", "recount wall ms", "store CPU");
  for (auto n : kStepNames) std::printf(" %-17s", n);
  std::printf("\n%-10s %-10s %-19s %-11s", "", "", "median / max", "ms/recount");
  for (std::size_t i = 0; i < kSteps; ++i) std::printf(" %-17s", "wall ms med / max");
  std::printf("\n");
}

void PrintRow(const Row& r) {
  char cpu[32];
  if (r.underLoad) {
    std::snprintf(cpu, sizeof cpu, "-");
  } else {
    std::snprintf(cpu, sizeof cpu, "%.1f", r.cpu.Median());
  }
  char load[32];
  if (r.underLoad) {
    std::snprintf(load, sizeof load, "%.0f/s", r.loadRate);
  } else {
    std::snprintf(load, sizeof load, "idle");
  }
  std::printf("%-10zu %-10s %-19s %-11s", r.files, load, MedMax(r.wall).c_str(), cpu);
  for (const auto& s : r.stepWall) std::printf(" %-17s", MedMax(s).c_str());
  std::printf("\n");
}

void PrintCPURow(const Row& r) {
  std::printf("%-10zu", r.files);
  double sum = 0;
  for (const auto& s : r.stepCPU) {
    std::printf(" %-17s", MedMax(s).c_str());
    sum += s.Median();
  }
  std::printf(" %.1f\n", sum);
}

// ---- one size -------------------------------------------------------------------------------

struct Setup {
  Options o;
  std::string plain;
  search_store::OpenSearch* recountClient = nullptr;  // the client the recount goes through
  search_store::OpenSearch* admin = nullptr;          // plain port, for set-up
  StoreCPU* cpu = nullptr;
};

// One recount, timed; dies when it fails or leaves a wrong summary.
TimedStore::Figures Recount(const Setup& s, const VolumeWriter& v, const StoreCPU* perStep,
                            const std::string& rewrite, double* wallMs, double* cpuMs) {
  if (!rewrite.empty()) {
    Check(testsupport::Http("POST", s.plain, "_bulk", rewrite, "application/x-ndjson"),
          "writing a chunk of " + v.ID() + " again");
  }
  TimedStore timed(*s.recountClient);
  timed.Begin(perStep);
  pipeline::IndexLocks locks;
  pipeline::VolMetadataUpdate update;
  update.ID = v.ID();
  update.ScannerRunID = v.ScannerRun();
  update.RunID = v.RunID();
  StoreCPU::Sample before;
  if (cpuMs != nullptr) before = s.cpu->Read();
  const auto start = Clock::now();
  auto outcome = pipeline::updateVolumeSummary(timed, locks, update);
  const auto end = Clock::now();
  if (cpuMs != nullptr) *cpuMs = StoreCPU::Between(before, s.cpu->Read());
  if (wallMs != nullptr) *wallMs = Ms(end - start);
  if (outcome.result != pipeline::RefreshResult::kWritten) {
    Die("the recount of " + v.ID() + " failed: " + errors::Text(outcome.err));
  }
  const auto& f = timed.Got();
  for (std::size_t i = 0; i < kSteps; ++i) {
    if (f.calls[i] != 1) {
      Die(std::string("the recount made ") + std::to_string(f.calls[i]) + " " + kStepNames[i] +
          " requests, not one: the timing no longer matches its steps");
    }
  }
  if (f.others != 0) Die("the recount made requests of no known step");
  Verify(s.plain, v, "after a recount");
  return f;
}

std::vector<Row> MeasureSize(const Setup& s, std::size_t files) {
  const Options& o = s.o;
  std::printf("\n== volume of %zu files", files);
  if (o.otherVolumes > 0) std::printf(" + %zu other volumes of %zu", o.otherVolumes, kOtherVolume);
  std::printf("\n");
  std::fflush(stdout);

  if (auto err = e2ebench::DeleteInsightIndices(s.plain); !err.empty()) Die(err);
  if (auto err = pipeline::CreateIndices(*s.admin)) {
    Die("creating the insight indices: " + errors::Text(err));
  }

  std::set<std::string> taken;
  const auto loadStart = Clock::now();
  VolumeWriter main(FreeSeed(o.seed * 1000003ULL, taken), files);
  std::vector<std::unique_ptr<VolumeWriter>> others;
  std::uint64_t seed = o.seed * 1000003ULL + 1;
  {
    BulkSender sender(s.plain, o.connections);
    if (auto err = Load(main, sender); !err.empty()) Die("loading " + main.ID() + ": " + err);
    for (std::size_t i = 0; i < o.otherVolumes; ++i) {
      seed = FreeSeed(seed, taken);
      others.push_back(std::make_unique<VolumeWriter>(seed++, kOtherVolume));
      if (auto err = Load(*others.back(), sender); !err.empty()) Die("loading: " + err);
    }
    if (auto err = sender.Finish(); !err.empty()) Die("loading: " + err);
  }
  // The summaries as the service writes them (an upsert each).
  for (const VolumeWriter* v : [&] {
         std::vector<const VolumeWriter*> all{&main};
         for (const auto& w : others) all.push_back(w.get());
         return all;
       }()) {
    search_store::OSUpsertRequest req(std::string(pipeline::VolumeSummaryIndex), v->SummaryID(),
                                      v->SummaryDoc());
    if (auto err = s.admin->Send(req)) Die("writing a summary: " + errors::Text(err));
  }
  Check(testsupport::Http("POST", s.plain,
                          std::string(pipeline::FileInfoIndex) + "," +
                              std::string(pipeline::VolumeSummaryIndex) + "/_refresh"),
        "refreshing the insight indices");
  const double loadSecs = std::chrono::duration<double>(Clock::now() - loadStart).count();
  WaitForMerges(s.plain, 300s);
  std::printf("loaded     %s (%s, %.0f files/s) in %.1f s; its summary %s\n", main.ID().c_str(),
              FileIndexText(s.plain).c_str(),
              static_cast<double>(files + o.otherVolumes * kOtherVolume) / loadSecs, loadSecs,
              main.SummaryID().c_str());

  // What the store spends while nobody asks anything of it.
  const auto idle0 = s.cpu->Read();
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(2s);
  const double idleRate = StoreCPU::Between(idle0, s.cpu->Read()) /
                          std::chrono::duration<double>(Clock::now() - idleStart).count();
  std::printf("idle store %.1f ms CPU per second\n", idleRate);

  const std::string rewrite = main.RewriteBody(o.touch);
  // The first recount after a load meets caches the service's recounts of a
  // growing volume would have warmed: not measured.
  Recount(s, main, nullptr, rewrite, nullptr, nullptr);

  std::vector<Row> rows;
  Row idle;
  idle.files = files;
  for (std::size_t k = 0; k < o.repeat; ++k) {
    double wall = 0, cpu = 0;
    auto f = Recount(s, main, nullptr, rewrite, &wall, &cpu);
    idle.wall.Add(wall);
    idle.cpu.Add(cpu);
    for (std::size_t i = 0; i < kSteps; ++i) idle.stepWall[i].Add(f.wallMs[i]);
  }
  // The store's CPU per request, in separate recounts: reading it between
  // the requests would lengthen the ones above.
  for (std::size_t k = 0; k < o.repeat; ++k) {
    auto f = Recount(s, main, s.cpu, rewrite, nullptr, nullptr);
    for (std::size_t i = 0; i < kSteps; ++i) idle.stepCPU[i].Add(f.cpuMs[i]);
  }
  rows.push_back(idle);
  // Other work on the machine lengthens every figure: say how busy it was.
  std::printf("load avg   %s\n", e2ebench::LoadAverage().c_str());
  PrintHeader();
  PrintRow(idle);
  std::printf("store CPU per request, ms median / max:");
  for (std::size_t i = 0; i < kSteps; ++i) {
    std::printf(" %s %s;", kStepNames[i], MedMax(idle.stepCPU[i]).c_str());
  }
  std::printf("\n");
  std::fflush(stdout);

  if (o.underLoad) {
    Row loaded;
    loaded.files = files;
    loaded.underLoad = true;
    BackgroundLoad load(s.plain, o.connections, seed, taken);
    // Let the load reach its pace before the first recount.
    std::this_thread::sleep_for(5s);
    const std::size_t docs0 = load.Docs();
    const auto start = Clock::now();
    for (std::size_t k = 0; k < o.repeat; ++k) {
      double wall = 0;
      auto f = Recount(s, main, nullptr, rewrite, &wall, nullptr);
      loaded.wall.Add(wall);
      for (std::size_t i = 0; i < kSteps; ++i) loaded.stepWall[i].Add(f.wallMs[i]);
      // Recounts follow each other at the service's debounce at the soonest.
      std::this_thread::sleep_for(1s);
    }
    loaded.loadRate = static_cast<double>(load.Docs() - docs0) /
                      std::chrono::duration<double>(Clock::now() - start).count();
    if (auto err = load.Stop(); !err.empty()) Die("background load: " + err);
    rows.push_back(loaded);
    PrintRow(loaded);
    std::fflush(stdout);
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    // scripts/bench runs every binary of build/bench with benchmark flags.
    if (a.starts_with("--benchmark")) {
      std::printf(
          "recount_bench needs the local stack and takes minutes: run scripts/bench-recount\n");
      return 0;
    }
  }
  std::string error;
  auto parsed = ParseOptions(args, &error);
  if (!parsed) {
    std::fprintf(stderr, "%s", error.c_str());
    if (error != kUsage) std::fprintf(stderr, "\n");
    return error == kUsage ? 0 : 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  logging::ClogInit(logging::LogSettings{nullptr, "warn"});

  if (!testsupport::StackUp()) {
    Die("the local stack is not up (scripts/stack up; STACK_DIR=" +
        std::string(std::getenv("STACK_DIR") ? std::getenv("STACK_DIR") : "default") + ")");
  }
  Setup s;
  s.o = *parsed;
  s.plain = Stack("OS_PLAIN_URI");
  const std::string stackDir = Stack("STACK_DIR");
  const pid_t storePid = e2ebench::PidFromFile(stackDir + "/pids/opensearch.pid");
  if (storePid <= 0) Die("no pid in " + stackDir + "/pids/opensearch.pid");
  StoreCPU cpu(storePid);
  s.cpu = &cpu;

  search_store::OpenSearch admin;
  admin.SetConfig(search_store::OSConfig{s.plain, false});
  if (auto err = admin.ProbeHosts()) Die("the store does not answer: " + errors::Text(err));
  s.admin = &admin;

  // The recount's client: the service's kind, on the mutual-TLS front with
  // the service's certificate files (read relative to the working
  // directory when the client is built), or on the plain port.
  search_store::OpenSearch tls;
  if (s.o.plain) {
    s.recountClient = &admin;
  } else {
    const std::string front = Stack("OS_URI");
    tls.SetConfig(search_store::OSConfig{front, true});
    const auto cwd = std::filesystem::current_path();
    std::error_code ec;
    std::filesystem::current_path(Stack("STACK_CERTS_DIR"), ec);
    if (ec) Die("cannot enter " + Stack("STACK_CERTS_DIR") + ": " + ec.message());
    errors::Err err = tls.initClient();
    std::filesystem::current_path(cwd);
    if (err) Die("building the TLS client: " + errors::Text(err));
    if (auto probe = tls.ProbeHosts()) {
      Die("the TLS front " + front + " does not answer: " + errors::Text(probe));
    }
    s.recountClient = &tls;
  }

  std::printf("stack      %s (store %s, pid %d); recount through %s\n", stackDir.c_str(),
              s.plain.c_str(), static_cast<int>(storePid),
              s.o.plain ? ("the plain port " + s.plain).c_str()
                        : ("the mutual-TLS front " + Stack("OS_URI")).c_str());
  std::printf(
      "method     %zu recounts per size after one unmeasured; %zu documents of the volume "
      "written again before each; bulk load over %zu connections; store CPU from "
      "/proc/<pid>/task/*/schedstat\n",
      s.o.repeat, s.o.touch, s.o.connections);
  std::fflush(stdout);

  std::vector<Row> rows;
  for (std::size_t n : s.o.sizes) {
    auto r = MeasureSize(s, n);
    rows.insert(rows.end(), r.begin(), r.end());
  }
  // The indices are left as the last size had them, for a look afterwards.

  std::printf("\n== one recount (%zu each)\n", s.o.repeat);
  PrintHeader();
  for (const auto& r : rows) PrintRow(r);
  std::printf("\n== store CPU per request of the recount, idle store (ms, median / max)\n");
  std::printf("%-10s", "files");
  for (auto n : kStepNames) std::printf(" %-17s", n);
  std::printf(" sum of medians\n");
  for (const auto& r : rows) {
    if (!r.underLoad) PrintCPURow(r);
  }
  return 0;
}
