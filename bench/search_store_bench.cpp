// The search-store client's hot path: filling a bulk batch for a chunk of
// 1,000 files, decoding the store's answer to it, writing a status query, and
// one whole flush over loopback.
//
// Documents are generated from a fixed seed. To measure other documents, set
// ANALYTICS_BENCH_DOCS to a file of compact JSON documents, one per line.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "search_store/http_client.h"
#include "search_store/query/query.h"
#include "search_store/search_store.h"

namespace {

using namespace search_store;

// Sets the number of generated documents and of items in the canned answer. Item rates use
// files.size() instead, since a document file may hold any number of lines.
constexpr int kChunk = 1000;

struct File {
  std::string id;
  std::string doc;
};

// Builds the set on the first call and returns the same vector afterwards, so references and views
// into it stay valid while benchmarks run. Callers fetch it before their timed loop, which keeps
// generation out of the measurement.
std::vector<File> Files() {
  static const std::vector<File> files = [] {
    std::vector<File> out;
    if (const char* path = std::getenv("ANALYTICS_BENCH_DOCS")) {
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        // Blank lines use up no number, because the id comes from out.size(): lines "a", "", "b"
        // give vol_1_0 and vol_1_1.
        if (line.empty()) continue;
        out.push_back({"vol_1_" + std::to_string(out.size()), line});
      }
      // A file that can't be opened or holds no documents falls through to the generated set
      // without a message.
      if (!out.empty()) return out;
    }
    // Every draw advances this one engine, so adding or moving a field changes all the documents
    // generated after it.
    std::mt19937_64 rng(20240611);
    auto word = [&](int n) {
      std::string w;
      for (int i = 0; i < n; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
      return w;
    };
    for (int i = 0; i < kChunk; ++i) {
      const std::string path = "/export/" + word(8) + "/" + word(12) + "/" + word(10) + ".dat";
      // The pieces are joined without JSON escaping, which works because word() yields only the
      // letters a to z. A generated value with a quote or backslash would break the document.
      std::string doc = R"({"volId":"vol_3f2a9c","scanId":"run-20240611-01","path":")" + path +
                        R"(","name":")" + word(10) + R"(.dat","ext":"dat","size":)" +
                        std::to_string(rng() % 100000000) + R"(,"owner":")" + word(6) +
                        R"(","group":")" + word(6) +
                        R"(","mode":{"perm":"rw-r--r--","type":"file"},)" +
                        R"("atime":"2024-06-11T10:00:00Z","mtime":"2024-06-10T09:30:00Z",)" +
                        R"("ctime":"2024-06-10T09:30:00Z","tags":[")" + word(5) + R"(",")" +
                        word(7) + R"("],"checksum":")" + word(40) + R"("})";
      out.push_back({"vol_3f2a9c" + path, std::move(doc)});
    }
    return out;
  }();
  return files;
}

// One request record per file, as a naive caller writes it.
void BM_BulkAddNewRecords(benchmark::State& state) {
  const auto& files = Files();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The batch is built inside the loop, so its construction, growth and destruction are part of
    // the measured time.
    OSBulkRequest batch;
    for (const auto& f : files) batch.Add(OSIndexRequest("insights_file_info", f.id, f.doc));
    std::string body = batch.Body();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}
BENCHMARK(BM_BulkAddNewRecords);

// Adds every file through one request record reused for all, its document
// viewed from the caller's buffer.
void AddReusingOneRecord(OSBulkRequest& batch, const std::vector<File>& files) {
  // Index is set once, while ID and DocView are overwritten for each file. Add must therefore be
  // done with the record when it returns. DocView points into the caller's files, which have to
  // outlive its use.
  OSIndexRequest req;
  req.Index = "insights_file_info";
  for (const auto& f : files) {
    req.ID = f.id;
    req.DocView = f.doc;
    batch.Add(req);
  }
}

void BM_BulkAddReusedRecord(benchmark::State& state) {
  const auto& files = Files();
  for (auto _ : state) {
    OSBulkRequest batch;
    AddReusingOneRecord(batch, files);
    std::string body = batch.Body();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}
BENCHMARK(BM_BulkAddReusedRecord);

// Builds the answer with both outcomes in it: i % 100 == 7 picks items 7, 107, up to 907, so 10
// are 409 conflicts and 990 are created. The conflicts are why the top-level "errors" is true.
std::string BulkAnswer() {
  std::string out = R"({"took":31,"errors":true,"items":[)";
  for (int i = 0; i < kChunk; ++i) {
    if (i > 0) out.push_back(',');
    if (i % 100 == 7) {
      out +=
          R"({"create":{"_index":"insights_file_info","_id":"vol_3f2a9c/export/f)" +
          std::to_string(i) +
          R"J(","status":409,"error":{"type":"version_conflict_engine_exception","reason":"[x]: version conflict, document already exists (current version [1])","index":"insights_file_info","shard":"0","index_uuid":"aZ"}}})J";
    } else {
      out +=
          R"({"create":{"_index":"insights_file_info","_id":"vol_3f2a9c/export/f)" +
          std::to_string(i) +
          R"(","_version":1,"result":"created","_shards":{"total":2,"successful":1,"failed":0},"_seq_no":)" +
          std::to_string(i) + R"(,"_primary_term":1,"status":201}})";
    }
  }
  out += "]}";
  return out;
}

