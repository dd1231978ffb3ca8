// The client against the real OpenSearch node of the local stack (plain HTTP)
// and its mutual-TLS front. Every test works on indices of its own, named
// uniquely per run, and deletes them afterwards.
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "logging/logging.h"
#include "pipeline/handlers.h"
#include "pipeline/indices.h"
#include "pipeline/records.h"
#include "search_store/http_client.h"
#include "search_store/query/query.h"
#include "search_store/search_store.h"
#include "stack_env.h"
#include "test_pki.h"
#include "tls/tls.h"

namespace {

using namespace search_store;
using testsupport::Stack;

// A request the service never sends (reads, refreshes, deletes), for checking
// what the store holds.
struct TestRequest final : OSRequest {
  // Raw path parts, unescaped. They stay separate until SetURIPath hands them one by one to
  // AppendPathSegment, so a document id that itself contains a slash still counts as one segment.
  std::string method;
  std::vector<std::string> segments;
  std::string query;
  std::string body;
  // Takes the body before the query, although the query is declared first; the members are
  // initialised in declaration order. The requests built in this file pass only a method and
  // segments, so both stay empty.
  TestRequest(std::string m, std::vector<std::string> segs, std::string b = {}, std::string q = {})
      : method(std::move(m)), segments(std::move(segs)), query(std::move(q)), body(std::move(b)) {}
  std::string Body() override { return body; }
  std::string_view Method() const override { return method; }
  void SetURIPath(URI& uri) const override {
    // The path is emptied before appending, so sending one request object twice, as the mapping
    // check does with its GET, cannot pile up segments.
    uri.Path.clear();
    for (const auto& s : segments) AppendPathSegment(uri.Path, s);
    uri.RawQuery = query;
  }
};

// A file that cannot be opened gives "" and no error, so a wrong certificate path shows up later,
// when the client uses the material. Binary mode keeps the bytes as they are on disk.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// OpenSearch refuses index names with upper-case letters, so generated names pass through here.
// The cast to unsigned char matters because std::tolower is undefined for negative values.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Fetches one stored document's _source as compact JSON ("" when missing).
std::string SourceOf(OpenSearch& os, const std::string& index, const std::string& id) {
  // A get by id is real-time in OpenSearch, so tests may call this straight after a write, without
  // Refresh. A transport failure, a refusal and a missing document all end as "".
  TestRequest get("GET", {index, "_doc", id});
  auto res = os.Exec(get);
  if (res.err) return "";
  // The parser owns the memory that doc and src point into, so it has to live until minify has
  // made its own string.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // get() returns an error code, where zero means success; a true condition is therefore the
  // failure branch.
  if (parser.parse(res.body).get(doc)) return "";
  simdjson::dom::element src;
  if (doc["_source"].get(src)) return "";
  // Minifying strips whitespace but keeps the key order, so literals compared with this result
  // must list their keys in the stored order.
  return simdjson::minify(src);
}

// Makes earlier writes visible to searches and to update-by-query, which read only refreshed data.
// The ASSERT leaves just this helper: a failed refresh marks the test as failed, but the caller
// carries on.
void Refresh(OpenSearch& os, const std::string& index) {
  TestRequest r("POST", {index, "_refresh"});
  ASSERT_EQ(os.Exec(r).err, nullptr);
}

// Fixture around one plain-HTTP client, which serves both as the object under test and as the
// independent reader that checks what other clients wrote. Index names taken from NewIndex are
// recorded in created, and TearDown deletes them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ClogInit(logging::LogSettings{nullptr, "info"});
    // Decides what an absent store means: with AGG_SOURCE_DIR in the environment the test fails,
    // without it the test is skipped.
    const bool underCTest = std::getenv("AGG_SOURCE_DIR") != nullptr;
    plain = std::make_unique<OpenSearch>();
    plain->SetConfig(OSConfig{Stack("OS_PLAIN_URI"), false});
    // The empty check comes first so that an unset address is not probed. Skipping or failing here
    // keeps the test body from running; TearDown still runs, with an empty created list.
    if (Stack("OS_PLAIN_URI").empty() || plain->ProbeHosts() != nullptr) {
      if (!underCTest) GTEST_SKIP() << "the local stack is not up (scripts/stack up)";
      FAIL() << "the search store of the local stack does not answer";
    }
  }
  void TearDown() override {
    // Runs after failed tests too. The answers are ignored because a name may have been handed out
    // without its index ever being created, and deleting that one is refused.
    for (const auto& index : created) {
      TestRequest del("DELETE", {index});
      plain->Exec(del);
    }
  }
  // Records the name before anything is created under it, so an index that a write creates
  // implicitly is cleaned up as well. The caller gets a copy, which stays valid when created
  // grows.
  std::string NewIndex() {
    created.push_back(Lower(testsupport::UniqueName("analytics-it")));
    return created.back();
  }
  std::unique_ptr<OpenSearch> plain;
  std::vector<std::string> created;
};

TEST_F(StoreTest, AHostThatIsDownIsPassedOverForTheNextOne) {
  OpenSearch os;
  // The first entry is a loopback port where no server is expected. The blank after the comma is
  // deliberate input: Host() must come back equal to the second address without it.
  os.SetConfig(OSConfig{"127.0.0.1:1, " + Stack("OS_PLAIN_URI"), false});
  ASSERT_EQ(os.ProbeHosts(), nullptr);
  EXPECT_EQ(os.Host(), Stack("OS_PLAIN_URI"));
}

