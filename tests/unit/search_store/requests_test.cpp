#include "search_store/requests.h"

#include <gtest/gtest.h>

#include <thread>

#include "logging/format.h"
#include "search_store/bulk.h"
#include "search_store/jsontext.h"
#include "search_store/types.h"

namespace {

using namespace search_store;

struct Wire {
  std::string method;
  std::string url;  // scheme://host/ + path [+ ?query]
  std::string body;
};

Wire WireOf(OSRequest& req) {
  URI uri{"http", "h:1", "stale/path", "stale=query"};
  req.SetURIPath(uri);
  return Wire{std::string(req.Method()), uri.String(), req.Body()};
}

TEST(RequestKinds, MethodPathQueryAndBody) {
  struct Case {
    const char* name;
    std::unique_ptr<OSRequest> req;
    Wire want;
  };
  auto search = [](std::string index, std::string id, std::string filter, std::string query) {
    auto r = std::make_unique<OSSearchRequest>();
    r->Index = std::move(index);
    r->ID = std::move(id);
    r->Filterpath = std::move(filter);
    r->Query = std::move(query);
    return r;
  };
  auto ubq = std::make_unique<OSUpdateByQueryRequest>();
  ubq->Index = "i";
  ubq->Query = R"({"query":{}})";
  auto exists = std::make_unique<OSIndexExistsRequest>();
  exists->Index = "insights_file_info";
  auto create = std::make_unique<OSIndexCreateRequest>();
  create->Index = "idx";
  create->Mapping = R"({"mappings":{}})";
  auto refresh = [](std::string index) {
    auto r = std::make_unique<OSIndexRefreshRequest>();
    r->Index = std::move(index);
    return r;
  };

  std::vector<Case> cases;
  cases.push_back(
      {"search without id", search("i", "", "", "{}"), {"POST", "http://h:1/i/_search", "{}"}});
  cases.push_back(
      {"search with id", search("i", "x", "", "{}"), {"POST", "http://h:1/i/x/_search", "{}"}});
  cases.push_back({"search filter path is form-encoded",
                   search("i", "", "hits.total,aggregations", "{}"),
                   {"POST", "http://h:1/i/_search?filter_path=hits.total%2Caggregations", "{}"}});
  cases.push_back({"search filter path with space and ampersand",
                   search("i", "", "a b&c", ""),
                   {"POST", "http://h:1/i/_search?filter_path=a+b%26c", ""}});
  cases.push_back({"update by query",
                   std::move(ubq),
                   {"POST", "http://h:1/i/_update_by_query?conflicts=proceed", R"({"query":{}})"}});
  cases.push_back(
      {"index exists", std::move(exists), {"HEAD", "http://h:1/insights_file_info", ""}});
  cases.push_back(
      {"index create", std::move(create), {"PUT", "http://h:1/idx", R"({"mappings":{}})"}});
  cases.push_back({"index refresh", refresh("i"), {"POST", "http://h:1/i/_refresh", ""}});
  // Several indices stay one segment: the commas separate, the names are
  // encoded each.
  cases.push_back(
      {"index refresh of a list", refresh("a,b/c"), {"POST", "http://h:1/a,b%2Fc/_refresh", ""}});
  cases.push_back(
      {"upsert",
       std::make_unique<OSUpsertRequest>("i", "d", R"({"a":1})"),
       {"POST", "http://h:1/i/_update/d", R"({"doc" : {"a":1},"doc_as_upsert" : true})"}});
  cases.push_back(
      {"upsert id with slash stays one segment",
       std::make_unique<OSUpsertRequest>("i", "a/b", "{}"),
       {"POST", "http://h:1/i/_update/a%2Fb", R"({"doc" : {},"doc_as_upsert" : true})"}});
  cases.push_back({"upsert with empty id leaves the segment out",
                   std::make_unique<OSUpsertRequest>("i", "", "{}"),
                   {"POST", "http://h:1/i/_update", R"({"doc" : {},"doc_as_upsert" : true})"}});
  cases.push_back(
      {"upsert with source",
       std::make_unique<OSUpsertRequest>("i", "d", R"({"a":1})", R"(["a","b"])"),
       {"POST", "http://h:1/i/_update/d",
        R"({"doc" : {"a":1},"doc_as_upsert" : true, "_source" : {"includes" : ["a","b"]}})"}});
  cases.push_back({"index request",
                   std::make_unique<OSIndexRequest>("i", "d", R"({"a":1})"),
                   {"POST", "http://h:1/i/d", R"({"a":1})"}});
  cases.push_back({"special characters in index and id",
                   std::make_unique<OSIndexRequest>("a b", "../x?y#z%\"é", "{}"),
                   {"POST", "http://h:1/a%20b/..%2Fx%3Fy%23z%25%22%C3%A9", "{}"}});
  cases.push_back({"unreserved characters kept",
                   std::make_unique<OSIndexRequest>("i", "A-z.0_~", "{}"),
                   {"POST", "http://h:1/i/A-z.0_~", "{}"}});
  for (auto& c : cases) {
    Wire got = WireOf(*c.req);
    EXPECT_EQ(got.method, c.want.method) << c.name;
    EXPECT_EQ(got.url, c.want.url) << c.name;
    EXPECT_EQ(got.body, c.want.body) << c.name;
  }
}

TEST(RequestKinds, BulkLines) {
  struct Case {
    const char* name;
    std::unique_ptr<BulkRequest> req;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"create", std::make_unique<OSIndexRequest>("i", "d", R"({"a":1})"),
                   "{\"create\":{\"_index\":\"i\",\"_id\":\"d\"}}\n{\"a\":1}\n"});
  cases.push_back({"update", std::make_unique<OSUpsertRequest>("i", "d", R"({"a":1})"),
                   "{\"update\":{\"_index\":\"i\",\"_id\":\"d\"}}\n"
                   "{\"doc\" : {\"a\":1},\"doc_as_upsert\" : true}\n"});
  cases.push_back(
      {"update with source", std::make_unique<OSUpsertRequest>("i", "d", "{}", R"(["x"])"),
       "{\"update\":{\"_index\":\"i\",\"_id\":\"d\"}}\n"
       "{\"doc\" : {},\"doc_as_upsert\" : true, \"_source\" : {\"includes\" : [\"x\"]}}\n"});
  cases.push_back({"id with quote, backslash and newline",
                   std::make_unique<OSIndexRequest>("i", "a\"b\\c\nd", "{}"),
                   "{\"create\":{\"_index\":\"i\",\"_id\":\"a\\\"b\\\\c\\nd\"}}\n{}\n"});
  cases.push_back({"id with a slash is plain text",
                   std::make_unique<OSIndexRequest>("i", "/a/b", "{}"),
                   "{\"create\":{\"_index\":\"i\",\"_id\":\"/a/b\"}}\n{}\n"});
  for (auto& c : cases) {
    EXPECT_EQ(c.req->Bulk(), c.want) << c.name;
    std::string appended = "x";
    c.req->AppendBulk(appended);
    EXPECT_EQ(appended, "x" + c.want) << c.name;
  }
}

