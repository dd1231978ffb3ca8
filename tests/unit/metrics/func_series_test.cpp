// Series read by a function belong to the FuncSeries their registration
// returns: the series leaves the exposition with its handle, a read runs
// outside the registry's lock, and an owner destroyed while scrapes run is
// never read after (nor during) its destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "locking/mutex.h"
#include "metrics/metrics.h"

namespace {

using metrics::FuncSeries;
using metrics::MetricSet;

constexpr char kHead[] =
    "# HELP insights_aggregator_g Read\n"
    "# TYPE insights_aggregator_g gauge\n";

FuncSeries Read(MetricSet& set, const std::string& label, double v) {
  return set.GaugeFunc("g", "Read", {{"n", label}}, [v] { return v; });
}

// What each way of holding, moving and letting go of handles leaves exposed.
TEST(FuncSeries, ExposedWhileItsHandleLives) {
  struct Case {
    const char* name;
    std::function<void(MetricSet&, std::vector<FuncSeries>&)> act;
    std::string want;  // after kHead
  };
  const Case cases[] = {
      {"held", [](MetricSet& s, auto& keep) { keep.push_back(Read(s, "a", 1)); },
       "insights_aggregator_g{n=\"a\"} 1\n"},
      {"destroyed: the family stays, the series goes",
       [](MetricSet& s, auto&) { (void)Read(s, "a", 1); }, ""},
      {"Reset, twice, and a handle made by default",
       [](MetricSet& s, auto& keep) {
         FuncSeries h = Read(s, "a", 1);
         h.Reset();
         h.Reset();
         EXPECT_FALSE(h.Registered());
         FuncSeries none;
         none.Reset();
         keep.push_back(Read(s, "b", 2));
       },
       "insights_aggregator_g{n=\"b\"} 2\n"},
      {"moved: the new handle keeps it, the old one lets go of nothing",
       [](MetricSet& s, auto& keep) {
         FuncSeries first = Read(s, "a", 1);
         FuncSeries second(std::move(first));
         EXPECT_FALSE(first.Registered());  // NOLINT(bugprone-use-after-move): it is the point
         first.Reset();
         keep.push_back(std::move(second));
       },
       "insights_aggregator_g{n=\"a\"} 1\n"},
      {"assigned over: the target's own series goes",
       [](MetricSet& s, auto& keep) {
         FuncSeries target = Read(s, "a", 1);
         target = Read(s, "b", 2);
         keep.push_back(std::move(target));
       },
       "insights_aggregator_g{n=\"b\"} 2\n"},
      {"registered again: the series reads the newer function, which the older handle leaves",
       [](MetricSet& s, auto& keep) {
         FuncSeries older = Read(s, "a", 1);
         keep.push_back(Read(s, "a", 5));
         older.Reset();
       },
       "insights_aggregator_g{n=\"a\"} 5\n"},
      {"the newer handle gone: the series goes, though the older one lives",
       [](MetricSet& s, auto& keep) {
         keep.push_back(Read(s, "a", 1));
         (void)Read(s, "a", 5);
       },
       ""},
      {"removed by name first, then let go",
       [](MetricSet& s, auto&) {
         FuncSeries h = Read(s, "a", 1);
         s.Remove("g", {{"n", "a"}});
       },
       ""},
      {"let go in the middle of its family: the order of the others kept",
       [](MetricSet& s, auto& keep) {
         s.Gauge("g", "Read", {{"n", "a"}}).Set(1);
         FuncSeries b = Read(s, "b", 2);
         s.Gauge("g", "Read", {{"n", "c"}}).Set(3);
         keep.push_back(Read(s, "d", 4));
       },
       "insights_aggregator_g{n=\"a\"} 1\ninsights_aggregator_g{n=\"c\"} 3\n"
       "insights_aggregator_g{n=\"d\"} 4\n"},
      {"its labels free again: registered as a set gauge",
       [](MetricSet& s, auto&) {
         (void)Read(s, "a", 1);
         s.Gauge("g", "Read", {{"n", "a"}}).Set(7);
       },
       "insights_aggregator_g{n=\"a\"} 7\n"},
  };
  for (const Case& c : cases) {
    MetricSet set;
    std::vector<FuncSeries> keep;
    c.act(set, keep);
    EXPECT_EQ(set.Expose(), kHead + c.want) << c.name;
  }
}

TEST(FuncSeries, CounterReadByAFunctionLeavesToo) {
  MetricSet set;
  double cpu = 1.5;
  FuncSeries h =
      set.CounterFunc(metrics::Unprefixed("cpu_total"), "CPU", {}, [&cpu] { return cpu; });
  EXPECT_EQ(set.Expose(), "# HELP cpu_total CPU\n# TYPE cpu_total counter\ncpu_total 1.5\n");
  h.Reset();
  EXPECT_EQ(set.Expose(), "# HELP cpu_total CPU\n# TYPE cpu_total counter\n");
}

TEST(FuncSeries, NeverCalledOnceLetGo) {
  MetricSet set;
  int calls = 0;
  FuncSeries h = set.GaugeFunc("g", "Read", {}, [&calls] { return ++calls; });
  (void)set.Expose();
  h.Reset();
  (void)set.Expose();
  EXPECT_EQ(calls, 1);
}

// A read function may use the registry itself: it runs outside its lock.
TEST(FuncSeries, ReadRunsOutsideTheRegistryLock) {
  MetricSet set;
  FuncSeries h = set.GaugeFunc("g", "Read", {}, [&set] {
    set.Counter("registered_while_read_total", "h").Inc();
    return 1.0;
  });
  (void)set.Expose();
  EXPECT_NE(set.Expose().find("insights_aggregator_registered_while_read_total 2\n"),
            std::string::npos);
}

// A handle let go while its function runs waits for it to return.
TEST(FuncSeries, LettingGoWaitsForAReadUnderWay) {
  MetricSet set;
  std::latch entered(1);
  std::latch release(1);
  std::atomic<bool> returned{false};
  FuncSeries h = set.GaugeFunc("g", "Read", {}, [&] {
    entered.count_down();
    release.wait();
    returned = true;
    return 1.0;
  });
  std::thread scrape([&] { (void)set.Expose(); });
  entered.wait();
  std::atomic<bool> returnedBeforeReset{true};
  std::thread letGo([&] {
    h.Reset();
    returnedBeforeReset = returned.load();
  });
  // Gives the letting go time to reach its wait; the assertion holds however
  // the threads run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.count_down();
  letGo.join();
  scrape.join();
  EXPECT_TRUE(returnedBeforeReset);
}

// An object that owns state and a gauge reading it under its own lock, as
// the service and the event path do: the handle is declared last, so it is
// destroyed first. The state lives on the heap so that AddressSanitizer sees
// a read after it is freed.
class Owner {
 public:
  Owner(MetricSet& set, metrics::Labels labels, std::atomic<int>& misreads)
      : state_(std::make_unique<State>()), misreads_(misreads) {
    gauge_ = set.GaugeFunc("owned", "An owner's state", std::move(labels), [this] {
      // Read from the owner before its lock: a read of a freed owner is
      // reported here rather than lost in a lock on freed memory.
      std::atomic<int>& misreads = misreads_;
      locking::MutexLock lk(mu_);
      if (state_->marker != kAlive) misreads.fetch_add(1);
      return static_cast<double>(state_->reads++);
    });
  }
  ~Owner() {
    // What a read after the handle is gone would see.
    gauge_.Reset();
    locking::MutexLock lk(mu_);
    state_->marker = kDead;
  }

