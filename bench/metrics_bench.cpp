// What counting costs on the event path: one counter increment and one
// histogram observation per event, alone and from several threads at once
// (the pool's workers share the series).
#include <benchmark/benchmark.h>

#include "metrics/metrics.h"

namespace {

metrics::MetricSet& Set() {
  static metrics::MetricSet set;
  return set;
}

void BM_CounterInc(benchmark::State& state) {
  auto& c = Set().Counter("bench_events_total", "h", {{"kind", "fileInfo"}});
  for (auto _ : state) c.Inc();
  benchmark::DoNotOptimize(c.Value());
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 4);

void BM_HistogramObserve(benchmark::State& state) {
  auto& h = Set().Histogram("bench_seconds", "h", metrics::ExponentialBuckets(0.005, 2, 12));
  double v = 0.001;
  for (auto _ : state) {
    h.Observe(v);
    v = v < 20 ? v * 1.7 : 0.001;
  }
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 4);

void BM_GaugeAdd(benchmark::State& state) {
  auto& g = Set().Gauge("bench_held_bytes", "h");
  for (auto _ : state) {
    g.Add(430000);
    g.Add(-430000);
  }
}
BENCHMARK(BM_GaugeAdd)->ThreadRange(1, 4);

void BM_Expose(benchmark::State& state) {
  for (int i = 0; i < 40; ++i) {
    Set().Counter("bench_series_total", "h", {{"n", std::to_string(i)}}).Inc(i);
  }
  for (auto _ : state) benchmark::DoNotOptimize(Set().Expose());
}
BENCHMARK(BM_Expose);

}  // namespace

BENCHMARK_MAIN();
