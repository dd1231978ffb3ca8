// The client against a fake HTTP peer: URLs, headers, status handling, host
// selection with an injected clock, configuration rules, bulk flushes and the
// index check. What the real store does with the requests is proved in
// tests/integration/search_store.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>

#include "fake_store.h"
#include "log_capture.h"
#include "search_store/http_client.h"
#include "search_store/search_store.h"
#include "test_pki.h"

namespace {

using namespace search_store;
using namespace std::chrono_literals;
using search_store_test::DeadAddr;
using search_store_test::FakeStore;
using testsupport::LogCapture;

class ClientTest : public ::testing::Test {
 protected:
  Deps TestDeps() {
    Deps d;
    d.readParam = [this](std::string_view name) -> std::expected<std::string, errors::Err> {
      ++reads[std::string(name)];
      auto it = params.find(std::string(name));
      if (it == params.end()) return std::unexpected(errors::Plain("node does not exist"));
      return it->second;
    };
    d.sleep = [this](std::chrono::nanoseconds ns) {
      sleeps.push_back(ns);
      return true;
    };
    d.now = [this] { return std::chrono::steady_clock::time_point{} + 1h + nowSec.load() * 1s; };
    return d;
  }

  std::unique_ptr<OpenSearch> Client(const std::string& uris) {
    auto os = std::make_unique<OpenSearch>(TestDeps());
    os->SetConfig(OSConfig{uris, false});
    return os;
  }

  LogCapture logs;
  std::atomic<std::int64_t> nowSec{0};
  std::map<std::string, std::string> params;
  std::map<std::string, int> reads;
  std::vector<std::chrono::nanoseconds> sleeps;
};

OSSearchRequest Search(std::string index, std::string filter = {}) {
  OSSearchRequest r;
  r.Index = std::move(index);
  r.Filterpath = std::move(filter);
  r.Query = R"({"query":{"match_all":{}}})";
  return r;
}

// ---- request execution -----------------------------------------------------

TEST_F(ClientTest, ContentTypeIsNdjsonExactlyForTheBulkPath) {
  FakeStore store;
  auto os = Client(store.Addr());
  struct Case {
    const char* name;
    std::function<ExecResult()> run;
    std::string target;
    std::string contentType;
  };
  OSBulkRequest batch;
  batch.Add(OSIndexRequest("i", "1", "{}"));
  auto search = Search("x_bulk");
  auto searchBulkIndex = Search("_bulk");
  OSIndexCreateRequest createBulk;
  createBulk.Index = "_bulk";
  OSIndexCreateRequest createBulkSuffix;
  createBulkSuffix.Index = "_bulkx";
  const Case cases[] = {
      {"bulk batch", [&] { return os->Exec(batch); }, "/_bulk", "application/x-ndjson"},
      {"search on an index ending in _bulk", [&] { return os->Exec(search); }, "/x_bulk/_search",
       "application/json"},
      {"search on an index named _bulk", [&] { return os->Exec(searchBulkIndex); },
       "/_bulk/_search", "application/json"},
      {"index create whose path is exactly _bulk", [&] { return os->Exec(createBulk); }, "/_bulk",
       "application/x-ndjson"},
      {"path starting with _bulk", [&] { return os->Exec(createBulkSuffix); }, "/_bulkx",
       "application/json"},
  };
  for (const auto& c : cases) {
    store.Clear();
    auto res = c.run();
    ASSERT_EQ(res.err, nullptr) << c.name << ": " << errors::Text(res.err);
    auto seen = store.Seen();
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().target, c.target) << c.name;
    EXPECT_EQ(seen.back().contentType, c.contentType) << c.name;
    EXPECT_FALSE(seen.back().hasExpect) << c.name;
  }
}

// A request that keeps its body (a chunk's lines, held for retries) is sent
// from that memory: Body(), which would copy it, is never asked.
TEST_F(ClientTest, AKeptBodyIsSentWithoutAskingForACopy) {
  class KeptLines final : public search_store::OSRequest {
   public:
    std::string lines = "{\"create\":{\"_id\":\"1\"}}\n{}\n";
    int copies = 0;
    std::string Body() override {
      ++copies;
      return lines;
    }
    const std::string* KeptBody() const override { return &lines; }
    std::string_view Method() const override { return "POST"; }
    void SetURIPath(search_store::URI& uri) const override { uri.Path = "_bulk"; }
  };
  FakeStore store;
  auto os = Client(store.Addr());
  KeptLines req;
  for (int attempt = 0; attempt < 2; ++attempt) {
    store.Clear();
    ASSERT_EQ(os->Exec(req).err, nullptr);
    auto seen = store.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().body, req.lines) << "attempt " << attempt;
  }
  EXPECT_EQ(req.copies, 0);
}

TEST_F(ClientTest, QueryOfOneRequestNeverCarriesOverToTheNext) {
  FakeStore store;
  auto os = Client(store.Addr());
  auto search = Search("i", "hits.total,aggregations");
  OSUpsertRequest upsert("i", "d", R"({"a":1})");
  ASSERT_EQ(os->Exec(search).err, nullptr);
  ASSERT_EQ(os->Exec(upsert).err, nullptr);
  auto seen = store.Seen();
  ASSERT_EQ(seen.size(), 3u);  // probe, search, upsert
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_FALSE(seen[0].hasContentType) << "the probe carries no header of the client's own";
  EXPECT_EQ(seen[1].target, "/i/_search?filter_path=hits.total%2Caggregations");
  EXPECT_EQ(seen[1].body, search.Query);
  EXPECT_EQ(seen[2].target, "/i/_update/d");
  EXPECT_EQ(seen[2].body, R"({"doc" : {"a":1},"doc_as_upsert" : true})");
}