 private:
  static constexpr int kAlive = 42;
  static constexpr int kDead = -1;
  struct State {
    int marker = kAlive;
    std::uint64_t reads = 0;
  };
  locking::Mutex mu_;
  std::unique_ptr<State> state_ AGG_PT_GUARDED_BY(mu_);
  std::atomic<int>& misreads_;
  FuncSeries gauge_;  // reads state_: last, so destroyed first
};

// Scrapes race owners created and destroyed, some on labels of their own,
// some on labels they share (registered again while another owner holds
// them). Run under ThreadSanitizer and AddressSanitizer.
TEST(FuncSeriesStress, ScrapesRaceOwnersComingAndGoing) {
  MetricSet set;
  set.Counter("steady_total", "A series nobody lets go").Inc();
  constexpr int kScrapers = 3;
  constexpr int kMakers = 4;
  constexpr int kOwnersEach = 1500;
  constexpr std::size_t kLiveEach = 6;
  std::atomic<int> misreads{0};
  std::atomic<int> makersLeft{kMakers};
  std::atomic<std::uint64_t> scrapes{0};
  std::atomic<bool> brokenText{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < kScrapers; ++t) {
    threads.emplace_back([&] {
      // At least a few scrapes after the last owner went.
      int after = 0;
      while (after < 3) {
        if (makersLeft.load() == 0) ++after;
        const std::string text = set.Expose();
        if (text.find("insights_aggregator_steady_total 1\n") == std::string::npos) {
          brokenText = true;
        }
        scrapes.fetch_add(1);
      }
    });
  }
  for (int t = 0; t < kMakers; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<Owner>> live;
      for (int i = 0; i < kOwnersEach; ++i) {
        metrics::Labels labels =
            i % 3 == 0 ? metrics::Labels{{"owner", "shared"}}
                       : metrics::Labels{{"owner", std::to_string(t * kOwnersEach + i)}};
        live.push_back(std::make_unique<Owner>(set, std::move(labels), misreads));
        if (live.size() > kLiveEach) {
          // Not always the oldest: owners end in any order.
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(i % live.size()));
        }
      }
      live.clear();
      makersLeft.fetch_sub(1);
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(misreads.load(), 0);
  EXPECT_FALSE(brokenText.load());
  EXPECT_GT(scrapes.load(), 0u);
  // Every owner gone: its family stays described, with no series.
  const std::string text = set.Expose();
  EXPECT_TRUE(text.ends_with("# TYPE insights_aggregator_owned gauge\n")) << text;
}

}  // namespace
