/*
 * Checks the arithmetic and parsing behind the store figures against fixed JSON and text, so no
 * running store is needed. The first tests feed stats and usage answers into a StoreReading and
 * look at the summed names; the next subtract readings built by hand and parse a hot threads text.
 * The last builds two StoreWork values and reads the printed table back through the helpers Line
 * and Words, so that it compares cells and not their spacing.
 */
#include "store_stats.h"

#include <gtest/gtest.h>

namespace e2ebench {
namespace {

// Two nodes; the second lacks the external refresh figures and a pool.
constexpr std::string_view kNodeStats = R"({
  "_nodes": {"total": 2, "successful": 2, "failed": 0},
  "nodes": {
    "aaa": {
      "name": "one",
      "indices": {
        "indexing": {"index_total": 1000, "index_time_in_millis": 400, "index_current": 3},
        "search": {"query_total": 10, "query_time_in_millis": 7, "fetch_total": 4,
                   "fetch_time_in_millis": 1},
        "refresh": {"total": 20, "total_time_in_millis": 90, "external_total": 8,
                    "external_total_time_in_millis": 60, "listeners": 0},
        "flush": {"total": 1, "total_time_in_millis": 30},
        "merges": {"current": 1, "total": 5, "total_time_in_millis": 250, "total_docs": 900},
        "get": {"total": 2, "time_in_millis": 1},
        "segments": {"count": 12},
        "translog": {"operations": 300, "uncommitted_operations": 300}
      },
      "process": {"cpu": {"percent": 40, "total_in_millis": 50000}},
      "transport": {"rx_size_in_bytes": 4096, "tx_size_in_bytes": 2048},
      "http": {"current_open": 3, "total_opened": 17},
      "indexing_pressure": {"memory": {"total": {"coordinating_in_bytes": 1048576}}},
      "thread_pool": {
        "write": {"threads": 2, "active": 1, "queue": 0, "rejected": 0, "completed": 70},
        "search": {"threads": 4, "active": 0, "queue": 0, "rejected": 1, "completed": 15}
      }
    },
    "bbb": {
      "name": "two",
      "indices": {
        "indexing": {"index_total": 500, "index_time_in_millis": 100},
        "search": {"query_total": 0, "query_time_in_millis": 0, "fetch_total": 0,
                   "fetch_time_in_millis": 0},
        "refresh": {"total": 6, "total_time_in_millis": 10},
        "merges": {"total": 1, "total_time_in_millis": 50, "total_docs": 100},
        "segments": {"count": 3},
        "translog": {"operations": 50}
      },
      "process": {"cpu": {"total_in_millis": 20000}},
      "thread_pool": {
        "write": {"completed": 30, "rejected": 2}
      }
    }
  }
})";

// The expected sums come from both nodes of kNodeStats: index_total is 1000 + 500 = 1500 and the
// CPU is 50000 + 20000 = 70000. A section that only one node has, such as flush, must pass through
// with that node's value alone.
TEST(StoreStats, NodeStatsAreSummedOverNodes) {
  StoreReading r;
  ASSERT_TRUE(AddNodeStats(kNodeStats, r));
  // Only the names listed here are checked; an extra counter in the reading would go unnoticed,
  // apart from the three whose absence is asserted below.
  const std::pair<const char*, long long> counters[] = {
      {"indexing.index_total", 1500},
      {"indexing.index_time_in_millis", 500},
      {"search.query_total", 10},
      {"search.fetch_total", 4},
      {"refresh.total", 26},
      {"refresh.total_time_in_millis", 100},
      {"refresh.external_total", 8},  // only the first node has it
      {"flush.total", 1},
      {"merges.total", 6},
      {"merges.total_time_in_millis", 300},
      {"merges.total_docs", 1000},
      {"get.total", 2},
      {"process.cpu_ms", 70000},
      {"transport.rx_bytes", 4096},
      {"http.total_opened", 17},
      {"pressure.coordinating_bytes", 1048576},
      {"pool.write.completed", 100},
      {"pool.write.rejected", 2},
      {"pool.search.completed", 15},
      {"pool.search.rejected", 1},
  };
  for (const auto& [name, n] : counters) {
    SCOPED_TRACE(name);
    // Must come before the at() below: a missing name then fails with a message, where at() would
    // throw. ASSERT also ends the test, so later names are not looked at.
    ASSERT_TRUE(r.counters.contains(name));
    EXPECT_EQ(r.counters.at(name), n);
  }
  // States, not counters: they must not be subtracted.
  EXPECT_FALSE(r.counters.contains("segments.count"));
  // Gauges are summed over the nodes just like counters: 12 + 3 segments, and 300 + 50 translog
  // operations.
  EXPECT_EQ(r.gauges.at("segments.count"), 15);
  EXPECT_EQ(r.gauges.at("translog.operations"), 350);
  // Current figures are no work done.
  EXPECT_FALSE(r.counters.contains("indexing.index_current"));
  EXPECT_FALSE(r.counters.contains("merges.current"));
}