TEST_F(ClientTest, StatusClassesAndWhatExecAndSendReturn) {
  FakeStore store;
  auto os = Client(store.Addr());
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  struct Case {
    const char* name;
    int status;
    std::string body;
    int wantStatusErr;      // 0: no status error
    std::string sendError;  // expected Send error text ("" = none); "*" = any
    std::string logLevel;   // level of the "%s, response: %s" line, "" = none
  };
  const Case cases[] = {
      {"200 document", 200, R"({"_index":"i","result":"updated","_shards":{"failed":0}})", 0, "",
       ""},
      {"201 counts as success", 201, R"({"result":"created"})", 0, "", ""},
      {"404 is logged at debug", 404, "", 404,
       "Request to open search failed with status: Not Found and code: 404 ", "debug"},
      {"409 is logged at error", 409, R"({"error":"conflict"})", 409,
       "Request to open search failed with status: Conflict and code: 409 ", "error"},
      {"empty 2xx body: Exec succeeds, Send cannot decode", 200, "", 0, "*", ""},
      {"error member without shards reports 0 shards", 200,
       R"({"error":{"root_cause":[{"type":"a","reason":"b"}],"type":"c","reason":"d"}})", 0,
       "ES Send Failed on 0 shard(s)\nES Send Failed  : {RootCause:[{Type:a Reason:b}] Type:c "
       "Reason:d} ",
       ""},
      {"error member with shards", 200,
       R"({"_shards":{"total":2,"successful":0,"failed":2},"error":{"type":"c","reason":"d"}})", 0,
       "ES Send Failed on 2 shard(s)\nES Send Failed  : {RootCause:[] Type:c Reason:d} ", ""},
      {"update by query answer without error", 200, R"({"took":1,"updated":0,"failures":[{}]})", 0,
       "", ""},
  };
  for (const auto& c : cases) {
    store.RespondWith(c.status, c.body);
    OSUpsertRequest req("i", "d", "{}");
    auto res = os->Exec(req);
    EXPECT_EQ(res.body, c.body) << c.name;
    const auto* se = errors::As<UnsuccessfulStatusCodeError>(res.err);
    if (c.wantStatusErr == 0) {
      EXPECT_EQ(res.err, nullptr) << c.name;
    } else {
      ASSERT_NE(se, nullptr) << c.name;
      EXPECT_EQ(se->Code(), c.wantStatusErr) << c.name;
    }
    errors::Err sent = os->Send(req);
    if (c.sendError.empty()) {
      EXPECT_EQ(sent, nullptr) << c.name << ": " << errors::Text(sent);
    } else if (c.sendError == "*") {
      EXPECT_NE(sent, nullptr) << c.name;
    } else {
      ASSERT_NE(sent, nullptr) << c.name;
      EXPECT_EQ(sent->Error(), c.sendError) << c.name;
    }
    if (!c.logLevel.empty()) {
      EXPECT_TRUE(logs.Has(c.logLevel, c.sendError + ", response: " + c.body)) << c.name;
    }
  }
}

TEST_F(ClientTest, A2xxAnswerKeepsTheHostFresh) {
  FakeStore store;
  auto os = Client(store.Addr());
  auto req = Search("i");
  ASSERT_EQ(os->Exec(req).err, nullptr);  // probes at t=0
  ASSERT_EQ(store.Count("HEAD"), 1);
  nowSec = 50;
  store.RespondWith(201, "{}");
  ASSERT_EQ(os->Exec(req).err, nullptr);  // fresh; renews at t=50
  nowSec = 100;                           // 100 s after the probe, 50 s after the answer
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  EXPECT_EQ(store.Count("HEAD"), 1) << "a 2xx answer must renew the last success";
  nowSec = 110;  // 60 s after the last success
  store.Respond(nullptr);
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  EXPECT_EQ(store.Count("HEAD"), 2);
}

TEST_F(ClientTest, ANon2xxAnswerDoesNotRenew) {
  FakeStore store;
  auto os = Client(store.Addr());
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  nowSec = 50;
  store.RespondWith(500, "{}");
  auto req = Search("i");
  ASSERT_NE(os->Exec(req).err, nullptr);
  nowSec = 61;
  store.Respond(nullptr);
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  EXPECT_EQ(store.Count("HEAD"), 2);
}

TEST_F(ClientTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  FakeStore store;
  auto os = Client(store.Addr());
  auto req = Search("i");
  ASSERT_EQ(os->Exec(req).err, nullptr);
  std::thread([&] { ASSERT_EQ(os->Exec(req).err, nullptr); }).join();
  auto seen = store.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].remotePort, seen[0].remotePort);
  EXPECT_EQ(seen[2].remotePort, seen[1].remotePort) << "a later thread reuses the connection";
}