// A loopback host in front of the real store: it passes every exchange on,
// until it is told to stop answering (it keeps the connection and says
// nothing) or is stopped (its port is closed).
class Front {
 public:
  explicit Front(const std::string& store) {
    // Splits at the last colon, so "localhost:9200" becomes host "localhost" and port 9200.
    const auto colon = store.rfind(':');
    upstreamHost_ = store.substr(0, colon);
    upstreamPort_ = std::stoi(store.substr(colon + 1));
    // The handler runs on the server's worker threads while the test thread calls Silence or Stop,
    // which is why silent_ is read under mu_. The inner scope releases the lock before forwarding,
    // so a slow store does not block either call.
    auto pass = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lk(mu_);
        // Bounded, so that a test that fails cannot hang here.
        cv_.wait_for(lk, std::chrono::seconds(60), [this] { return !silent_; });
      }
      // A client per exchange means that handlers running in parallel share no upstream
      // connection.
      httplib::Client up(upstreamHost_, upstreamPort_);
      const std::string type = req.get_header_value("Content-Type");
      // req.target is the request target as received, query included and still percent-encoded, so
      // escaped ids reach the store unchanged. Any method not named here is forwarded as DELETE,
      // the only other one registered below.
      httplib::Result r = req.method == "HEAD"   ? up.Head(req.target)
                          : req.method == "GET"  ? up.Get(req.target)
                          : req.method == "PUT"  ? up.Put(req.target, req.body, type)
                          : req.method == "POST" ? up.Post(req.target, req.body, type)
                                                 : up.Delete(req.target);
      // An unreachable store is reported as 502, which the client can tell apart from a front that
      // says nothing.
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      res.set_content(r->body, r->get_header_value("Content-Type"));
    };
    // httplib routes HEAD requests to the GET handlers, so the client's probes are covered without
    // a registration of their own.
    server_.Get(".*", pass);
    server_.Post(".*", pass);
    server_.Put(".*", pass);
    server_.Delete(".*", pass);
    // Binding happens before the thread starts, so the port is known and Addr() is usable as soon
    // as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence the thread. The wait that
    // follows makes sure a Stop right after construction meets a running server.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Front() { Stop(); }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Affects exchanges that reach the handler from now on. Connections are still accepted, so the
  // client sees a host that is reachable but mute.
  void Silence() {
    std::lock_guard lk(mu_);
    silent_ = true;
  }
  // The order matters: handlers held by Silence are released first, because the server finishes
  // its running handlers before the listening thread ends. Otherwise the join could last as long
  // as the bounded wait in the handler.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      silent_ = false;
    }
    cv_.notify_all();
    server_.stop();
    // The joinable check lets the destructor call Stop again after a test has already done so.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string upstreamHost_;
  int upstreamPort_ = 0;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; a change to false has to be followed by a notify on cv_ to wake the held
  // handlers at once.
  bool silent_ = false;
};

// The first host of the list serves, then goes away: the request that finds
// it gone fails, and the next one is written to the store through the second
// host at once, not after the first host's last success has aged.
TEST_F(StoreTest, AHostThatGoesAwayIsLeftForTheNextAtOnce) {
  struct Case {
    const char* name;
    // Receives the client as well as the front, because the silent case also has to shorten the
    // client's answer wait.
    std::function<void(Front&, OpenSearch&)> loseIt;
  };
  const Case cases[] = {
      {"its port closes", [](Front& f, OpenSearch&) { f.Stop(); }},
      {"it keeps the connection and never answers",
       [](Front& f, OpenSearch& os) {
         // A short answer wait for the request that meets the silence only:
         // the store itself may be slow on a busy machine.
         os.SetStoreSettings(StoreSettings{HostPolicy::kFirst, std::chrono::seconds(1)});
         f.Silence();
       }},
  };
  for (const auto& c : cases) {
    const std::string index = NewIndex();
    // Each case gets a new front, since a stopped one is not started again. It is declared before
    // the client and so outlives it: the client is gone before the front shuts its server down.
    Front front(Stack("OS_PLAIN_URI"));
    OpenSearch os;
    os.SetConfig(OSConfig{front.Addr() + "," + Stack("OS_PLAIN_URI"), false});
    OSUpsertRequest before(index, "before", R"({"n":1})");
    ASSERT_EQ(os.Send(before), nullptr) << c.name;
    // Proves that the first write really went through the front; without this, losing the front
    // would show nothing.
    ASSERT_EQ(os.Host(), front.Addr()) << c.name;

    c.loseIt(front, os);
    OSUpsertRequest lost(index, "lost", R"({"n":2})");
    // Whether "lost" ends up in the store is left unchecked. In the silent case the held request
    // is forwarded once the front is stopped at the end of the round, so the document may still
    // appear.
    EXPECT_NE(os.Send(lost), nullptr) << c.name;
    // Goes back to the default settings, so the one-second limit does not apply to the write that
    // must succeed.
    os.SetStoreSettings(StoreSettings{});
    OSUpsertRequest after(index, "after", R"({"n":3})");
    // A single Send with no probe in between: the failure just seen must itself have moved the
    // client to the second host.
    ASSERT_EQ(os.Send(after), nullptr) << c.name;
    EXPECT_EQ(os.Host(), Stack("OS_PLAIN_URI")) << c.name;
    EXPECT_EQ(os.ProbeHosts(), nullptr) << c.name << ": the store is still up";
    EXPECT_EQ(os.LiveHosts(), std::vector<std::string>{Stack("OS_PLAIN_URI")}) << c.name;
    // Read through the fixture's own client, so the result does not depend on the host selection
    // being tested.
    EXPECT_EQ(SourceOf(*plain, index, "after"), R"({"n":3})") << c.name;
    EXPECT_EQ(SourceOf(*plain, index, "before"), R"({"n":1})") << c.name;
  }
}