TEST(RequestKinds, DocViewTakesPrecedenceOverDoc) {
  std::string buffer = R"({"v":2})";
  OSIndexRequest req("i", "d", R"({"v":1})");
  req.DocView = buffer;
  EXPECT_EQ(req.Bulk(), "{\"create\":{\"_index\":\"i\",\"_id\":\"d\"}}\n{\"v\":2}\n");
  OSUpsertRequest up("i", "d", R"({"v":1})");
  up.DocView = buffer;
  EXPECT_EQ(up.Body(), R"({"doc" : {"v":2},"doc_as_upsert" : true})");
}

TEST(JsonText, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"mixed\xff\"\xc3\xa9", "\"mixed\\ufffd\\\"\xc3\xa9\""},
      // Line and paragraph separators end lines in JavaScript.
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"("ls\u2028ps\u2029")"},
      // Longer texts are scanned in blocks: escapes inside and across blocks.
      {"0123456789abcdef\"0123456789abcde\xff" + std::string(20, 'x') + "\n",
       R"("0123456789abcdef\"0123456789abcde\ufffd)" + std::string(20, 'x') + R"(\n")"},
  };
  for (const auto& c : cases) {
    std::string out = "[";  // what is already there stays
    json::AppendString(out, c.in);
    EXPECT_EQ(out, "[" + c.want) << c.in;
  }
}