// Regression: no lock of the client may be held while an exchange is on the
// wire. The peer holds every request until all of them have arrived.
TEST_F(ClientTest, RequestsOfSeveralThreadsRunInParallel) {
  FakeStore store;
  auto os = Client(store.Addr());
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  constexpr int kParallel = 4;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  store.Respond([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    // The wait only guards against a hang; the outcome is judged by status.
    const bool all = cv.wait_for(lk, 30s, [&] { return arrived >= kParallel; });
    res.status = all ? 200 : 500;
    res.set_content("{}", "application/json");
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kParallel; ++i) {
    threads.emplace_back([&] {
      auto req = Search("i");
      if (!os->Exec(req).err) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kParallel);
}

TEST_F(ClientTest, ExchangeFailuresAreReturnedWithoutBody) {
  FakeStore store;
  auto os = Client(store.Addr());
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  store.Stop();  // gone although it answered a moment ago
  auto req = Search("i");
  auto res = os->Exec(req);
  ASSERT_NE(res.err, nullptr);
  EXPECT_EQ(errors::As<UnsuccessfulStatusCodeError>(res.err), nullptr);
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(logs.HasPrefix("error", "Request to open search failed...  Post \"http://" +
                                          store.Addr() + "/i/_search\": "));
  EXPECT_NE(os->ProbeHosts(), nullptr) << "a host that gave no answer is down at once";
}

// ---- host selection ----------------------------------------------------------

TEST_F(ClientTest, FirstHostThatAnswers200WinsAndIsTakenBackLater) {
  FakeStore first, second;
  std::atomic<int> firstStatus{503};
  first.Respond(
      [&](const httplib::Request&, httplib::Response& res) { res.status = firstStatus.load(); });
  auto os = Client(first.Addr() + "," + second.Addr());
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  EXPECT_EQ(os->Host(), second.Addr());

  firstStatus = 200;
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  EXPECT_EQ(os->Host(), second.Addr()) << "the first is probed again only after a pause";
  EXPECT_EQ(first.Count("HEAD"), 1);

  nowSec = 1;
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  EXPECT_EQ(os->Host(), first.Addr());
  auto req = Search("i");
  ASSERT_EQ(os->Exec(req).err, nullptr);
  EXPECT_EQ(first.Count("POST"), 1);
  EXPECT_EQ(second.Count("POST"), 0);
}

// Regression: a host that answered a moment ago and then went away kept
// every request for up to a minute while the next host stood by.
TEST_F(ClientTest, AHostThatStopsAnsweringIsLeftForTheNextAtOnce) {
  FakeStore first, second;
  auto os = Client(first.Addr() + "," + second.Addr());
  auto req = Search("i");
  ASSERT_EQ(os->Exec(req).err, nullptr);
  ASSERT_EQ(first.Count("POST"), 1);
  first.Stop();
  EXPECT_NE(os->Exec(req).err, nullptr) << "the request that finds the host gone fails";
  EXPECT_EQ(os->Exec(req).err, nullptr) << "the next one goes to the second host";
  EXPECT_EQ(second.Count("POST"), 1);
  EXPECT_EQ(os->Host(), second.Addr());
  EXPECT_EQ(os->ProbeHosts(), nullptr) << "one host's loss leaves the store up";
}

TEST_F(ClientTest, VerdictCarriesTheCauseOnlyWhenTheLastHostGaveNoAnswer) {
  FakeStore notFound;
  notFound.RespondWith(404, "");
  struct Case {
    const char* name;
    std::string uris;
    std::string wantPrefix;
  };
  const std::string base = "ErrOSInitFailed: Opensearch validate request failed.";
  const Case cases[] = {
      {"last refused", notFound.Addr() + "," + DeadAddr(),
       base + ", Head \"http://" + DeadAddr() + "\": "},
      {"last answered 404", DeadAddr() + "," + notFound.Addr(), base},
      {"only an empty entry", "", base + ", parse \"http://\": "},
      {"entry with a scheme", "http://" + notFound.Addr(), base + ", "},
      {"entry with a path", notFound.Addr() + "/x",
       base + ", parse \"http://" + notFound.Addr() + "/x\": invalid host"},
  };
  for (const auto& c : cases) {
    auto os = Client(c.uris);
    errors::Err err = os->ProbeHosts();
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_TRUE(err->Error().starts_with(c.wantPrefix)) << c.name << ": " << err->Error();
    if (c.wantPrefix == base) {
      EXPECT_EQ(err->Error(), base) << c.name;
    }
    const auto* classified = dynamic_cast<const errors::IError*>(err.get());
    ASSERT_NE(classified, nullptr) << c.name;
    EXPECT_EQ(classified->Code(), errors::ErrOSInitFailed) << c.name;
    EXPECT_EQ(os->Host(), "") << c.name;
  }
}

TEST_F(ClientTest, EntriesAreTrimmedOfSpacesAndEmptyEntriesAreSkipped) {
  FakeStore store;
  auto os = Client(" ," + DeadAddr() + ",,  " + store.Addr() + "  ");
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  EXPECT_EQ(os->Host(), store.Addr());
}

TEST_F(ClientTest, ADownStoreIsProbedAfterItsPauseAndRecovers) {
  FakeStore store;
  store.RespondWith(503, "");
  auto os = Client(store.Addr());
  EXPECT_NE(os->ProbeHosts(), nullptr);
  EXPECT_NE(os->ProbeHosts(), nullptr) << "within the pause: the verdict from memory";
  EXPECT_EQ(store.Count("HEAD"), 1);
  nowSec = 1;
  EXPECT_NE(os->ProbeHosts(), nullptr);
  EXPECT_EQ(store.Count("HEAD"), 2);
  store.Respond(nullptr);
  nowSec = 3;
  EXPECT_EQ(os->ProbeHosts(), nullptr);
  EXPECT_EQ(store.Count("HEAD"), 3);
}

// A request already under way when a probe pass fails is answered 2xx: its
// host answers, so it is live again and the verdict is cleared without
// another probe.
TEST_F(ClientTest, ARequestAnsweredAfterAFailedProbeTakesTheHostBack) {
  FakeStore store;
  std::mutex mu;
  std::condition_variable cv;
  bool posted = false, release = false;
  std::atomic<int> headStatus{200};
  store.Respond([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") {
      res.status = headStatus.load();
      return;
    }
    std::unique_lock lk(mu);
    posted = true;
    cv.notify_all();
    cv.wait_for(lk, 30s, [&] { return release; });
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  auto os = Client(store.Addr());
  ASSERT_EQ(os->ProbeHosts(), nullptr);  // t=0

  std::thread inFlight([&] {
    auto req = Search("i");
    EXPECT_EQ(os->Exec(req).err, nullptr);
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return posted; }));
  }
  nowSec = 61;
  headStatus = 503;
  errors::Err verdict = os->ProbeHosts();
  ASSERT_NE(verdict, nullptr);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  inFlight.join();  // its 2xx answer renews the last success at t=61

  EXPECT_EQ(os->LastVerdict(), nullptr);
  EXPECT_EQ(os->ProbeHosts(), nullptr);
  EXPECT_EQ(store.Count("HEAD"), 2) << "live again without a probe";
}

TEST_F(ClientTest, StoreDownLeavesTheBatchWholeForTheNextFlush) {
  FakeStore store;
  store.RespondWith(503, "");
  auto os = Client(store.Addr());
  OSBulkRequest batch;
  batch.ResponseProcessor = [](const OSBulkResponse&) -> errors::Err { return nullptr; };
  batch.Add(OSUpsertRequest("i", "1", "{}"));
  batch.Add(OSUpsertRequest("i", "2", "{}"));
  errors::Err err = batch.FlushToES(*os);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Error().starts_with("ErrOSInitFailed: Opensearch validate request failed."));
  EXPECT_EQ(batch.Pending(), 2u);
  EXPECT_TRUE(logs.HasPrefix("error", "Unable to get opensearch host URI: ErrOSInitFailed"));

  store.Respond([](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    if (req.method == "POST")
      res.set_content(R"({"errors":false,"items":[{},{}]})", "application/json");
  });
  nowSec = 1;  // the down host's next probe
  ASSERT_EQ(batch.FlushToES(*os), nullptr);
  EXPECT_EQ(batch.Pending(), 0u);
  auto seen = store.Seen();
  ASSERT_EQ(seen.back().method, "POST");
  EXPECT_EQ(
      seen.back().body,
      "{\"update\":{\"_index\":\"i\",\"_id\":\"1\"}}\n{\"doc\" : {},\"doc_as_upsert\" : true}\n"
      "{\"update\":{\"_index\":\"i\",\"_id\":\"2\"}}\n{\"doc\" : {},\"doc_as_upsert\" : true}\n");
}

// ---- bulk flushes -------------------------------------------------------------

TEST_F(ClientTest, FlushOutcomes) {
  FakeStore store;
  auto os = Client(store.Addr());
  auto acceptAll = [](const OSBulkResponse&) -> errors::Err { return nullptr; };
  struct Case {
    const char* name;
    int status;
    std::string answer;
    std::function<errors::Err(const OSBulkResponse&)> processor;
    std::string wantErr;  // "" none; "*" any
    std::string wantLog;  // a line expected (prefix)
  };
  const Case cases[] = {
      {"item failure accepted", 200,
       R"({"errors":true,"items":[{"create":{"status":409,"error":{"type":"t","reason":"r"}}},{"create":{"status":201}}]})",
       acceptAll, "", "***Reporting-Aggregator***: Bulk Upserted 2 items succsfully"},
      {"processor error with empty text counts as success", 200, R"({"errors":false,"items":[]})",
       [](const OSBulkResponse&) { return errors::Plain(""); }, "",
       "***Reporting-Aggregator***: Bulk Upserted 0 items succsfully"},
      {"processor refuses", 200, R"({"errors":true,"items":[{}]})",
       [](const OSBulkResponse& r) -> errors::Err {
         return r.Errors ? errors::Plain("item failed") : nullptr;
       },
       "item failed", "***Reporting-Aggregator***: Error processing bulk response : item failed "},
      {"status 400", 400, R"({"error":"bad"})", acceptAll,
       "Request to open search failed with status: Bad Request and code: 400 ",
       "***Reporting-Aggregator***: Error reading response from open search : Request to open "
       "search failed with status: Bad Request and code: 400  "},
      {"answer is not a bulk answer", 200, "<html>", acceptAll, "*",
       "***Reporting-Aggregator***: Error unmarshalling response from open search : "},
      {"request-level error member", 200,
       R"({"error":{"root_cause":[{"type":"x","reason":"y"}],"type":"x","reason":"y"},"status":200})",
       acceptAll,
       "***Reporting-Aggregator***: ES Send Failed  : {RootCause:[{Type:x Reason:y}] Type:x "
       "Reason:y} ",
       "***Reporting-Aggregator***: ES Bulk Send Failed  : {RootCause:[{Type:x Reason:y}] Type:x "
       "Reason:y} "},
  };
  for (const auto& c : cases) {
    store.Respond([&c](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD") return FakeStore::Default(req, res);
      res.status = c.status;
      res.set_content(c.answer, "application/json");
    });
    OSBulkRequest batch;
    batch.ResponseProcessor = c.processor;
    batch.Add(OSIndexRequest("i", "1", "{}"));
    errors::Err err = batch.FlushToES(*os);
    if (c.wantErr.empty()) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << errors::Text(err);
    } else if (c.wantErr == "*") {
      EXPECT_NE(err, nullptr) << c.name;
    } else {
      ASSERT_NE(err, nullptr) << c.name;
      EXPECT_EQ(err->Error(), c.wantErr) << c.name;
    }
    EXPECT_EQ(batch.Pending(), 0u) << c.name << ": the entries left with the request";
    EXPECT_TRUE(logs.HasPrefix(c.wantErr.empty() ? "debug" : "error", c.wantLog)) << c.name;
  }
}