TEST_F(StoreTest, UpsertCreatesThenUpdatesAndKeepsKeysItLacks) {
  const std::string index = NewIndex();
  // The index does not exist yet; the store creates it on this first write, with mappings derived
  // from the document.
  OSUpsertRequest first(index, "doc-1", R"({"a":1,"b":"keep"})");
  ASSERT_EQ(plain->Send(first), nullptr);
  EXPECT_EQ(SourceOf(*plain, index, "doc-1"), R"({"a":1,"b":"keep"})");

  // The last argument lists fields to be returned, which the store delivers under "get" in its
  // answer.
  OSUpsertRequest second(index, "doc-1", R"({"a":2,"c":true})", R"(["a","b"])");
  auto res = plain->Exec(second);
  ASSERT_EQ(res.err, nullptr);
  EXPECT_NE(res.body.find(R"("get":)"), std::string::npos) << "the listed fields come back";
  // Sending the same request again must change nothing. Merging {"a":2,"c":true} into
  // {"a":1,"b":"keep"} replaces a in place, keeps b and appends c.
  ASSERT_EQ(plain->Send(second), nullptr);
  EXPECT_EQ(SourceOf(*plain, index, "doc-1"), R"({"a":2,"b":"keep","c":true})");
}

TEST_F(StoreTest, BulkCreateOfAnExistingIdIsAnItemErrorAndTheFlushSucceeds) {
  const std::string index = NewIndex();
  OSBulkRequest seed;
  seed.ResponseProcessor = [](const OSBulkResponse&) -> errors::Err { return nullptr; };
  seed.Add(OSIndexRequest(index, "1", R"({"v":"original"})"));
  ASSERT_EQ(seed.FlushToES(*plain), nullptr);

  OSBulkResponse seen;
  OSBulkRequest batch;
  // Copies the decoded answer for the checks after the flush. Returning nullptr accepts the batch
  // despite its item error, which is why FlushToES can report success below.
  batch.ResponseProcessor = [&seen](const OSBulkResponse& r) -> errors::Err {
    seen = r;
    return nullptr;
  };
  // Add returns the number of items collected so far, here 1, 2 and 3.
  EXPECT_EQ(batch.Add(OSIndexRequest(index, "1", R"({"v":"again"})")), 1u);
  EXPECT_EQ(batch.Add(OSIndexRequest(index, "2", R"({"v":"new"})")), 2u);
  EXPECT_EQ(batch.Add(OSUpsertRequest(index, "3", R"({"v":"upserted"})")), 3u);
  ASSERT_EQ(batch.FlushToES(*plain), nullptr);

  // The bulk exchange as a whole succeeds over HTTP; this flag says that at least one item inside
  // it was refused.
  EXPECT_TRUE(seen.Errors);
  ASSERT_EQ(seen.Items.size(), 3u);
  // Answers come in the order the items were added. Both optionals are tested before the lines
  // below dereference them.
  ASSERT_TRUE(seen.Items[0].Create && seen.Items[0].Create->Error);
  EXPECT_EQ(seen.Items[0].Create->Error->Type, "version_conflict_engine_exception");
  EXPECT_EQ(seen.Items[0].Create->Internal->Status, 409);
  ASSERT_TRUE(seen.Items[1].Create && seen.Items[1].Create->Internal);
  EXPECT_EQ(seen.Items[1].Create->Internal->Result, "created");
  ASSERT_TRUE(seen.Items[2].Update && seen.Items[2].Update->Internal);
  // An upsert whose id is new creates the document and so reports 201; updating an existing one
  // would report 200.
  EXPECT_EQ(seen.Items[2].Update->Internal->Status, 201);

  EXPECT_EQ(SourceOf(*plain, index, "1"), R"({"v":"original"})");
  EXPECT_EQ(SourceOf(*plain, index, "2"), R"({"v":"new"})");
  EXPECT_EQ(SourceOf(*plain, index, "3"), R"({"v":"upserted"})");
}

