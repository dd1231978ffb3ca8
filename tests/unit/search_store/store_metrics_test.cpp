// Store requests counted by kind and outcome, bulk duration and size, and the
// plain-connection gauge, read back from the registry's exposition.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fake_store.h"
#include "log_capture.h"
#include "metrics/metrics.h"
#include "search_store/search_store.h"

namespace {

using namespace search_store;
using search_store_test::FakeStore;

// The value of one exposed series line ("name{labels}"), 0 before it exists.
double Series(const std::string& line) {
  const std::string text = metrics::Registry().Expose();
  auto at = text.find("\n" + line + " ");
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + line.size() + 2, nullptr);
}

TEST(StoreMetrics, RequestsByKindAndOutcomeAndBulkSize) {
  FakeStore store;
  OpenSearch os;
  os.SetConfig(OSConfig{store.Addr(), false});
  ASSERT_EQ(os.initClient(), nullptr);
  const std::string okSearch =
      R"(insights_aggregator_store_requests_total{kind="search",outcome="ok"})";
  const std::string okBulk =
      R"(insights_aggregator_store_requests_total{kind="bulk",outcome="ok"})";
  const double searches = Series(okSearch);
  const double bulks = Series(okBulk);
  const double bulkCount = Series("insights_aggregator_bulk_request_size_bytes_count");

  OSSearchRequest search;
  search.Index = "i";
  search.Query = R"({"query":{"match_all":{}}})";
  EXPECT_EQ(os.Exec(search).err, nullptr);
  OSBulkRequest bulk;
  bulk.Add(OSIndexRequest("i", "1", R"({"a":1})"));
  (void)os.Exec(bulk);

  EXPECT_EQ(Series(okSearch), searches + 1);
  EXPECT_EQ(Series(okBulk), bulks + 1);
  EXPECT_EQ(Series("insights_aggregator_bulk_request_size_bytes_count"), bulkCount + 1);
}

// A 429 is the store pushing back, not a refused request: it has an outcome
// of its own, and the other statuses stay where they were.
TEST(StoreMetrics, AnswersCountedByStatusClass) {
  FakeStore store;
  OpenSearch os;
  os.SetConfig(OSConfig{store.Addr(), false});
  ASSERT_EQ(os.initClient(), nullptr);
  struct Case {
    int status;
    const char* outcome;
  };
  const Case cases[] = {{429, "status_429"},
                        {400, "status_4xx"},
                        {409, "status_4xx"},
                        {503, "status_5xx"},
                        {200, "ok"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Only the search answers so: the host probe before it must pass.
    store.Respond([status = c.status](const httplib::Request& req, httplib::Response& res) {
      const bool search = req.path.ends_with("_search");
      res.status = search ? status : 200;
      res.set_content(search ? R"({"error":{"type":"x","reason":"y"}})" : "{}", "application/json");
    });
    const std::string line =
        std::string(R"(insights_aggregator_store_requests_total{kind="search",outcome=")") +
        c.outcome + "\"}";
    const std::string fourxx =
        R"(insights_aggregator_store_requests_total{kind="search",outcome="status_4xx"})";
    const double before = Series(line);
    const double fourxxBefore = Series(fourxx);
    OSSearchRequest search;
    search.Index = "i";
    search.Query = R"({"query":{"match_all":{}}})";
    (void)os.Exec(search);
    EXPECT_EQ(Series(line), before + 1);
    if (std::string(c.outcome) != "status_4xx") {
      EXPECT_EQ(Series(fourxx), fourxxBefore);
    }
  }
  // Every kind and outcome is there before it happens.
  EXPECT_NE(
      metrics::Registry().Expose().find(
          R"(insights_aggregator_store_requests_total{kind="update_by_query",outcome="status_429"} 0)"),
      std::string::npos);
}

TEST(StoreMetrics, PlainConnectionIsWarnedAndCounted) {
  testsupport::LogCapture log;
  Deps d = Deps::Default();
  d.storeConfigured = [] { return false; };
  ::setenv("OS_URI", "127.0.0.1:1", 1);
  ::setenv("OS_SECURE_MODE", "no", 1);
  OpenSearch os(d);
  ASSERT_EQ(os.Init(), nullptr);
  ::unsetenv("OS_URI");
  ::unsetenv("OS_SECURE_MODE");
  EXPECT_EQ(Series(R"(insights_aggregator_plain_connections{store="search"})"), 1);
  EXPECT_TRUE(
      log.Has("warning", "Search store reached without TLS (secure mode \"no\"): 127.0.0.1:1"))
      << log.Text();
}

}  // namespace