TEST(JsonText, CompactRawJSON) {
  struct Case {
    std::string in;
    std::string want;  // "" = must fail
  };
  const Case cases[] = {
      {R"( { "a" : [ 1 , 2 ] , "b" : "x y\" z" } )", R"({"a":[1,2],"b":"x y\" z"})"},
      {"\n[\t]\r\n", "[]"},
      {"42", "42"},
      {R"({"a":)", ""},
      {"{} {}", ""},
      {"", ""},
      {"nope", ""},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    errors::Err err = json::AppendCompact(out, c.in);
    if (c.want.empty()) {
      EXPECT_NE(err, nullptr) << c.in;
      EXPECT_EQ(out, "<") << c.in;
    } else {
      EXPECT_EQ(err, nullptr) << c.in;
      EXPECT_EQ(out, "<" + c.want) << c.in;
    }
  }
}

TEST(StatusError, TextNamesReasonAndCode) {
  struct Case {
    int code;
    std::string want;
  };
  const Case cases[] = {
      {404, "Request to open search failed with status: Not Found and code: 404 "},
      {409, "Request to open search failed with status: Conflict and code: 409 "},
      {400, "Request to open search failed with status: Bad Request and code: 400 "},
      {503, "Request to open search failed with status: Service Unavailable and code: 503 "},
      {299, "Request to open search failed with status:  and code: 299 "},
  };
  for (const auto& c : cases) {
    errors::Err err = std::make_shared<const UnsuccessfulStatusCodeError>(c.code);
    EXPECT_EQ(err->Error(), c.want);
    ASSERT_NE(errors::As<UnsuccessfulStatusCodeError>(err), nullptr);
    EXPECT_EQ(errors::As<UnsuccessfulStatusCodeError>(err)->Code(), c.code);
  }
}

TEST(Decoding, BulkAnswerItems) {
  const std::string body = R"({"took":3,"errors":true,"items":[
    {"create":{"_index":"i","_id":"1","_version":1,"result":"created","status":201,
               "_shards":{"total":2,"successful":1,"failed":0},"_seq_no":0}},
    {"create":{"_index":"i","_id":"2","status":409,
               "error":{"type":"version_conflict_engine_exception","reason":"[2]: exists",
                        "root_cause":[{"type":"r1","reason":"why"}]}}},
    {"update":{"_index":"i","_id":"3","result":"updated","status":200,
               "get":{"found":true,"_source":{ "a" : [1, "x"] }}}},
    {"index":{"_index":"i","_id":"4","status":201}},
    {"delete":{"_index":"i","_id":"5","status":200}}
  ]})";
  OSBulkResponse r;
  ASSERT_EQ(DecodeBulkResponse(body, r), nullptr);
  EXPECT_TRUE(r.Errors);
  EXPECT_FALSE(r.Error.has_value());
  ASSERT_EQ(r.Items.size(), 5u);

  ASSERT_TRUE(r.Items[0].Create && r.Items[0].Create->Internal);
  EXPECT_FALSE(r.Items[0].Update.has_value());
  const auto& created = *r.Items[0].Create->Internal;
  EXPECT_EQ(created.Index, "i");
  EXPECT_EQ(created.ID, "1");
  EXPECT_EQ(created.Version, 1);
  EXPECT_EQ(created.Result, "created");
  EXPECT_EQ(created.Status, 201);
  EXPECT_EQ(created.Shards.Total, 2);
  EXPECT_EQ(created.Shards.Successful, 1);
  EXPECT_FALSE(r.Items[0].Create->Error.has_value());

  ASSERT_TRUE(r.Items[1].Create && r.Items[1].Create->Error);
  EXPECT_EQ(r.Items[1].Create->Internal->Status, 409);
  EXPECT_EQ(r.Items[1].Create->Error->Type, "version_conflict_engine_exception");
  ASSERT_EQ(r.Items[1].Create->Error->RootCause.size(), 1u);
  EXPECT_EQ(r.Items[1].Create->Error->RootCause[0].Reason, "why");

  ASSERT_TRUE(r.Items[2].Update && r.Items[2].Update->Get);
  EXPECT_TRUE(r.Items[2].Update->Get->Found);
  EXPECT_EQ(r.Items[2].Update->Get->Source, R"({"a":[1,"x"]})");
  EXPECT_EQ(r.Items[2].Update->Internal->Result, "updated");

  for (int i : {3, 4}) {
    EXPECT_FALSE(r.Items[i].Create.has_value()) << i;
    EXPECT_FALSE(r.Items[i].Update.has_value()) << i;
  }
}