TEST_F(StoreTest, UpdateByQueryWithAPainlessScriptChangesOnlyMatchingDocuments) {
  const std::string index = NewIndex();
  // With keyword mappings the term filters compare whole values. The index has to be created
  // explicitly, before the seed, because a first write would otherwise choose the field types.
  ASSERT_EQ(
      plain->CheckAndCreateIndex(
          index,
          R"({"mappings":{"properties":{"state":{"type":"keyword"},"vol":{"type":"keyword"}}}})"),
      nullptr);
  OSBulkRequest seed;
  // Turns any item error into a failed flush, so the test stops at the seed rather than at a
  // confusing result later.
  seed.ResponseProcessor = [](const OSBulkResponse& r) -> errors::Err {
    return r.Errors ? errors::Plain("seed failed") : nullptr;
  };
  seed.Add(OSIndexRequest(index, "a", R"({"vol":"v1","state":"running"})"));
  seed.Add(OSIndexRequest(index, "b", R"({"vol":"v1","state":"queued"})"));
  seed.Add(OSIndexRequest(index, "c", R"({"vol":"v1","state":"done"})"));
  seed.Add(OSIndexRequest(index, "d", R"({"vol":"v2","state":"running"})"));
  ASSERT_EQ(seed.FlushToES(*plain), nullptr);
  // Update-by-query finds its documents by searching, so the seeded ones must be refreshed before
  // they can match.
  Refresh(*plain, index);

  using namespace search_store::query;
  OSUpdateByQueryRequest ubq;
  ubq.Index = index;
  // Both filters must hold: vol is v1, and state is running or queued. That selects a and b; c
  // drops out by its state and d by its volume. The new state travels as a script parameter, apart
  // from the script text.
  ubq.Query =
      ToBytes(Query(Bool(Filter(Term("vol", std::string("v1")),
                                Terms("state", std::string("running"), std::string("queued")))),
                    Script(Lang(script::Painless), Src("ctx._source.state = params.state"),
                           Params(R"({"state":"aborted"})"))));
  ASSERT_FALSE(ubq.Query.empty());
  ASSERT_EQ(plain->Send(ubq), nullptr);

  EXPECT_EQ(SourceOf(*plain, index, "a"), R"({"vol":"v1","state":"aborted"})");
  EXPECT_EQ(SourceOf(*plain, index, "b"), R"({"vol":"v1","state":"aborted"})");
  EXPECT_EQ(SourceOf(*plain, index, "c"), R"({"vol":"v1","state":"done"})");
  EXPECT_EQ(SourceOf(*plain, index, "d"), R"({"vol":"v2","state":"running"})");
}

TEST_F(StoreTest, SearchWithAFilterPathReturnsOnlyThosePaths) {
  const std::string index = NewIndex();
  OSUpsertRequest doc(index, "x", R"({"size":5})");
  ASSERT_EQ(plain->Send(doc), nullptr);
  Refresh(*plain, index);

  OSSearchRequest search;
  search.Index = index;
  // The store keeps only these paths and leaves out varying ones such as took, which is what makes
  // the comparison of the whole body possible.
  search.Filterpath = "hits.total,aggregations";
  // The two "size" keys differ: the outer one asks for zero hits, the inner one names the document
  // field to sum. The single document with size 5 gives a total of 1 and a sum of 5.0.
  search.Query = R"({"size":0,"aggs":{"used":{"sum":{"field":"size"}}}})";
  auto res = plain->Exec(search);
  ASSERT_EQ(res.err, nullptr);
  EXPECT_EQ(
      res.body,
      R"({"hits":{"total":{"value":1,"relation":"eq"}},"aggregations":{"used":{"value":5.0}}})");

  // The next request carries no query of its own: all keys come back.
  OSSearchRequest plainSearch;
  plainSearch.Index = index;
  plainSearch.Query = R"({"size":0})";
  res = plain->Exec(plainSearch);
  ASSERT_EQ(res.err, nullptr);
  EXPECT_NE(res.body.find(R"("took")"), std::string::npos);
}

TEST_F(StoreTest, IdsWithSlashesAndQuotesAreStoredAndReadBackIntact) {
  const std::string index = NewIndex();
  // This id travels in the URL, where slash, blank, quote, question mark, hash and percent each
  // need encoding. viaBulk travels inside the JSON action line instead, where the quotes and its
  // one backslash need escaping.
  const std::string viaURL = "dir/sub dir/\"quoted\"?#%.txt";
  const std::string viaBulk = "/vol/\"x\"/../y\\z";
  OSUpsertRequest single(index, viaURL, R"({"k":1})");
  ASSERT_EQ(plain->Send(single), nullptr);
  OSBulkRequest batch;
  batch.ResponseProcessor = [](const OSBulkResponse& r) -> errors::Err {
    return r.Errors ? errors::Plain("item failed") : nullptr;
  };
  batch.Add(OSIndexRequest(index, viaBulk, R"({"k":2})"));
  ASSERT_EQ(batch.FlushToES(*plain), nullptr);
  Refresh(*plain, index);

  EXPECT_EQ(SourceOf(*plain, index, viaURL), R"({"k":1})");
  EXPECT_EQ(SourceOf(*plain, index, viaBulk), R"({"k":2})");

  OSSearchRequest search;
  search.Index = index;
  search.Filterpath = "hits.hits._id";
  // Sorting by k fixes the order of the hits: viaURL was stored with 1 and viaBulk with 2.
  search.Query = R"({"sort":[{"k":"asc"}]})";
  auto res = plain->Exec(search);
  ASSERT_EQ(res.err, nullptr);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_FALSE(parser.parse(res.body).get(doc));
  std::vector<std::string> ids;
  for (auto hit : doc["hits"]["hits"].get_array()) ids.emplace_back(std::string_view(hit["_id"]));
  EXPECT_EQ(ids, (std::vector<std::string>{viaURL, viaBulk}));
}

