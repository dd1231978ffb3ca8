// The registry's exposition, read as Prometheus reads it: exact text for the
// format's rules, promtool's own check, and counts that add up under threads.
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/process.h"

namespace {

using metrics::MetricSet;

TEST(Exposition, EveryKindWithHelpTypeAndEscapedLabels) {
  MetricSet set;
  set.Counter("events_consumed_total", "Events taken from the topic", {{"kind", "fileInfo"}})
      .Inc(3);
  set.Counter("events_consumed_total", "Events taken from the topic", {{"kind", "status"}}).Inc();
  set.Gauge("held_bytes", "Bytes held\\in memory\nnow").Set(1.5);
  set.Gauge("odd_labels", "Label values escaped", {{"v", "a\"b\\c\nd"}}).Set(-2);
  auto& h = set.Histogram("bulk_seconds", "Bulk durations", {0.1, 1}, {{"index", "i"}});
  h.Observe(0.05);
  h.Observe(0.1);  // on a bound: counted in that bucket
  h.Observe(5);
  auto level = set.GaugeFunc("log_level", "Current level", {{"level", "info"}}, [] { return 1.0; });

  EXPECT_EQ(set.Expose(),
            "# HELP insights_aggregator_events_consumed_total Events taken from the topic\n"
            "# TYPE insights_aggregator_events_consumed_total counter\n"
            "insights_aggregator_events_consumed_total{kind=\"fileInfo\"} 3\n"
            "insights_aggregator_events_consumed_total{kind=\"status\"} 1\n"
            "# HELP insights_aggregator_held_bytes Bytes held\\\\in memory\\nnow\n"
            "# TYPE insights_aggregator_held_bytes gauge\n"
            "insights_aggregator_held_bytes 1.5\n"
            "# HELP insights_aggregator_odd_labels Label values escaped\n"
            "# TYPE insights_aggregator_odd_labels gauge\n"
            "insights_aggregator_odd_labels{v=\"a\\\"b\\\\c\\nd\"} -2\n"
            "# HELP insights_aggregator_bulk_seconds Bulk durations\n"
            "# TYPE insights_aggregator_bulk_seconds histogram\n"
            "insights_aggregator_bulk_seconds_bucket{index=\"i\",le=\"0.1\"} 2\n"
            "insights_aggregator_bulk_seconds_bucket{index=\"i\",le=\"1\"} 2\n"
            "insights_aggregator_bulk_seconds_bucket{index=\"i\",le=\"+Inf\"} 3\n"
            "insights_aggregator_bulk_seconds_sum{index=\"i\"} 5.15\n"
            "insights_aggregator_bulk_seconds_count{index=\"i\"} 3\n"
            "# HELP insights_aggregator_log_level Current level\n"
            "# TYPE insights_aggregator_log_level gauge\n"
            "insights_aggregator_log_level{level=\"info\"} 1\n");
}

TEST(Registration, SameNameAndLabelsIsTheSameSeries) {
  MetricSet set;
  auto& a = set.Counter("c_total", "h", {{"k", "1"}});
  auto& b = set.Counter("c_total", "h", {{"k", "1"}});
  auto& other = set.Counter("c_total", "h", {{"k", "2"}});
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &other);
}

TEST(RegistrationDeathTest, MismatchesAndBadNamesAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MetricSet set;
        set.Counter("x", "h");
        set.Gauge("x", "h");
      },
      "another type");
  EXPECT_DEATH(MetricSet().Counter("bad-name", "h"), "invalid metric name");
  EXPECT_DEATH(MetricSet().Histogram("h", "h", {1}, {{"le", "1"}}), "invalid label name");
  EXPECT_DEATH(MetricSet().Histogram("h", "h", {2, 1}), "ascend");
}

// A partition that leaves the instance takes its series out of the
// exposition; the family stays described, a reference kept elsewhere stays
// usable, and registering the labels again starts afresh.
TEST(Registration, RemovedSeriesLeavesTheExposition) {
  MetricSet set;
  auto& p0 = set.Gauge("lag", "Lag", {{"partition", "0"}});
  set.Gauge("lag", "Lag", {{"partition", "1"}}).Set(7);
  p0.Set(5);
  set.Remove("lag", {{"partition", "0"}});
  set.Remove("lag", {{"partition", "9"}});  // never registered: nothing happens
  set.Remove("other", {});
  p0.Set(6);  // still a live object
  EXPECT_EQ(set.Expose(),
            "# HELP insights_aggregator_lag Lag\n"
            "# TYPE insights_aggregator_lag gauge\n"
            "insights_aggregator_lag{partition=\"1\"} 7\n");
  auto& again = set.Gauge("lag", "Lag", {{"partition", "0"}});
  EXPECT_NE(&again, &p0);
  EXPECT_EQ(again.Value(), 0);

  set.Remove("lag", {{"partition", "1"}});
  set.Remove("lag", {{"partition", "0"}});
  EXPECT_EQ(set.Expose(),
            "# HELP insights_aggregator_lag Lag\n"
            "# TYPE insights_aggregator_lag gauge\n");
}