// The item list gets one entry per element met while iterating: it was
// sized from simdjson's size(), which saturates at 0xFFFFFF, and then filled
// by index, so an answer with more items wrote past its end. (An answer that
// large needs gigabytes of decoded items; this pins the counting on small
// ones, and the bulk answer fuzz target checks it on every input.)
TEST(Decoding, OneItemPerElementOfTheLastItemsList) {
  const struct {
    const char* body;
    std::size_t items;
  } cases[] = {
      {R"({"items":[]})", 0},
      {R"({"items":[null,{},{"index":{}},{"create":null}]})", 4},
      {R"({"items":[{},{}],"items":[{}]})", 1},
      {R"({"items":[{},{}],"items":null})", 2},
  };
  for (const auto& c : cases) {
    OSBulkResponse r;
    ASSERT_EQ(DecodeBulkResponse(c.body, r), nullptr) << c.body;
    EXPECT_EQ(r.Items.size(), c.items) << c.body;
  }
}

// A bulk answer of a large chunk grows the thread's parser far beyond what
// ordinary answers need: it is given back once the answer is read, while a
// small answer's parser is kept for the next one.
TEST(Decoding, ALargeAnswersParserIsGivenBackOnceRead) {
  std::string large = R"({"took":3,"errors":false,"items":[)";
  constexpr int kItems = 2000;
  for (int i = 0; i < kItems; ++i) {
    if (i > 0) large += ',';
    large += R"({"create":{"_index":"insights_file_info","_id":"file-)" + std::to_string(i) +
             R"(","_version":1,"result":"created","_shards":{"total":2,"successful":1,"failed":0},)"
             R"("_seq_no":)" +
             std::to_string(i) + R"(,"_primary_term":1,"status":201}})";
  }
  large += "]}";
  ASSERT_GT(large.size(), 4 * kKeptAnswerCapacity);
  const std::string small = R"({"errors":false,"items":[{"create":{"_id":"a","status":201}}]})";

  // A thread of its own: what earlier tests parsed on this one does not count.
  std::thread([&] {
    OSBulkResponse r;
    ASSERT_EQ(DecodeBulkResponse(large, r), nullptr);
    ASSERT_EQ(r.Items.size(), static_cast<std::size_t>(kItems));
    ASSERT_TRUE(r.Items.back().Create && r.Items.back().Create->Internal);
    EXPECT_EQ(r.Items.back().Create->Internal->ID, "file-1999");
    EXPECT_EQ(r.Items.back().Create->Internal->Status, 201);
    EXPECT_LE(AnswerParserCapacity(), kKeptAnswerCapacity);

    ASSERT_EQ(DecodeBulkResponse(small, r), nullptr);
    ASSERT_EQ(r.Items.size(), 1u);
    EXPECT_GT(AnswerParserCapacity(), 0u) << "a small answer's parser is kept for reuse";
    const std::size_t kept = AnswerParserCapacity();

    // A large answer that fails to decode gives its parser back too.
    MaybeInternalResponse m;
    EXPECT_NE(DecodeMaybeInternalResponse(large.substr(0, large.size() - 2), m), nullptr);
    EXPECT_LE(AnswerParserCapacity(), kKeptAnswerCapacity);
    ASSERT_EQ(DecodeBulkResponse(small, r), nullptr);
    EXPECT_EQ(AnswerParserCapacity(), kept);
  }).join();
}