TEST_F(StoreTest, CheckAndCreateIndexCreatesThenFindsTheIndex) {
  const std::string index = NewIndex();
  const std::string mapping =
      R"({"settings":{"number_of_shards":1},"mappings":{"properties":{"name":{"type":"keyword"},"size":{"type":"long"}}}})";
  ASSERT_EQ(plain->CheckAndCreateIndex(index, mapping), nullptr);
  TestRequest get("GET", {index, "_mapping"});
  auto res = plain->Exec(get);
  ASSERT_EQ(res.err, nullptr);
  EXPECT_EQ(
      res.body,
      R"({")" + index +
          R"(":{"mappings":{"properties":{"name":{"type":"keyword"},"size":{"type":"long"}}}}})");

  // A second check finds it and leaves it alone, even with another mapping.
  ASSERT_EQ(
      plain->CheckAndCreateIndex(index, R"({"mappings":{"properties":{"x":{"type":"text"}}}})"),
      nullptr);
  // The same GET as before must give the same body, which shows that field x of the second mapping
  // was not added.
  EXPECT_EQ(plain->Exec(get).body, res.body);

  // A missing index answers the existence check with 404 and an empty body.
  OSIndexExistsRequest missing;
  // This name is not recorded for cleanup, since nothing is created under it.
  missing.Index = index + "-missing";
  auto check = plain->Exec(missing);
  // errors::As gives a null pointer when the error is of another type, so the assertion has to
  // precede the dereference.
  ASSERT_NE(errors::As<UnsuccessfulStatusCodeError>(check.err), nullptr);
  EXPECT_EQ(errors::As<UnsuccessfulStatusCodeError>(check.err)->Code(), 404);
  EXPECT_EQ(check.body, "");
}

TEST_F(StoreTest, ARefusedRequestComesBackWithTheStoresAnswer) {
  const std::string index = NewIndex();
  OSSearchRequest bad;
  bad.Index = index;
  bad.Query = R"({"query":{"no_such_query":{}}})";
  // The index has to exist first, or the store would answer 404 for the missing index instead of
  // 400 for the malformed query.
  TestRequest create("PUT", {index});
  ASSERT_EQ(plain->Exec(create).err, nullptr);
  auto res = plain->Exec(bad);
  ASSERT_NE(errors::As<UnsuccessfulStatusCodeError>(res.err), nullptr);
  EXPECT_EQ(errors::As<UnsuccessfulStatusCodeError>(res.err)->Code(), 400);
  EXPECT_NE(res.body.find("parsing_exception"), std::string::npos);
}

// ---- what the store's refusals mean ------------------------------------------------

// Each top-level key of a JSON object with its value, compact.
std::map<std::string, std::string> Fields(const std::string& json) {
  // Comparing maps instead of text makes the key order irrelevant. Text that is not a JSON object,
  // including the "" that SourceOf gives for a missing document, yields an empty map, which never
  // equals a stored record.
  std::map<std::string, std::string> out;
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(json).get(obj)) return out;
  for (auto field : obj) out[std::string(field.key)] = simdjson::minify(field.value);
  return out;
}

// The kinds the client gives the store's real answers: what it says about a
// closed index, an index that exists, a document that exists, a mapping
// error.
TEST_F(StoreTest, RefusalsCarryTheKindOfTheStoresAnswer) {
  const std::string index = NewIndex();
  const std::string mapping = R"({"mappings":{"properties":{"size":{"type":"long"}}}})";
  ASSERT_EQ(plain->CheckAndCreateIndex(index, mapping), nullptr);

  OSIndexCreateRequest again;
  again.Index = index;
  again.Mapping = mapping;
  // Sent directly as a create request, because CheckAndCreateIndex accepts an existing index and
  // would hide this refusal.
  auto exists = plain->Exec(again);
  ASSERT_NE(errors::As<UnsuccessfulStatusCodeError>(exists.err), nullptr) << exists.body;
  EXPECT_EQ(errors::As<UnsuccessfulStatusCodeError>(exists.err)->Type(),
            "resource_already_exists_exception");
  EXPECT_EQ(errors::KindOf(exists.err), errors::Kind::kExists);

  OSUpsertRequest badDoc(index, "d1", R"({"size":"not a number"})");
  auto mapped = plain->Exec(badDoc);
  // Sending the same document again would meet the same mapping, so this refusal must not count as
  // one that passes with time.
  EXPECT_EQ(errors::KindOf(mapped.err), errors::Kind::kPermanent) << mapped.body;

  OSBulkRequest bulk;
  // Exec is used instead of FlushToES, so the raw answer comes back and no ResponseProcessor is
  // needed.
  bulk.Add(OSIndexRequest(index, "d2", R"({"size":1})"));
  ASSERT_EQ(plain->Exec(bulk).err, nullptr);
  OSBulkRequest twice;
  twice.Add(OSIndexRequest(index, "d2", R"({"size":1})"));
  auto dup = plain->Exec(twice);
  // The duplicate id is no error of the request: it sits inside a successful answer, so the test
  // decodes the body and classifies the item itself.
  ASSERT_EQ(dup.err, nullptr);
  OSBulkResponse dupAnswer;
  ASSERT_EQ(DecodeBulkResponse(dup.body, dupAnswer), nullptr);
  ASSERT_EQ(dupAnswer.Items.size(), 1u);
  ASSERT_TRUE(dupAnswer.Items[0].Create && dupAnswer.Items[0].Create->Error);
  // The last argument tells Classify that the item was a create, as the loop further down also
  // does with its create flag.
  EXPECT_EQ(Classify(static_cast<int>(dupAnswer.Items[0].Create->Internal->Status),
                     dupAnswer.Items[0].Create->Error->Type, true),
            errors::Kind::kExists);

  // A closed index comes back when an operator reopens it: transient, for a
  // single request and for a bulk, however the store words it.
  TestRequest close("POST", {index, "_close"});
  ASSERT_EQ(plain->Exec(close).err, nullptr);
  OSUpsertRequest upsert(index, "d3", R"({"size":3})");
  auto closed = plain->Exec(upsert);
  ASSERT_NE(errors::As<UnsuccessfulStatusCodeError>(closed.err), nullptr) << closed.body;
  EXPECT_EQ(errors::As<UnsuccessfulStatusCodeError>(closed.err)->Type(), "index_closed_exception");
  EXPECT_EQ(errors::KindOf(closed.err), errors::Kind::kTransient);
  OSBulkRequest toClosed;
  toClosed.Add(OSIndexRequest(index, "d4", R"({"size":4})"));
  toClosed.Add(OSUpsertRequest(index, "d5", R"({"size":5})"));
  auto bulkClosed = plain->Exec(toClosed);
  // Two forms of answer are accepted: the store may refuse the whole bulk, or accept it and refuse
  // the items one by one. Both have to lead to kTransient.
  if (bulkClosed.err) {
    EXPECT_EQ(errors::KindOf(bulkClosed.err), errors::Kind::kTransient) << bulkClosed.body;
  } else {
    OSBulkResponse answer;
    ASSERT_EQ(DecodeBulkResponse(bulkClosed.body, answer), nullptr);
    ASSERT_EQ(answer.Items.size(), 2u);
    for (const auto& item : answer.Items) {
      // The first item was added as a create and the second as an upsert, so the loop takes both
      // branches and each item carries just the matching member.
      const bool create = item.Create.has_value();
      // The cast gives both branches a common base type, so r refers to the item itself and not to
      // a copy.
      const MaybeInternalResponse& r =
          create ? static_cast<const MaybeInternalResponse&>(*item.Create) : *item.Update;
      ASSERT_TRUE(r.Error && r.Internal) << bulkClosed.body;
      EXPECT_EQ(Classify(static_cast<int>(r.Internal->Status), r.Error->Type, create),
                errors::Kind::kTransient)
          << bulkClosed.body;
    }
  }
}

