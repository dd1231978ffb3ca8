// Store requests counted by kind and outcome, bulk duration and size, and the
// plain-connection gauge, read back from the registry's exposition.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "analytics/analytics.h"
#include "fake_store.h"
#include "log_capture.h"
#include "metrics/metrics.h"

namespace {

using namespace analytics;
using analytics_test::FakeStore;

// The value of one exposed series line ("name{labels}"), 0 before it exists.
double Series(const std::string& line) {
  const std::string text = metrics::Registry().Expose();
  // The newline before and the space after make the match cover the full name and labels, so a
  // longer series name that merely contains this one is not taken. The value starts at size + 2,
  // past those two characters.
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
  // The registry is shared by the whole process and other tests may have counted already, so the
  // test compares increases and not totals.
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

TEST(StoreMetrics, PlainConnectionIsWarnedAndCounted) {
  testsupport::LogCapture log;
  Deps d = Deps::Default();
  // With this answering false and both variables set before Init, the address and the secure mode
  // come from the environment. The variables are unset right after Init, so later tests do not
  // inherit them.
  d.storeConfigured = [] { return false; };
  ::setenv("OS_URI", "127.0.0.1:1", 1);
  ::setenv("OS_SECURE_MODE", "no", 1);
  OpenSearch os(d);
  ASSERT_EQ(os.Init(), nullptr);
  ::unsetenv("OS_URI");
  ::unsetenv("OS_SECURE_MODE");
  // A gauge is compared with its value itself, not with an earlier reading: one plain connection
  // stands at 1.
  EXPECT_EQ(Series(R"(insights_aggregator_plain_connections{store="search"})"), 1);
  EXPECT_TRUE(
      log.Has("warning", "Search store reached without TLS (secure mode \"no\"): 127.0.0.1:1"))
      << log.Text();
}

}  // namespace
