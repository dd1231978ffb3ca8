// The registry's exposition, read as Prometheus reads it: exact text for the
// format's rules, promtool's own check, and counts that add up under threads.
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
  set.GaugeFunc("log_level", "Current level", {{"level", "info"}}, [] { return 1.0; });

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
  set.GaugeFunc("build_info", "Build", {{"version", "1.0"}, {"commit", "abc"}}, [] { return 1.0; });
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
}

}  // namespace