// Instances that start together all find the index missing and create it at
// once: each of them must come out with the index, none with a failure.
TEST_F(StoreTest, InstancesCreatingAnIndexTogetherAllSucceed) {
  constexpr int kInstances = 4;
  // A single round may happen to run without a collision, so the race is repeated, each time on an
  // index that does not exist yet.
  for (int round = 0; round < 3; ++round) {
    const std::string index = NewIndex();
    std::vector<std::unique_ptr<OpenSearch>> clients;
    for (int i = 0; i < kInstances; ++i) {
      clients.push_back(std::make_unique<OpenSearch>());
      clients.back()->SetConfig(OSConfig{Stack("OS_PLAIN_URI"), false});
      // Probing beforehand leaves only the index creation to the threads. An ASSERT may leave the
      // test here, since no thread has been started.
      ASSERT_EQ(clients.back()->ProbeHosts(), nullptr);
    }
    // A starting gate: every thread counts itself in and spins until the count reaches kInstances,
    // so that the calls begin as close together as possible.
    std::atomic<int> ready{0};
    // One slot per thread, sized in advance, so the threads write without a lock; the slots are
    // read only after the joins.
    std::vector<errors::Err> results(kInstances);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kInstances) std::this_thread::yield();
        results[i] = clients[i]->CheckAndCreateIndex(index, R"({"mappings":{}})");
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kInstances; ++i) {
      EXPECT_EQ(results[i], nullptr)
          << index << " instance " << i << ": " << errors::Text(results[i]);
    }
  }
}

