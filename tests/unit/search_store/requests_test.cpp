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