TEST(StoreStats, UsageAndIndexStats) {
  // The usage and the index answers go into this same reading; the prefixes "rest." and "index."
  // keep their names apart, so the second call adds to the map without touching what the first one
  // left.
  StoreReading r;
  ASSERT_TRUE(AddNodeUsage(R"({"nodes": {
      "aaa": {"rest_actions": {"bulk_action": 40, "refresh_action": 6}, "aggregations": {}},
      "bbb": {"rest_actions": {"bulk_action": 2, "search_action": 9}}}})",
                           r));
  // 40 from the first node and 2 from the second. The other two actions occur on one node each and
  // keep their single value.
  EXPECT_EQ(r.counters.at("rest.bulk_action"), 42);
  EXPECT_EQ(r.counters.at("rest.refresh_action"), 6);
  EXPECT_EQ(r.counters.at("rest.search_action"), 9);

  // Each index's "total" (primaries and replicas), not its primaries alone.
  ASSERT_TRUE(AddIndexStats(R"({
    "_all": {"primaries": {}, "total": {}},
    "indices": {
      "insights_file_info": {
        "primaries": {"indexing": {"index_total": 500}, "refresh": {"total": 4}},
        "total": {"indexing": {"index_total": 1000, "index_time_in_millis": 80},
                  "search": {"query_total": 3},
                  "refresh": {"total": 8, "external_total": 4},
                  "merges": {"total": 2, "total_docs": 640}}},
      "insights_volume_summary": {
        "total": {"indexing": {"index_total": 5}, "search": {"query_total": 12}}}}})",
                            r));
  // The primaries of this index say 500 and its total says 1000, so the value shows which of the
  // two sections was read.
  EXPECT_EQ(r.counters.at("index.insights_file_info.indexing.index_total"), 1000);
  EXPECT_EQ(r.counters.at("index.insights_file_info.refresh.total"), 8);
  EXPECT_EQ(r.counters.at("index.insights_file_info.merges.total_docs"), 640);
  EXPECT_EQ(r.counters.at("index.insights_volume_summary.search.query_total"), 12);

  // None of the indices exists yet: nothing to add, and no failure.
  StoreReading empty;
  EXPECT_TRUE(AddIndexStats(R"({"_shards": {"total": 0}, "_all": {"primaries": {},
      "total": {}}, "indices": {}})",
                            empty));
  // This answer has no "indices" key at all and must still count as a success, whereas the error
  // answer at the end of this test, which also lacks the key, must be refused.
  EXPECT_TRUE(AddIndexStats(R"({"_shards": {"total": 0}, "_all": {}})", empty));
  EXPECT_TRUE(empty.counters.empty());

  // The cases go from no text, through text that is not JSON and JSON without "nodes", to "nodes"
  // of the wrong type: an array where an object keyed by node id is expected.
  for (std::string_view bad : {"", "not json", R"({"error": "x"})", R"({"nodes": []})"}) {
    SCOPED_TRACE(bad);
    StoreReading x;
    EXPECT_FALSE(AddNodeStats(bad, x));
    EXPECT_FALSE(AddNodeUsage(bad, x));
  }
  StoreReading x;
  EXPECT_FALSE(AddIndexStats(R"({"error": {"type": "x"}, "status": 500})", x));
}