// The status document of a run that reached a final state is never moved
// back to "running" or "queued" by a late status; otherwise a status
// replaces every key, as the plain upsert of the same record would.
TEST_F(StoreTest, AFinalStatusIsNeverMovedBack) {
  // A fixed index name that the handlers write to, not one from NewIndex, so TearDown leaves it
  // alone. The test keeps apart from other data by its unique volume name and deletes its own two
  // documents at the end.
  const std::string index(pipeline::StatusSummaryIndex);
  ASSERT_EQ(plain->CheckAndCreateIndex(index, pipeline::StatusSummaryMapping()), nullptr);
  pipeline::EventHandlers handlers(*plain, nullptr);
  const std::string vol = Lower(testsupport::UniqueName("fence"));
  // Document ids consist of the prefixed volume and the scanner run number; RunID takes no part,
  // so run 8 below gets a document of its own.
  const std::string id = "vol_" + vol + "_7";

  // The end time follows from the start, 100 giving 110, so records with different starts also
  // differ in their end times.
  auto record = [&](const char* status, std::int64_t start, std::uint32_t run = 7) {
    pipeline::ScannerStatus s;
    s.AgentName = "agent-1";
    s.VolumeID = vol;
    s.VolumeName = "home";
    s.RunID = 3;
    s.ScannerRunID = run;
    s.StartTime = start;
    s.EndTime = start + 10;
    s.Status = status;
    s.Description = std::string("run ") + status;
    return s;
  };
  // The document as the plain upsert wrote it: the record with its volume prefixed.
  auto stored = [&](pipeline::ScannerStatus s) {
    s.VolumeID = "vol_" + s.VolumeID;
    std::string doc;
    pipeline::AppendJSON(doc, s);
    return Fields(doc);
  };
  auto send = [&](const pipeline::ScannerStatus& s) {
    pipeline::Event ev;
    ev.kind = "status";
    pipeline::AppendJSON(ev.data, s);
    ev.data.reserve(ev.data.size() + 64);
    return handlers.Handle(ev).verdict;
  };

  struct Step {
    const char* status;
    std::int64_t start;
    const char* want;  // the status stored afterwards
    std::int64_t wantStart;
  };
  // The status decides, not the start time: "queued" with 90 replaces "running" with 100, while
  // "running" with 130 is dropped because "failed" is already stored.
  const Step steps[] = {
      {"running", 100, "running", 100},      // created
      {"queued", 90, "queued", 90},          // not final: replaced
      {"completed", 110, "completed", 110},  // final
      {"running", 100, "completed", 110},    // late: dropped
      {"queued", 90, "completed", 110},      // late: dropped
      {"failed", 120, "failed", 120},        // final to final: replaced
      {"running", 130, "failed", 120},
  };
  for (const auto& step : steps) {
    // A late status that is dropped still counts as handled, so the verdict is kDone in every
    // step.
    ASSERT_EQ(send(record(step.status, step.start)), pipeline::Attempt::Verdict::kDone)
        << step.status;
    // Compares the complete record. A dropped status must therefore leave the times and the
    // description untouched, and an accepted one must replace them too.
    EXPECT_EQ(Fields(SourceOf(*plain, index, id)), stored(record(step.want, step.wantStart)))
        << "after " << step.status << " " << step.start;
  }

  // A status update applies to the run's running and queued documents only.
  ASSERT_EQ(send(record("running", 200, 8)), pipeline::Attempt::Verdict::kDone);
  // The same update goes to run 7, which is already failed, and to run 8, which is still running;
  // only the second may change.
  for (std::uint32_t run : {7u, 8u}) {
    pipeline::Event ev;
    ev.kind = "statusUpdate";
    ev.data = R"({"agentName":"agent-1","scannerrunid":)" + std::to_string(run) +
              R"(,"endTime":999,"status":"completed","description":"done"})";
    ASSERT_EQ(handlers.Handle(ev).verdict, pipeline::Attempt::Verdict::kDone) << run;
  }
  EXPECT_EQ(Fields(SourceOf(*plain, index, id)), stored(record("failed", 120)));
  // The update carries no start time, so the expected record keeps 200 and takes over just the end
  // time, status and description.
  auto updated = record("running", 200, 8);
  updated.EndTime = 999;
  updated.Status = "completed";
  updated.Description = "done";
  EXPECT_EQ(Fields(SourceOf(*plain, index, "vol_" + vol + "_8")), stored(updated));

  for (const auto& doc : {id, "vol_" + vol + "_8"}) {
    TestRequest del("DELETE", {index, "_doc", doc});
    plain->Exec(del);
  }
}

// ---- the mutual-TLS front ------------------------------------------------------

class TLSTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a failed assertion in the base SetUp only returns from that function, so its
    // outcome has to be checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(Stack("OS_URI").empty());
  }
  void TearDown() override {
    // The override applies to the whole process, so it is cleared even after a failed test, before
    // it can influence the next one.
    tls::SetConfigPathOverrideForTest("");
    StoreTest::TearDown();
  }

  // A secure client whose working directory holds the given files.
  errors::Err ProbeWith(const std::string& uris, const std::string& caFile,
                        const std::string& certFile, const std::string& keyFile) {
    // Declared before the client, so the directory with the certificate files outlives it, from
    // loading the material to the probe.
    testsupport::ScopedWorkDir dir;
    dir.WriteCerts(ReadFile(caFile), ReadFile(certFile), ReadFile(keyFile));
    OpenSearch os;
    os.SetConfig(OSConfig{uris, true});
    // An error while setting up the client is returned as it is; the texts expected by the tests
    // with the "Head" prefix come from the probe that follows.
    if (auto err = os.initClient()) return err;
    return os.ProbeHosts();
  }
};

TEST_F(TLSTest, TheRightPairReachesTheStore) {
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(Stack("STACK_CERTS_DIR"));
  ::setenv("OS_URI", Stack("OS_URI").c_str(), 1);
  ::setenv("OS_SECURE_MODE", "yes", 1);
  Deps deps = Deps::Default();
  // Every parameter lookup fails here, so Init has to manage with the two environment variables
  // set above.
  deps.readParam = [](std::string_view) -> std::expected<std::string, errors::Err> {
    return std::unexpected(errors::Plain("no configuration store in this test"));
  };
  // Returns at once, so no pause requested by the client delays the test.
  deps.sleep = [](std::chrono::nanoseconds) { return true; };
  OpenSearch os(deps);
  errors::Err err = os.Init();
  // The working directory and the environment belong to the whole process. They are restored
  // before the first assertion, because a failing ASSERT would leave the test without doing it.
  std::filesystem::current_path(cwd);
  ::unsetenv("OS_URI");
  ::unsetenv("OS_SECURE_MODE");
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  ASSERT_EQ(os.ProbeHosts(), nullptr);

  const std::string index = NewIndex();
  OSUpsertRequest up(index, "id/1", R"({"over":"tls"})");
  ASSERT_EQ(os.Send(up), nullptr);
  // Written over TLS and read over plain HTTP: this proves that the document reached the store
  // behind the front.
  EXPECT_EQ(SourceOf(*plain, index, "id/1"), R"({"over":"tls"})");
}