TEST_F(ClientTest, FlushOfAnEmptyBatchSendsAnEmptyBody) {
  FakeStore store;
  store.Respond([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") return FakeStore::Default(req, res);
    res.status = req.body.empty() ? 400 : 200;
    res.set_content(R"({"error":{"type":"parse_exception","reason":"request body is required"}})",
                    "application/json");
  });
  auto os = Client(store.Addr());
  OSBulkRequest batch;
  batch.ResponseProcessor = [](const OSBulkResponse&) -> errors::Err { return nullptr; };
  errors::Err err = batch.FlushToES(*os);
  ASSERT_NE(errors::As<UnsuccessfulStatusCodeError>(err), nullptr);
  auto seen = store.Seen();
  EXPECT_EQ(seen.back().target, "/_bulk");
  EXPECT_EQ(seen.back().body, "");
}

// An update-by-query without a body matches every document of the index and
// runs the script on each: whatever built the body, an empty one is refused
// before anything is sent.
TEST_F(ClientTest, AnEmptyUpdateByQueryIsNeverSent) {
  FakeStore store;
  auto os = Client(store.Addr());
  OSUpdateByQueryRequest req;
  req.Index = "insights_status_summary";
  errors::Err err = os->Send(req);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "refusing to send POST http://" + store.Addr() +
                              "/insights_status_summary/_update_by_query?conflicts=proceed "
                              "without a body");
  EXPECT_EQ(store.Count("POST"), 0);

  req.Query = R"({"query":{"term":{"scannerrunid":7}}})";
  ASSERT_EQ(os->Send(req), nullptr);
  EXPECT_EQ(store.Seen().back().method, "POST");
}

