// Throughput of the worker pool: tasks per second from AddTask to the end of
// Execute, for trivial tasks, with 1, 2 and 5 workers. The second argument
// picks the log level (0 = info, 1 = debug written to /dev/null) to show what
// the per-task debug lines cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "logging/logging.h"
#include "pool/pool.h"

namespace {

class CountTask final : public pool::Task {
 public:
  CountTask(std::atomic<std::int64_t>* done, std::int64_t target) : done_(done), target_(target) {}
  void Execute() override {
    if (done_->fetch_add(1, std::memory_order_acq_rel) + 1 == target_) done_->notify_all();
  }

 private:
  std::atomic<std::int64_t>* done_;
  std::int64_t target_;
};

void BM_AddTaskToExecute(benchmark::State& state) {
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  logging::ClogInit({.OutputFile = devnull, .Level = state.range(1) == 0 ? "info" : "debug"});

  constexpr std::int64_t kBatch = 10'000;
  auto p = pool::NewWorkerPool(state.range(0));
  p->Do("Bench");
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0;
  for (auto _ : state) {
    target += kBatch;
    for (std::int64_t i = 0; i < kBatch; ++i) {
      if (p->AddTask(std::make_shared<CountTask>(&done, target)) != nullptr) {
        state.SkipWithError("task refused");
        return;
      }
    }
    for (auto seen = done.load(); seen < target; seen = done.load()) done.wait(seen);
  }
  p->Stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_AddTaskToExecute)
    ->ArgNames({"workers", "debug"})
    ->ArgsProduct({{1, 2, 5}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