TEST_F(TLSTest, RefusedHandshakesGiveTheVerdictWithItsCause) {
  const std::string front = Stack("OS_URI");
  const std::string verdict =
      "ErrOSInitFailed: Opensearch validate request failed., Head \"https://" + front + "\": ";
  testsupport::ScopedWorkDir policyDir;
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string policy;  // TLS policy file content ("" = none)
    std::string cause;   // part of the cause's text
  };
  const Case cases[] = {
      {"CA that did not sign the server", Stack("STACK_OTHER_CA"), Stack("STACK_CLIENT_CERT"),
       Stack("STACK_CLIENT_KEY"), "", "unable to get local issuer certificate"},
      // The front closes the connection without an HTTP answer.
      {"client certificate of another CA", Stack("STACK_CA"), Stack("STACK_OTHER_CA_CLIENT_CERT"),
       Stack("STACK_OTHER_CA_CLIENT_KEY"), "", "Empty reply from server"},
      {"expired client certificate", Stack("STACK_CA"), Stack("STACK_EXPIRED_CLIENT_CERT"),
       Stack("STACK_EXPIRED_CLIENT_KEY"), "", "Empty reply from server"},
      // The default minimum (TLS 1.2) above the maximum: no version left.
      {"policy capped at TLS 1.1", Stack("STACK_CA"), Stack("STACK_CLIENT_CERT"),
       Stack("STACK_CLIENT_KEY"), "max_version=TLS11\n", "CURL_SSLVERSION_MAX incompatible"},
      {"policy of TLS 1.0 to 1.1", Stack("STACK_CA"), Stack("STACK_CLIENT_CERT"),
       Stack("STACK_CLIENT_KEY"), "min_version=TLS10\nmax_version=TLS11\n", "protocol version"},
  };
  for (const auto& c : cases) {
    // The override is set or cleared in every round, so a policy from one case does not carry over
    // to the next.
    if (!c.policy.empty()) {
      policyDir.Write("vorn-tls.config", c.policy);
      tls::SetConfigPathOverrideForTest(policyDir.path());
    } else {
      tls::SetConfigPathOverrideForTest("");
    }
    errors::Err err = ProbeWith(front, c.ca, c.cert, c.key);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_TRUE(err->Error().starts_with(verdict)) << c.name << ": " << err->Error();
    // The search starts after the verdict, so the cause must be found in the part that follows the
    // common prefix.
    EXPECT_NE(err->Error().find(c.cause, verdict.size()), std::string::npos)
        << c.name << ": " << err->Error();
  }
  // The last case leaves its policy in force, so it is cleared first. The successful probe then
  // shows that the refusals came from the material and policies, not from a front that is down.
  tls::SetConfigPathOverrideForTest("");
  EXPECT_EQ(
      ProbeWith(front, Stack("STACK_CA"), Stack("STACK_CLIENT_CERT"), Stack("STACK_CLIENT_KEY")),
      nullptr)
      << "the same front with the right material answers";
}

TEST_F(TLSTest, AFrontThatRequiresAClientCertificateRefusesNone) {
  detail::TLSMaterial tls;
  tls.caPEM = ReadFile(Stack("STACK_CA"));
  // The local variable tls does not get in the way here: a name before :: is looked up among
  // namespaces and types only. The client certificate and key stay unset, which is the point of
  // the test.
  tls.minVersion = tls::VersionTLS12;
  tls.maxVersion = tls::VersionTLS13;
  detail::HttpClient client(std::move(tls));
  auto res = client.Do("HEAD", "https://" + Stack("OS_URI"), {}, nullptr);
  EXPECT_EQ(res.outcome, detail::HttpResult::Outcome::kNoAnswer) << res.status;
  ASSERT_NE(res.err, nullptr);
  EXPECT_NE(res.err->Error().find("Empty reply from server"), std::string::npos)
      << res.err->Error();
}

// The front presents a certificate of the right CA for another host name.
TEST_F(TLSTest, AServerCertificateForAnotherHostIsRefused) {
  httplib::SSLServer wrongHost(Stack("STACK_WRONGHOST_SERVER_CERT").c_str(),
                               Stack("STACK_WRONGHOST_SERVER_KEY").c_str(),
                               Stack("STACK_CA").c_str());
  ASSERT_TRUE(wrongHost.is_valid());
  wrongHost.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  const int port = wrongHost.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { wrongHost.listen_after_bind(); });
  const std::string addr = "localhost:" + std::to_string(port);
  errors::Err err =
      ProbeWith(addr, Stack("STACK_CA"), Stack("STACK_CLIENT_CERT"), Stack("STACK_CLIENT_KEY"));
  // The server is stopped and its thread joined before any assertion: leaving the test with a
  // joinable std::thread would terminate the process.
  wrongHost.stop();
  serve.join();
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Error().starts_with(
      "ErrOSInitFailed: Opensearch validate request failed., Head \"https://" + addr + "\": "))
      << err->Error();
  EXPECT_NE(err->Error().find("no alternative certificate subject name matches target host name"),
            std::string::npos)
      << err->Error();
}

}  // namespace