// Answers are buffered whole: one above the limit is refused, whether its
// length is announced or it comes in chunks.
TEST(HttpClientTest, AnswersAboveTheLimitAreRefused) {
  FakeStore store;
  detail::HttpClient client;
  client.SetAnswerLimit(1000);
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool refused;
  };
  const Case cases[] = {
      {"at the limit", 1000, false, false},
      {"one byte above", 1001, false, true},
      {"chunked, at the limit", 1000, true, false},
      {"chunked, above", 5000, true, true},
  };
  for (const auto& c : cases) {
    store.Respond([&c](const httplib::Request&, httplib::Response& res) {
      const std::string body(c.size, 'x');
      if (!c.chunked) return res.set_content(body, "application/json");
      res.set_chunked_content_provider(
          "application/json", [body](std::size_t, httplib::DataSink& sink) {
            for (std::size_t at = 0; at < body.size(); at += 300) {
              sink.write(body.data() + at, std::min<std::size_t>(300, body.size() - at));
            }
            sink.done();
            return true;
          });
    });
    auto res = client.Do("GET", "http://" + store.Addr() + "/x", {}, nullptr);
    if (!c.refused) {
      EXPECT_EQ(res.outcome, detail::HttpResult::Outcome::kAnswered) << c.name;
      EXPECT_EQ(res.body.size(), c.size) << c.name;
      continue;
    }
    EXPECT_EQ(res.outcome, detail::HttpResult::Outcome::kBodyUnreadable) << c.name;
    EXPECT_EQ(res.body, "") << c.name;
    EXPECT_NE(errors::Text(res.err).find("answer larger than 1000 bytes refused"),
              std::string::npos)
        << c.name << ": " << errors::Text(res.err);
  }
}

// ---- failure kinds ---------------------------------------------------------------

// The one rule for the store's refusals: status x error type x action -> kind.
// A single request is judged from the answer Exec reads (its body's error
// type included); bulk items from their item status and type.
TEST_F(ClientTest, FailureKinds) {
  using errors::Kind;
  enum class Action { kSingle, kSingleCreate, kItemCreate, kItemUpdate };
  struct Case {
    int status;
    const char* type;  // "" for none
    Action action;
    Kind want;
  };
  const Case cases[] = {
      // busy, broken or blocked stores come back
      {429, "es_rejected_execution_exception", Action::kSingle, Kind::kTransient},
      {429, "es_rejected_execution_exception", Action::kItemUpdate, Kind::kTransient},
      {503, "", Action::kSingle, Kind::kTransient},
      {500, "", Action::kItemCreate, Kind::kTransient},
      {403, "cluster_block_exception", Action::kSingle, Kind::kTransient},
      {403, "cluster_block_exception", Action::kItemCreate, Kind::kTransient},
      {429, "cluster_block_exception", Action::kItemUpdate, Kind::kTransient},
      {503, "unavailable_shards_exception", Action::kItemUpdate, Kind::kTransient},
      {401, "", Action::kSingle, Kind::kTransient},
      {404, "index_not_found_exception", Action::kSingle, Kind::kTransient},
      {404, "index_not_found_exception", Action::kItemCreate, Kind::kTransient},
      // a closed index answers 400, and is reopened by an operator
      {400, "index_closed_exception", Action::kSingle, Kind::kTransient},
      {400, "index_closed_exception", Action::kItemCreate, Kind::kTransient},
      {400, "index_closed_exception", Action::kItemUpdate, Kind::kTransient},
      // never writable as they are
      {400, "mapper_parsing_exception", Action::kSingle, Kind::kPermanent},
      {400, "mapper_parsing_exception", Action::kItemCreate, Kind::kPermanent},
      {400, "mapper_parsing_exception", Action::kItemUpdate, Kind::kPermanent},
      {400, "illegal_argument_exception", Action::kItemUpdate, Kind::kPermanent},
      {400, "script_exception", Action::kSingle, Kind::kPermanent},
      {400, "", Action::kSingle, Kind::kPermanent},
      {413, "", Action::kSingle, Kind::kPermanent},
      // a creation that finds its target: what it wanted holds
      {409, "version_conflict_engine_exception", Action::kItemCreate, Kind::kExists},
      {400, "resource_already_exists_exception", Action::kSingleCreate, Kind::kExists},
      // without a creation a conflict is a concurrent update that passes
      {409, "version_conflict_engine_exception", Action::kItemUpdate, Kind::kTransient},
      {409, "version_conflict_engine_exception", Action::kSingle, Kind::kTransient},
  };
  FakeStore store;
  auto os = Client(store.Addr());
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.status) + " " + c.type + " action " +
                             std::to_string(static_cast<int>(c.action));
    Kind got{};
    switch (c.action) {
      case Action::kItemCreate: got = Classify(c.status, c.type, true); break;
      case Action::kItemUpdate: got = Classify(c.status, c.type, false); break;
      case Action::kSingle:
      case Action::kSingleCreate: {
        std::string body = std::string(R"({"error":{"root_cause":[],"type":")") + c.type +
                           R"(","reason":"r"},"status":)" + std::to_string(c.status) + "}";
        if (*c.type == '\0') body.clear();
        store.Respond([&](const httplib::Request& req, httplib::Response& res) {
          if (req.method == "HEAD") return FakeStore::Default(req, res);
          res.status = c.status;
          res.set_content(body, "application/json");
        });
        OSUpsertRequest upsert("i", "d", "{}");
        OSIndexCreateRequest create;
        create.Index = "i";
        create.Mapping = "{}";
        OSRequest& req = c.action == Action::kSingle ? static_cast<OSRequest&>(upsert) : create;
        auto res = os->Exec(req);
        const auto* se = errors::As<UnsuccessfulStatusCodeError>(res.err);
        ASSERT_NE(se, nullptr) << name;
        EXPECT_EQ(se->Type(), c.type) << name;
        // The kind survives the service's wrapping.
        got = errors::KindOf(errors::New(errors::ErrOSUpdateFailed, "m", res.err));
        break;
      }
    }
    EXPECT_EQ(errors::KindName(got), errors::KindName(c.want)) << name;
  }
  EXPECT_EQ(Classify(0, "", false), errors::Kind::kTransient) << "no answer at all";
}