TEST(Registration, UnprefixedFamiliesAndReadCounters) {
  MetricSet set;
  double cpu = 1.25;
  auto read = set.CounterFunc(metrics::Unprefixed("process_cpu_seconds_total"), "CPU", {},
                              [&cpu] { return cpu; });
  set.Gauge(metrics::Unprefixed("process_open_fds"), "Fds").Set(3);
  set.Counter("process_open_fds", "Prefixed: another family").Inc();
  cpu = 2.5;
  EXPECT_EQ(set.Expose(),
            "# HELP process_cpu_seconds_total CPU\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 2.5\n"
            "# HELP process_open_fds Fds\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 3\n"
            "# HELP insights_aggregator_process_open_fds Prefixed: another family\n"
            "# TYPE insights_aggregator_process_open_fds counter\n"
            "insights_aggregator_process_open_fds 1\n");
}

TEST(ProcessFigures, ParsesStatLines) {
  // 43 fields as proc(5) lists them; utime 250, stime 50 (ticks), start 1000
  // ticks after boot, vsize 8192000, rss 300 pages.
  const std::string tail =
      " S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 4 0 1000 8192000 300 18446744073709551615 1 1 0 0 "
      "0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
  struct Case {
    std::string stat;
    bool parsed;
  };
  const Case cases[] = {
      {"42 (aggregator)" + tail, true},
      {"42 (odd ) name) (x)" + tail, true},  // a command name holding parentheses and spaces
      {"42 aggregator" + tail, false},       // no command name
      {"42 (aggregator) S 1 2 3", false},    // cut short
      {"42 (aggregator) S 1 2 3 4 5 6 7 8 9 10 x 50 0 0 20 0 4 0 1000 8192000 300", false},
  };
  for (const Case& c : cases) {
    auto p = metrics::ParseProcStat(c.stat, 100, 4096, 1.7e9);
    ASSERT_EQ(p.has_value(), c.parsed) << c.stat;
    if (!p) continue;
    EXPECT_DOUBLE_EQ(p->cpuSeconds, 3.0) << c.stat;
    EXPECT_DOUBLE_EQ(p->startTimeSeconds, 1.7e9 + 10) << c.stat;
    EXPECT_EQ(p->virtualBytes, 8192000u) << c.stat;
    EXPECT_EQ(p->residentBytes, 300u * 4096u) << c.stat;
  }
}

// The figures of this very process, read back from the exposition.
TEST(ProcessFigures, ThisProcessLooksPlausible) {
  MetricSet set;
  const auto process = metrics::RegisterProcessMetrics(set);
  const std::string text = set.Expose();
  auto value = [&text](const std::string& name) {
    const auto at = text.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    if (at == std::string::npos) return -1.0;
    return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
  };
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = value("process_start_time_seconds");
  EXPECT_GT(started, now - 24 * 3600);  // a test process started recently
  EXPECT_LE(started, now + 2);          // boot time and ticks round to the second
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GT(value("process_open_fds"), 2);  // standard input, output and error at least
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
}

// Lock-free updates from many threads lose nothing.
TEST(Concurrency, CountsFromManyThreadsAddUp) {
  MetricSet set;
  auto& c = set.Counter("n_total", "h");
  auto& g = set.Gauge("g", "h");
  auto& h = set.Histogram("h", "h", {1, 10});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Inc();
        g.Inc();
        h.Observe(i % 20);
        if (i % 1000 == 0) (void)set.Expose();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 40000u);
  EXPECT_EQ(g.Value(), 40000);
  auto snap = h.Read();
  EXPECT_EQ(snap.count, 40000u);
  EXPECT_EQ(snap.cumulative[0], 4u * 1000u);  // 0 and 1 of every 20
}

// The exposition as Prometheus' own checker reads it.
TEST(Exposition, PassesPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool missing (Debian package prometheus, scripts/install-deps)";
  }
  MetricSet set;
  set.Counter("requests_total", "Store requests", {{"kind", "bulk"}, {"outcome", "ok"}}).Inc();
  set.Gauge("up", "Whether it is up").Set(1);
  set.Histogram("bulk_request_seconds", "Bulk durations", metrics::ExponentialBuckets(0.005, 2, 12))
      .Observe(0.3);
  auto build = set.GaugeFunc("build_info", "Build", {{"version", "1.0"}, {"commit", "abc"}},
                             [] { return 1.0; });
  set.Gauge("partition_lag", "Lag", {{"topic", "t"}, {"partition", "0"}}).Set(3);
  set.Remove("partition_lag", {{"topic", "t"}, {"partition", "0"}});  // a family with no series
  const auto process = metrics::RegisterProcessMetrics(set);
  const auto path =
      std::filesystem::temp_directory_path() / ("metrics-" + std::to_string(::getpid()) + ".prom");
  std::ofstream(path) << set.Expose();
  const std::string cmd = "promtool check metrics < " + path.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "") << "promtool's lint complaints";
  // Exposed from the start with no series yet: also a family promtool reads.
  EXPECT_NE(set.Expose().find("# TYPE insights_aggregator_partition_lag gauge\n"),
            std::string::npos);
}

}  // namespace