void BM_DecodeBulkAnswer(benchmark::State& state) {
  const std::string answer = BulkAnswer();
  for (auto _ : state) {
    OSBulkResponse r;
    // A non-null result means failure. The ten conflicts must come back as items and not as a
    // decode error, or the run is reported as failed.
    if (DecodeBulkResponse(answer, r)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r.Items.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_DecodeBulkAnswer);

void BM_StatusQueryToBytes(benchmark::State& state) {
  using namespace search_store::query;
  for (auto _ : state) {
    // Mixes string and 64-bit integer terms with a two-value status filter and a script. The query
    // is only turned into text here, never sent.
    std::string body = ToBytes(Query(
        Bool(Filter(Term("volId", std::string("vol_3f2a9c")), Term("scanId", std::int64_t{42}),
                    Terms("status", std::string("running"), std::string("queued")))),
        Script(Lang(script::Painless), Src("ctx._source.status = params.status"),
               Params(R"({"status":"aborted"})"))));
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_StatusQueryToBytes);

// A whole flush (fill, POST over a kept-alive loopback connection, decode) to
// a local peer that answers with a canned 1,000-item answer.
void BM_FlushOverLoopback(benchmark::State& state) {
  logging::ClogInit(logging::LogSettings{nullptr, "error"});
  const std::string answer = BulkAnswer();
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  // Every POST gets the same answer whatever it carried. The handler holds answer by reference, so
  // the string must outlive the server thread.
  server.Post("/_bulk", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  // The library closes a connection after a limited number of requests. The high limit keeps
  // reconnects out of the timings.
  server.set_keep_alive_max_count(1000000);
  // Binding comes before the thread starts so that the port is known when the client is
  // configured.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { server.listen_after_bind(); });

  OpenSearch os;
  os.SetConfig(OSConfig{"127.0.0.1:" + std::to_string(port), false});
  const auto& files = Files();
  for (auto _ : state) {
    OSBulkRequest batch;
    batch.ResponseProcessor = [](const OSBulkResponse&) -> errors::Err { return nullptr; };
    AddReusingOneRecord(batch, files);
    if (auto err = batch.FlushToES(os)) state.SkipWithError(err->Error().c_str());
  }
  // stop() has to come before join(), since listen_after_bind() returns only once the server is
  // stopped. The join in turn must finish before the locals used by the thread are destroyed.
  server.stop();
  serve.join();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}
// Wall time is used because much of a flush is spent waiting on the peer's threads, which this
// thread's CPU time would miss.
BENCHMARK(BM_FlushOverLoopback)->UseRealTime();

// What the client itself adds to every request (host selection, URL,
// outcome): a transport that answers at once, over three live hosts, from
// one and from several threads at a time.
class InstantHosts final : public detail::Transport {
 public:
  std::string_view Scheme() const override { return "http"; }
  detail::HttpResult Exchange(std::string_view, const std::string&, std::string_view, const char*,
                              std::chrono::milliseconds, std::stop_token) override {
    detail::HttpResult r;
    r.outcome = detail::HttpResult::Outcome::kAnswered;
    r.status = 200;
    r.body = "{}";
    return r;
  }
};

void BM_ExecWithoutNetwork(benchmark::State& state) {
  // Shared by all threads of a run. Thread 0 fills it before the loop, and the library holds every
  // thread at the loop's start and end, so the others must not touch it outside the loop.
  static OpenSearch* os = nullptr;
  if (state.thread_index() == 0) {
    logging::ClogInit(logging::LogSettings{nullptr, "error"});
    Deps d = Deps::Default();
    d.transport = std::make_shared<InstantHosts>();
    os = new OpenSearch(std::move(d));
    os->SetConfig(OSConfig{"h1:9200,h2:9200,h3:9200", false});
    os->SetStoreSettings(StoreSettings{static_cast<HostPolicy>(state.range(0)), {}});
    os->ProbeHosts();
  }
  OSSearchRequest req;
  req.Index = "insights_file_info";
  req.Query = R"({"query":{"match_all":{}}})";
  for (auto _ : state) {
    auto res = os->Exec(req);
    benchmark::DoNotOptimize(res);
  }
  if (state.thread_index() == 0) {
    delete os;
    // The library may call this function several times while choosing an iteration count, and each
    // call builds a fresh client.
    os = nullptr;
  }
}
// Two policies at one and two threads make four runs.
BENCHMARK(BM_ExecWithoutNetwork)
    ->ArgName("roundrobin")
    ->Arg(static_cast<int>(HostPolicy::kFirst))
    ->Arg(static_cast<int>(HostPolicy::kRoundRobin))
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