TEST(Decoding, WholeRequestErrorAndFailures) {
  OSBulkResponse r;
  ASSERT_EQ(
      DecodeBulkResponse(
          R"({"error":{"root_cause":[{"type":"t","reason":"r"}],"type":"t2","reason":"r2"},"status":400})",
          r),
      nullptr);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(logging::Sprintf("%+v", *r.Error), "{RootCause:[{Type:t Reason:r}] Type:t2 Reason:r2}");
  EXPECT_EQ(logging::Sprintf("%v", *r.Error), "{[{t r}] t2 r2}");

  const char* bad[] = {"",
                       "   ",
                       "not json",
                       "[]",
                       "null",
                       R"({"errors":"yes"})",
                       R"({"items":{}})",
                       R"({"status":1.5})",
                       R"({"errors":false} trailing)",
                       R"({"items":[{"create":{"status":"201"}}]})",
                       R"({"error":"no handler found"})"};
  for (const char* b : bad) {
    OSBulkResponse out;
    EXPECT_NE(DecodeBulkResponse(b, out), nullptr) << b;
  }
}

TEST(Decoding, SingleDocumentAnswer) {
  struct Case {
    const char* body;
    bool internal;
    bool error;
    std::int64_t failedShards;
  };
  const Case cases[] = {
      {R"({"_index":"i","_id":"d","result":"updated","_shards":{"total":2,"successful":1,"failed":1}})",
       true, false, 1},
      {R"({"error":{"type":"x","reason":"y"},"status":400})", true, true, 0},
      {R"({"error":{"type":"x","reason":"y"}})", false, true, 0},
      {R"({"took":5,"updated":3,"failures":[]})", false, false, 0},
      {R"({"_shards":null,"error":null})", true, false, 0},
  };
  for (const auto& c : cases) {
    MaybeInternalResponse r;
    ASSERT_EQ(DecodeMaybeInternalResponse(c.body, r), nullptr) << c.body;
    EXPECT_EQ(r.Internal.has_value(), c.internal) << c.body;
    EXPECT_EQ(r.Error.has_value(), c.error) << c.body;
    if (r.Internal) {
      EXPECT_EQ(r.Internal->Shards.Failed, c.failedShards) << c.body;
    }
  }
}

TEST(BulkBatch, AddCountsAndBodyConsumesInOrder) {
  OSBulkRequest batch;
  EXPECT_EQ(batch.Add(OSUpsertRequest("i", "1", R"({"n":1})")), 1u);
  EXPECT_EQ(batch.Add(OSUpsertRequest("i", "2", R"({"n":2})")), 2u);
  EXPECT_EQ(batch.Add(OSIndexRequest("i", "3", R"({"n":3})")), 3u);
  URI uri{"http", "h", "x", "q=1"};
  batch.SetURIPath(uri);
  EXPECT_EQ(uri.String(), "http://h/_bulk");
  EXPECT_EQ(batch.Body(),
            "{\"update\":{\"_index\":\"i\",\"_id\":\"1\"}}\n{\"doc\" : {\"n\":1},\"doc_as_upsert\" "
            ": true}\n"
            "{\"update\":{\"_index\":\"i\",\"_id\":\"2\"}}\n{\"doc\" : {\"n\":2},\"doc_as_upsert\" "
            ": true}\n"
            "{\"create\":{\"_index\":\"i\",\"_id\":\"3\"}}\n{\"n\":3}\n");
  EXPECT_EQ(batch.Pending(), 0u);
  EXPECT_EQ(batch.Body(), "");
  EXPECT_EQ(batch.Add(OSIndexRequest("i", "4", "{}")), 1u);
}

// Adds from several threads must neither lose nor interleave entries.
TEST(BulkBatch, ConcurrentAddsKeepWholeEntries) {
  OSBulkRequest batch;
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        batch.Add(OSIndexRequest("i", std::to_string(t) + "-" + std::to_string(i), R"({"x":1})"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(batch.Pending(), static_cast<std::size_t>(kThreads * kPerThread));
  const std::string body = batch.Body();
  std::size_t lines = 0, pos = 0;
  while ((pos = body.find('\n', pos)) != std::string::npos) {
    ++lines;
    ++pos;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(2 * kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string entry = "{\"create\":{\"_index\":\"i\",\"_id\":\"" + std::to_string(t) +
                                "-" + std::to_string(i) + "\"}}\n{\"x\":1}\n";
      ASSERT_NE(body.find(entry), std::string::npos) << entry;
    }
  }
}

}  // namespace