TEST(StoreStats, Subtract) {
  struct Case {
    const char* what;
    // nullopt leaves the name out of the first reading altogether, which is a different input from
    // a counter that stood at 0.
    std::optional<long long> before;
    long long after;
    long long delta;
  };
  const Case cases[] = {
      {"grew", 100, 250, 150},
      {"unchanged", 7, 7, 0},
      {"missing at the start (index created in between)", std::nullopt, 40, 40},
      {"lower at the end (counter started again)", 900, 30, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreReading a, b;
    // Readings are filled by hand, so the case covers the subtraction alone. In the last case 900
    // falls to 30 and the result is 30, not -870.
    if (c.before) a.counters["x"] = *c.before;
    b.counters["x"] = c.after;
    EXPECT_EQ(Subtract(a, b).Get("x"), c.delta);
  }
  StoreReading a, b;
  // A gauge is taken from the second reading: 40 and then 12 segments give 12, not -28.
  a.gauges["segments.count"] = 40;
  b.gauges["segments.count"] = 12;
  a.counters["gone"] = 5;  // in the first reading only: no figure
  a.error = "first";
  b.error = "second";
  const StoreDelta d = Subtract(a, b);
  // The name exists only among the gauges here, so this also shows that Get() finds gauges and not
  // just counters.
  EXPECT_EQ(d.Get("segments.count"), 12);
  EXPECT_FALSE(d.counters.contains("gone"));
  EXPECT_EQ(d.error, "first; second");
}

TEST(StoreStats, HotThreads) {
  // Two nodes: thread lines with their node, frames and headers skipped.
  constexpr std::string_view text =
      "::: {alpha}{Zq1}{Xy2}{127.0.0.1}{127.0.0.1:9300}{dimr}{attr=1}\n"
      "   Hot threads at 2026-01-01T00:00:00Z, interval=500ms, busiestThreads=5, "
      "ignoreIdleThreads=true:\n"
      "   \n"
      "   71.5% (357.5ms out of 500ms) cpu usage by thread 'opensearch[alpha][write][T#1]'\n"
      "     3/10 snapshots sharing following 20 elements\n"
      "       app//org.example.Indexer.index(Indexer.java:10)\n"
      "   \n"
      "    0.3% (1.4ms out of 500ms) cpu usage by thread 'opensearch[alpha][refresh][T#2]'\n"
      "     10/10 snapshots sharing following 2 elements\n"
      "::: {beta}{Qq3}{Rr4}{127.0.0.1}{127.0.0.1:9301}{dimr}\n"
      "   Hot threads at 2026-01-01T00:00:00Z, interval=500ms, busiestThreads=5, "
      "ignoreIdleThreads=true:\n"
      "    9.0% (45ms out of 500ms) cpu usage by thread 'opensearch[beta][search][T#3]'\n"
      "     unique snapshot\n"
      "       50% of the time spent here\n";
  // Three lines qualify. The frame line "50% of the time spent here" also starts with a percentage
  // but is no thread, so a number with a percent sign is not enough to recognise one.
  const auto threads = ParseHotThreads(text);
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0].node, "alpha");
  EXPECT_DOUBLE_EQ(threads[0].percent, 71.5);
  EXPECT_EQ(threads[0].line,
            "71.5% (357.5ms out of 500ms) cpu usage by thread 'opensearch[alpha][write][T#1]'");
  // The second thread has no node header directly above it; it belongs to the last ":::" line
  // seen, whose first pair of braces holds the node's name.
  EXPECT_EQ(threads[1].node, "alpha");
  EXPECT_DOUBLE_EQ(threads[1].percent, 0.3);
  EXPECT_EQ(threads[2].node, "beta");
  EXPECT_DOUBLE_EQ(threads[2].percent, 9.0);
  EXPECT_TRUE(ParseHotThreads("").empty());
  EXPECT_TRUE(ParseHotThreads("::: {alpha}{x}\n   Hot threads at ...\n").empty());
}

// The line of `table` whose label starts with `label`; "" when none.
std::string Line(const std::string& table, const std::string& label) {
  // Rows are indented by 11 spaces, and the label must follow at once. A label such as "get:"
  // therefore matches only at the start of a row, not somewhere inside it.
  const std::string key = "           " + label;
  for (std::size_t from = 0; from < table.size();) {
    // min() turns npos into the end of the text, so a last line without a newline is still looked
    // at, and the loop ends because `from` then lies past the end.
    const std::size_t nl = std::min(table.find('\n', from), table.size());
    const std::string line = table.substr(from, nl - from);
    if (line.starts_with(key)) return line;
    from = nl + 1;
  }
  return "";
}

