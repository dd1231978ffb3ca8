// The service's registry beside prometheus-cpp's core on what the service
// does with metrics: a counter increment and a histogram observation per
// event (alone and from the pool's workers at once), a labelled series
// looked up by its labels (a refused document's index and reason), and an
// exposition of ~300 series (a scrape). Built when prometheus-cpp is
// installed (Debian package prometheus-cpp-dev).
#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace {

// Shared by both libraries, so that an observation chooses among the same buckets on either side.
const std::vector<double> kBounds = metrics::ExponentialBuckets(0.005, 2, 13);

// Built on first use, which C++ makes safe when several benchmark threads arrive together. It
// outlives each benchmark, so threads and repeated calls meet the same series.
metrics::MetricSet& Ours() {
  static metrics::MetricSet set;
  return set;
}
// A registry of its own lets the same metric names be used on both sides.
prometheus::Registry& Theirs() {
  static prometheus::Registry registry;
  return registry;
}

void BM_Ours_CounterInc(benchmark::State& state) {
  // Looked up before the timed loop, so only the increment is measured. With several threads, each
  // runs this function and they contend for one counter.
  auto& c = Ours().Counter("events_total", "h", {{"kind", "fileInfo"}});
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_Ours_CounterInc)->ThreadRange(1, 4);

void BM_PromCpp_CounterInc(benchmark::State& state) {
  // Static, so the family is registered once however often, and from however many threads, the
  // library calls this function.
  static auto& family =
      prometheus::BuildCounter().Name("events_total").Help("h").Register(Theirs());
  // Add returns the existing counter when the labels are already known, so the threads share one
  // series here as well.
  auto& c = family.Add({{"kind", "fileInfo"}});
  for (auto _ : state) c.Increment();
}
BENCHMARK(BM_PromCpp_CounterInc)->ThreadRange(1, 4);

void BM_Ours_HistogramObserve(benchmark::State& state) {
  auto& h = Ours().Histogram("latency_seconds", "h", kBounds, {{"kind", "fileInfo"}});
  // Walks the buckets instead of hitting one: 0.001, 0.0017 and so on up to about 14.1 and 23.9,
  // then back to 0.001, a cycle of 20 values. Each thread has its own v, so only the histogram is
  // shared.
  double v = 0.001;
  for (auto _ : state) {
    h.Observe(v);
    v = v < 20 ? v * 1.7 : 0.001;
  }
}
BENCHMARK(BM_Ours_HistogramObserve)->ThreadRange(1, 4);

void BM_PromCpp_HistogramObserve(benchmark::State& state) {
  static auto& family =
      prometheus::BuildHistogram().Name("latency_seconds").Help("h").Register(Theirs());
  auto& h = family.Add({{"kind", "fileInfo"}}, kBounds);
  // The same walk as in the other histogram benchmark; change both together or the figures stop
  // being comparable.
  double v = 0.001;
  for (auto _ : state) {
    h.Observe(v);
    v = v < 20 ? v * 1.7 : 0.001;
  }
}
BENCHMARK(BM_PromCpp_HistogramObserve)->ThreadRange(1, 4);

// A family of 3 indices x 11 reasons, the series looked up by its labels.
const char* const kIndices[] = {"insights_volume_summary", "insights_file_info",
                                "insights_status_summary"};
const char* const kReasons[] = {"mapper_parsing_exception",
                                "document_parsing_exception",
                                "illegal_argument_exception",
                                "strict_dynamic_mapping_exception",
                                "version_conflict_engine_exception",
                                "index_closed_exception",
                                "cluster_block_exception",
                                "es_rejected_execution_exception",
                                "action_request_validation_exception",
                                "undecodable",
                                "other"};

void BM_Ours_LabelledLookup(benchmark::State& state) {
  // Creates all 3 * 11 = 33 series up front, so that the timed loop finds an existing one and
  // never pays for creation.
  for (const char* i : kIndices) {
    for (const char* r : kReasons)
      Ours().Counter("refused_total", "h", {{"index", i}, {"reason", r}});
  }
  for (auto _ : state) {
    // The labels are built anew in each iteration and the family is named again, so both are part
    // of the measured cost.
    Ours()
        .Counter("refused_total", "h",
                 {{"index", "insights_file_info"}, {"reason", "mapper_parsing_exception"}})
        .Inc();
  }
}
BENCHMARK(BM_Ours_LabelledLookup);

void BM_PromCpp_LabelledLookup(benchmark::State& state) {
  // The family is held across the loop, so this side is timed on the labels alone, without a
  // lookup of the family by name.
  auto& family = prometheus::BuildCounter().Name("refused_total").Help("h").Register(Theirs());
  for (const char* i : kIndices) {
    for (const char* r : kReasons) family.Add({{"index", i}, {"reason", r}});
  }
  for (auto _ : state) {
    family.Add({{"index", "insights_file_info"}, {"reason", "mapper_parsing_exception"}})
        .Increment();
  }
}
BENCHMARK(BM_PromCpp_LabelledLookup);

// ~300 series: 240 counters in 8 families, 4 histograms of 15 buckets.
void BM_Ours_Expose300(benchmark::State& state) {
  // A local set keeps the series of the other benchmarks out of the text, whatever ran before.
  metrics::MetricSet set;
  for (int f = 0; f < 8; ++f) {
    for (int s = 0; s < 30; ++s) {
      // 8 * 30 = 240 counters with values from 0 to 29, so that the numbers written differ in
      // length.
      set.Counter("family" + std::to_string(f) + "_total", "h", {{"n", std::to_string(s)}}).Inc(s);
    }
  }
  for (int h = 0; h < 4; ++h)
    set.Histogram("hist_seconds", "h", kBounds, {{"n", std::to_string(h)}}).Observe(0.3);
  for (auto _ : state) benchmark::DoNotOptimize(set.Expose());
}
BENCHMARK(BM_Ours_Expose300);

void BM_PromCpp_Expose300(benchmark::State& state) {
  // Local for the same reason as the set above, and filled with the same names, labels and values.
  prometheus::Registry registry;
  for (int f = 0; f < 8; ++f) {
    auto& family = prometheus::BuildCounter()
                       .Name("family" + std::to_string(f) + "_total")
                       .Help("h")
                       .Register(registry);
    for (int s = 0; s < 30; ++s) family.Add({{"n", std::to_string(s)}}).Increment(s);
  }
  auto& hist = prometheus::BuildHistogram().Name("hist_seconds").Help("h").Register(registry);
  for (int h = 0; h < 4; ++h) hist.Add({{"n", std::to_string(h)}}, kBounds).Observe(0.3);
  const prometheus::TextSerializer serializer;
  // Collect takes a snapshot of the registry and Serialize turns it into text; a scrape needs
  // both, so both are timed.
  for (auto _ : state) benchmark::DoNotOptimize(serializer.Serialize(registry.Collect()));
}
BENCHMARK(BM_PromCpp_Expose300);

}  // namespace

BENCHMARK_MAIN();