// A request whose token is stopped ends where it is: not sent when stopped
// before, ended while the store has not answered yet.
TEST_F(ClientTest, ACancelledRequestEndsWithKindCancelled) {
  FakeStore store;
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  store.Respond([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") return FakeStore::Default(req, res);
    std::unique_lock lk(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  auto os = Client(store.Addr());
  ASSERT_EQ(os->ProbeHosts(), nullptr);

  {  // stopped before: nothing goes out
    std::stop_source stop;
    stop.request_stop();
    OSUpsertRequest req("i", "d", "{}");
    req.cancel = stop.get_token();
    auto res = os->Exec(req);
    EXPECT_EQ(errors::KindOf(res.err), errors::Kind::kCancelled) << errors::Text(res.err);
    EXPECT_EQ(store.Count("POST"), 0);
  }
  {  // stopped while the store holds the answer back
    std::stop_source stop;
    OSUpsertRequest req("i", "d", "{}");
    req.cancel = stop.get_token();
    std::thread canceller([&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return arrived; });
      stop.request_stop();
    });
    auto res = os->Exec(req);
    canceller.join();
    EXPECT_EQ(errors::KindOf(res.err), errors::Kind::kCancelled) << errors::Text(res.err);
    EXPECT_FALSE(errors::Retry(errors::KindOf(res.err)));
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  }
}

// ---- index check --------------------------------------------------------------

TEST_F(ClientTest, CheckAndCreateIndex) {
  struct Case {
    const char* name;
    int headStatus;  // 0: store down
    int putStatus;
    std::vector<std::string> wantMethods;
    std::string wantErr;
    std::string putBody = R"({"acknowledged":true})";
  };
  const Case cases[] = {
      {"existing index: only the check", 200, 0, {"HEAD"}, ""},
      {"missing index is created", 404, 200, {"HEAD", "PUT"}, ""},
      // Two instances starting together: both find it missing, one creates it.
      {"created by another instance meanwhile",
       404,
       400,
       {"HEAD", "PUT"},
       "",
       R"({"error":{"type":"resource_already_exists_exception","reason":"index [idx/x] )"
       R"(already exists"},"status":400})"},
      {"creation refused",
       404,
       400,
       {"HEAD", "PUT"},
       "ErrOSInitFailed: Failed to create mapping for index , Request to open search failed with "
       "status: Bad Request and code: 400 "},
      {"check fails otherwise",
       500,
       0,
       {"HEAD"},
       "ErrOSInitFailed: Failed to check if index exists, Request to open search failed with "
       "status: Internal Server Error and code: 500 "},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.Respond([&c](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD" && req.target == "/") return FakeStore::Default(req, res);
      res.status = req.method == "HEAD" ? c.headStatus : c.putStatus;
      if (req.method == "PUT") res.set_content(c.putBody, "application/json");
    });
    auto os = Client(store.Addr());
    errors::Err err = os->CheckAndCreateIndex("idx", R"({"mappings":{}})");
    EXPECT_EQ(errors::Text(err), c.wantErr.empty() ? "<nil>" : c.wantErr) << c.name;
    std::vector<std::string> methods;
    for (const auto& s : store.Seen()) {
      if (s.target == "/") continue;
      methods.push_back(s.method);
      EXPECT_EQ(s.target, "/idx") << c.name;
      if (s.method == "PUT") {
        EXPECT_EQ(s.body, R"({"mappings":{}})") << c.name;
      }
    }
    EXPECT_EQ(methods, c.wantMethods) << c.name;
  }
  EXPECT_TRUE(logs.Has("debug", "Index idx already exists"));
}

TEST_F(ClientTest, CheckAndCreateIndexWhileTheStoreIsDown) {
  auto os = Client(DeadAddr());
  errors::Err err = os->CheckAndCreateIndex("idx", "{}");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Error().starts_with(
      "ErrOSInitFailed: Failed to check if index exists, ErrOSInitFailed: Opensearch validate "
      "request failed., Head \"http://127.0.0.1:1\": "))
      << err->Error();
  EXPECT_TRUE(logs.HasPrefix("error", "Failed to check if index idx exists: ErrOSInitFailed"));
}

// ---- configuration ---------------------------------------------------------------