std::vector<std::string> Words(const std::string& line, std::size_t labelWidth) {
  std::vector<std::string> out;
  std::string w;
  // Skips the 11 spaces of indent and the label column, 49 characters for a width of 38, so words
  // inside the label do not count as cells. min() keeps substr from throwing on a shorter line,
  // which then gives no words.
  for (char c : line.substr(std::min(line.size(), 11 + labelWidth))) {
    if (c == ' ') {
      // Columns are padded with several spaces; only the first space after a word ends it, and the
      // others find `w` empty.
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  // The last cell has no space after it, so the loop has not stored it yet.
  if (!w.empty()) out.push_back(w);
  return out;
}

TEST(StoreStats, ComparisonTable) {
  StoreWork svc, direct;
  // With 2000 files on both sides a figure per 1000 files is half its total: CPU 400 gives 200,
  // 300 gives 150, and the last column is +50.0.
  svc.files = 2000;
  direct.files = 2000;
  svc.docPolls = 9;
  svc.cpuMs = 600;  // direct.cpuMs unknown
  direct.docPolls = 4;
  svc.delta.counters = {{"process.cpu_ms", 400},
                        {"refresh.total", 30},
                        {"merges.total_time_in_millis", 0},
                        {"pool.write.completed", 8},
                        {"pool.refresh.completed", 24},
                        {"pool.search.completed", 0},
                        {"pool.generic.completed", 0},
                        {"rest.search_action", 10},
                        {"rest.bulk_action", 4},
                        {"rest.nodes_stats_action", 2},
                        {"pressure.coordinating_bytes", 2 * 1024 * 1024},
                        {"index.insights_volume_summary.search.query_total", 10},
                        {"index.insights_file_info.refresh.total", 0}};
  svc.delta.gauges = {{"segments.count", 14}};
  // The direct side leaves out pool.refresh.completed, for which the table prints "-", while the
  // service side has pool.generic.completed at 0, which prints as 0. A missing figure and a zero
  // must stay distinguishable.
  direct.delta.counters = {{"process.cpu_ms", 300},
                           {"refresh.total", 4},
                           {"merges.total_time_in_millis", 0},
                           {"pool.write.completed", 8},
                           {"pool.search.completed", 0},
                           {"pool.generic.completed", 3},
                           {"rest.bulk_action", 4},
                           {"pressure.coordinating_bytes", 2 * 1024 * 1024}};
  direct.delta.gauges = {{"segments.count", 6}};
  const std::string table = StoreWorkTable(svc, &direct);
  SCOPED_TRACE(table);

  struct Row {
    std::string label;
    std::vector<std::string> columns;  // total, /1000, total, /1000, extra
  };
  // The rows cover the different shapes: a figure known on one side ends in "-" with no
  // difference, a gauge has no column per 1000 files, and bytes are shown in KiB (2 * 1024 * 1024
  // bytes are 2048).
  const Row rows[] = {
      {"cpu ms (as in", {"600", "300", "-"}},
      {"cpu ms (the store's own", {"400", "200", "300", "150", "+50.0"}},
      {"refresh: all", {"30", "15.0", "4", "2.00", "+13.0"}},
      {"bulk bodies taken (KiB)", {"2048", "1024", "2048", "1024", "+0"}},
      {"segments at the end", {"14", "6"}},
      {"pool refresh: completed", {"24", "12.0", "-"}},  // the direct run lacks it
      {"pool generic: completed", {"0", "0", "3", "1.50", "-1.50"}},
      {"requests: search_action", {"10", "5.00", "-"}},
      {"volume_summary: queries", {"10", "5.00", "-"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string line = Line(table, r.label);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(Words(line, 38), r.columns);
  }
  // Pools, requests and index rows that changed in neither run stay out.
  // Nor do figures that stayed 0, nor the benchmark's own readings.
  for (const char* absent :
       {"pool search", "file_info: refreshes", "get:", "merges: ms", "requests: nodes_stats"}) {
    // Line() gives an empty string when no row has the label, so equality with "" means the row
    // was left out.
    EXPECT_EQ(Line(table, absent), "") << absent;
  }
  EXPECT_NE(table.find("aggregator run 9 counts of the file index (without a refresh)"),
            std::string::npos);
  EXPECT_NE(table.find("direct run 4 counts of the file index (without a refresh)"),
            std::string::npos);

  // Without a direct run: the service's columns alone.
  const std::string alone = StoreWorkTable(svc, nullptr);
  EXPECT_EQ(Words(Line(alone, "refresh: all"), 38), (std::vector<std::string>{"30", "15.0"}));
  // In the full table this pool had a row only because the direct run counted 3. The service
  // counted 0, so without the direct run the row goes.
  EXPECT_EQ(Line(alone, "pool generic"), "");

  // 250.4 is printed as 250. Figures at 0, such as the search pool, and the segments gauge do not
  // appear in the line.
  EXPECT_EQ(ChangedText(direct.delta, 250.4),
            "cpu ms (as in the store cost line) 250, cpu ms (the store's own, <=1 s behind) 300, "
            "refresh: all (per shard) 4, bulk bodies taken (KiB) "
            "2048, pool generic: completed 3, pool write: completed 8, requests: bulk_action 4");
  EXPECT_EQ(ChangedText(StoreDelta{}), "nothing");
}

}  // namespace
}  // namespace e2ebench