class InitTest : public ClientTest {
 protected:
  void SetUp() override {
    const testsupport::Issued ca = testsupport::MakeCA("analytics test CA");
    const testsupport::Issued leaf =
        testsupport::Issue(ca, {.purpose = testsupport::Purpose::kBoth});  // client and server
    pki = {ca.certPem(), leaf.certPem(), leaf.keyPem(), testsupport::MakeCA("other").keyPem(),
           leaf.encryptedKeyPem("secret")};
    dir.WriteCerts(pki.caPEM, pki.certPEM, pki.keyPEM);
    ::unsetenv("OS_URI");
    ::unsetenv("OS_SECURE_MODE");
  }
  void TearDown() override {
    ::unsetenv("OS_URI");
    ::unsetenv("OS_SECURE_MODE");
  }
  struct {
    std::string caPEM, certPEM, keyPEM;
    std::string otherKeyPEM;      // a key of no certificate here
    std::string encryptedKeyPEM;  // keyPEM behind a passphrase
  } pki;
  testsupport::ScopedWorkDir dir;
};

TEST_F(InitTest, WhereHostsAndModeComeFrom) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    const char* envURI;  // null: unset
    const char* envMode;
    std::string wantURIs;
    bool wantSecure;
    std::size_t wantSleeps;
  };
  const Case cases[] = {
      {"store says no",
       {{"osuri", "a:1"}, {"ossecuremode", "no"}},
       nullptr,
       nullptr,
       "a:1",
       false,
       0},
      {"NO in capitals",
       {{"osuri", "a:1"}, {"ossecuremode", "NO"}},
       nullptr,
       nullptr,
       "a:1",
       false,
       0},
      {"No", {{"osuri", "a:1"}, {"ossecuremode", "No"}}, nullptr, nullptr, "a:1", false, 0},
      {"false keeps secure",
       {{"osuri", "a:1"}, {"ossecuremode", "false"}},
       nullptr,
       nullptr,
       "a:1",
       true,
       0},
      {"0 keeps secure",
       {{"osuri", "a:1"}, {"ossecuremode", "0"}},
       nullptr,
       nullptr,
       "a:1",
       true,
       0},
      {"empty mode keeps secure",
       {{"osuri", "a:1"}, {"ossecuremode", ""}},
       nullptr,
       nullptr,
       "a:1",
       true,
       0},
      {"mode missing: three tries then secure", {{"osuri", "a:1"}}, "e:1", "no", "a:1", true, 3},
      {"empty osuri: both from the environment",
       {{"osuri", ""}, {"ossecuremode", "yes"}},
       "e:1",
       "no",
       "e:1",
       false,
       0},
      {"osuri unreadable: environment after three tries", {}, "e:1", "No", "e:1", false, 3},
      {"environment mode unset keeps secure", {}, "e:1", nullptr, "e:1", true, 3},
  };
  for (const auto& c : cases) {
    params = c.params;
    reads.clear();
    sleeps.clear();
    if (c.envURI)
      ::setenv("OS_URI", c.envURI, 1);
    else
      ::unsetenv("OS_URI");
    if (c.envMode)
      ::setenv("OS_SECURE_MODE", c.envMode, 1);
    else
      ::unsetenv("OS_SECURE_MODE");
    OpenSearch os(TestDeps());
    EXPECT_EQ(os.Init(), nullptr) << c.name;
    EXPECT_EQ(os.GetConfig().URIs, c.wantURIs) << c.name;
    EXPECT_EQ(os.GetConfig().IsSecure, c.wantSecure) << c.name;
    EXPECT_EQ(sleeps.size(), c.wantSleeps) << c.name;
    for (auto s : sleeps) EXPECT_EQ(s, 60s) << c.name;
  }
  EXPECT_TRUE(logs.Has("error", "node does not exist, retrying in 1m0s for the 0 time"));
  EXPECT_TRUE(logs.Has("error", "node does not exist, retrying in 1m0s for the 2 time"));
  EXPECT_TRUE(logs.Has("debug", "Successfully configured open search params\n"));
}

TEST_F(InitTest, EmptyOsuriIgnoresTheStoredMode) {
  params = {{"osuri", ""}, {"ossecuremode", "no"}};
  ::setenv("OS_URI", "e:1", 1);
  OpenSearch os(TestDeps());
  ASSERT_EQ(os.Init(), nullptr);
  EXPECT_TRUE(os.GetConfig().IsSecure);
  EXPECT_EQ(reads["ossecuremode"], 0);
}

TEST_F(InitTest, RequireTLSRefusesAPlainModeOrAnHttpHost) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    const char* refusal;  // nullptr: taken
  };
  const Case cases[] = {
      {"secure", {{"osuri", "a:1,b:2"}, {"ossecuremode", "yes"}}, nullptr},
      {"https host", {{"osuri", "https://a:1"}, {"ossecuremode", "yes"}}, nullptr},
      {"plain mode",
       {{"osuri", "a:1"}, {"ossecuremode", "NO"}},
       "ErrOSInitFailed: Plain connection refused (AGGREGATOR_REQUIRE_TLS=yes): for the search "
       "store the secure mode is \"NO\""},
      {"an http host among others",
       {{"osuri", "a:1, HTTP://b:2"}, {"ossecuremode", "yes"}},
       "ErrOSInitFailed: Plain connection refused (AGGREGATOR_REQUIRE_TLS=yes): for the search "
       "store a host is given as http://b:2"},
  };
  for (const auto& c : cases) {
    params = c.params;
    Deps deps = TestDeps();
    deps.requireTLS = true;
    OpenSearch os(deps);
    errors::Err err = os.Init();
    if (c.refusal == nullptr) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << errors::Text(err);
    } else {
      ASSERT_NE(err, nullptr) << c.name;
      EXPECT_EQ(err->Error(), c.refusal) << c.name;
    }
  }
}

TEST_F(InitTest, NoHostsAnywhere) {
  OpenSearch os(TestDeps());
  errors::Err err = os.Init();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "ErrOSInitFailed: Invalid Opensearch details, node does not exist");
  EXPECT_TRUE(logs.Has("error", "Invalid Opensearch details\n"));

  params = {{"osuri", ""}};
  err = os.Init();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "ErrOSInitFailed: Invalid Opensearch details");
}

TEST_F(InitTest, CertificateFileProblems) {
  params = {{"osuri", "a:1"}, {"ossecuremode", "yes"}};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantErr;
    std::string wantLog;
  };
  const Case cases[] = {
      {"missing CA", [&] { dir.Remove("certs/rootCAs/SSCert.pem"); },
       "open certs/rootCAs/SSCert.pem: no such file or directory",
       "Error while reading CA cert file, open certs/rootCAs/SSCert.pem: no such file or "
       "directory\n"},
      {"missing key", [&] { dir.Remove("certs/serverkey.pem"); },
       "open certs/serverkey.pem: no such file or directory",
       "Error while loading certificate and key pair, open certs/serverkey.pem: no such file or "
       "directory\n"},
      {"key of another certificate", [&] { dir.Write("certs/serverkey.pem", pki.otherKeyPEM); },
       "tls: private key does not match public key",
       "Error while loading certificate and key pair, tls: private key does not match public "
       "key\n"},
      {"key protected by a passphrase",
       [&] { dir.Write("certs/serverkey.pem", pki.encryptedKeyPEM); },
       "tls: private key certs/serverkey.pem is protected by a passphrase; the service needs an "
       "unencrypted key",
       "Error while loading certificate and key pair, tls: private key certs/serverkey.pem is "
       "protected by a passphrase; the service needs an unencrypted key\n"},
      {"certificate file without PEM", [&] { dir.Write("certs/servercert.pem", "garbage"); },
       "tls: failed to find any PEM data in certificate input",
       "Error while loading certificate and key pair, tls: failed to find any PEM data in "
       "certificate input\n"},
  };
  for (const auto& c : cases) {
    dir.WriteCerts(pki.caPEM, pki.certPEM, pki.keyPEM);
    c.arrange();
    OpenSearch os(TestDeps());
    errors::Err err = os.Init();
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err->Error(), c.wantErr) << c.name;
    EXPECT_TRUE(logs.Has("error", c.wantLog)) << c.name;
    EXPECT_TRUE(logs.Has("error", "Error while initializing http client\n")) << c.name;
    // Once the files are right, a repeated Init builds the client.
    dir.WriteCerts(pki.caPEM, pki.certPEM, pki.keyPEM);
    EXPECT_EQ(os.Init(), nullptr) << c.name;
  }
}

TEST_F(InitTest, TheClientIsBuiltOnceAndKeepsItsScheme) {
  FakeStore store;
  params = {{"osuri", store.Addr()}, {"ossecuremode", "no"}};
  OpenSearch os(TestDeps());
  ASSERT_EQ(os.Init(), nullptr);
  params["ossecuremode"] = "yes";
  ASSERT_EQ(os.Init(), nullptr);
  EXPECT_TRUE(os.GetConfig().IsSecure);
  EXPECT_EQ(os.ProbeHosts(), nullptr) << "still the plain client built first";
}

TEST(ConfigParamRetry, ReturnsAtOnceOnSuccessAndTriesThreeTimesOtherwise) {
  LogCapture logs;
  int calls = 0;
  std::vector<std::chrono::nanoseconds> sleeps;
  Deps d;
  d.sleep = [&](std::chrono::nanoseconds ns) {
    sleeps.push_back(ns);
    return true;
  };
  d.readParam = [&](std::string_view) -> std::expected<std::string, errors::Err> {
    return ++calls == 2 ? std::expected<std::string, errors::Err>("v")
                        : std::unexpected(errors::Plain("down"));
  };
  ConfigParam p = GetConfigParamWithRetry("osuri", d);
  EXPECT_EQ(p.value, "v");
  EXPECT_EQ(p.err, nullptr);
  EXPECT_EQ(sleeps.size(), 1u);

  calls = 10;
  sleeps.clear();
  p = GetConfigParamWithRetry("osuri", d);
  EXPECT_EQ(p.value, "");
  EXPECT_EQ(errors::Text(p.err), "down");
  EXPECT_EQ(calls, 13);
  EXPECT_EQ(sleeps.size(), 3u) << "the third failure is followed by its pause too";
  EXPECT_TRUE(logs.Has("error", "down, retrying in 1m0s for the 1 time"));
}

// Without a configuration store there is nothing to retry: the environment
// is used at once (this used to take three minutes of retries).
TEST_F(InitTest, NoConfigurationStoreTakesTheEnvironmentAtOnce) {
  ::setenv("OS_URI", "e:1", 1);
  ::setenv("OS_SECURE_MODE", "no", 1);
  Deps d = TestDeps();
  d.storeConfigured = [] { return false; };
  OpenSearch os(d);
  ASSERT_EQ(os.Init(), nullptr);
  EXPECT_EQ(os.GetConfig().URIs, "e:1");
  EXPECT_FALSE(os.GetConfig().IsSecure);
  EXPECT_TRUE(reads.empty());
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(logs.CountContaining("No configuration store (ZK_URI not set)"), 1u);
}

// A stop request during the retries: the pause cut short ends them; the
// environment fallback still applies.
TEST_F(InitTest, APauseCutShortEndsTheRetries) {
  ::setenv("OS_URI", "e:1", 1);
  OpenSearch os(TestDeps());
  std::vector<std::chrono::nanoseconds> cut;
  os.SetPause([&](std::chrono::nanoseconds d) {
    cut.push_back(d);
    return false;
  });
  ASSERT_EQ(os.Init(), nullptr);
  EXPECT_EQ(reads["osuri"], 1);
  EXPECT_EQ(cut, (std::vector<std::chrono::nanoseconds>{60s}));
  EXPECT_TRUE(sleeps.empty()) << "the installed pause replaces the default one";
  EXPECT_EQ(os.GetConfig().URIs, "e:1");
}

}  // namespace
