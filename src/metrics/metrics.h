// Process metrics in the Prometheus text format (version 0.0.4).
//
// Counters, gauges and histograms live in one process-wide registry. A series
// is registered once with its name, help text and labels (fixed from then on)
// and kept as a reference; updating it is a few atomic operations, with no
// lock and no allocation, so it may sit on the event path.
//
//   metrics::Counter& done = metrics::Registry().Counter(
//       "events_finished_total", "Events handled to the end", {{"kind", "fileInfo"}});
//   done.Inc();
//
// Every name is exposed with the prefix "insights_aggregator_" (pass the name
// without it). Registering the same name and labels again returns the same
// series; one name keeps one type and one help text (a mismatch is a
// programming error and aborts). Names follow [a-zA-Z_][a-zA-Z0-9_]*, label
// names the same without a leading "__"; "le" is reserved for histograms.
//
// A few standard families carry no prefix (process_cpu_seconds_total...):
// pass metrics::Unprefixed("process_open_fds") as the name.
//
// Thread-safety: registration, Remove and Expose may be called from any
// thread (they take the registry's lock); updates and reads of a series never
// lock. A series lives as long as its registry, also after Remove (which only
// takes it out of the exposition), so a reference kept elsewhere never
// dangles.
//
// A series read by a function (GaugeFunc, CounterFunc) belongs to whoever
// holds the FuncSeries its registration returns; the function reads that
// owner's state, so the owner keeps the handle as a member destroyed before
// that state. Expose takes the families, the series and their read functions
// under the registry's lock, lets it go, and only then runs the functions and
// formats: no read function ever runs under the registry's lock, so a
// function may take any lock of its owner's and the registry's lock orders
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "locking/mutex.h"

namespace metrics {

inline constexpr std::string_view kPrefix = "insights_aggregator_";

using Labels = std::vector<std::pair<std::string, std::string>>;

// A family's name as registered: exposed with kPrefix unless made with
// Unprefixed.
class Name {
 public:
  Name(std::string_view name) : text_(name) {}    // NOLINT: a plain name is the usual case
  Name(const char* name) : text_(name) {}         // NOLINT
  Name(const std::string& name) : text_(name) {}  // NOLINT
  friend Name Unprefixed(std::string_view name);
  std::string_view Text() const { return text_; }
  bool Prefixed() const { return prefixed_; }

 private:
  std::string_view text_;
  bool prefixed_ = true;
};
inline Name Unprefixed(std::string_view name) {
  Name n(name);
  n.prefixed_ = false;
  return n;
}

// A value that only goes up (events, requests, bytes).
class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down (state, connections, held bytes).
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double d) { value_.fetch_add(d, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets with fixed upper bounds (durations,
// sizes). The bounds are fixed at registration.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;                      // ascending
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<double> sum_{0};
};

// Bucket bounds: `count` bounds from `start`, each `factor` times the last.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

class MetricSet;

// The registration of a series read by a function: destroying it (or Reset)
// takes the series out of the exposition. Movable, not copyable; a handle
// made by default or moved from holds nothing. It must not outlive its set.
//
// A read in progress keeps what it reads alive: Expose runs the function with
// the series' own lock held (one per series, nothing else under it but what
// the function takes), and the handle's destruction, once the series is
// unlinked, takes that lock, so it waits for a call under way; from then on
// the function is never called again (its captures are destroyed outside
// every lock). Hence the handle must not be destroyed while holding a lock
// its function takes, nor from within the function.
//
// Registering the same name and labels again while a handle lives points the
// series at the new function; the older handle then takes nothing out.
class [[nodiscard]] FuncSeries {
 public:
  FuncSeries() = default;
  FuncSeries(FuncSeries&& other) noexcept;
  FuncSeries& operator=(FuncSeries&& other) noexcept;
  FuncSeries(const FuncSeries&) = delete;
  FuncSeries& operator=(const FuncSeries&) = delete;
  ~FuncSeries() { Reset(); }

  // Takes the series out now (waiting for a read in progress); nothing
  // happens when the handle holds none.
  void Reset();
  bool Registered() const { return reader_ != nullptr; }

 private:
  friend class MetricSet;
  struct Reader;
  FuncSeries(MetricSet* set, std::shared_ptr<Reader> reader)
      : set_(set), reader_(std::move(reader)) {}

  MetricSet* set_ = nullptr;
  std::shared_ptr<Reader> reader_;
};

class MetricSet {
 public:
  metrics::Counter& Counter(Name name, std::string_view help, Labels labels = {});
  metrics::Gauge& Gauge(Name name, std::string_view help, Labels labels = {});
  metrics::Histogram& Histogram(Name name, std::string_view help, std::vector<double> bounds,
                                Labels labels = {});
  // A gauge whose value is asked for at each exposition (state that lives
  // elsewhere: the log level, whether a store is reachable), exposed while
  // the returned handle lives. `read` runs outside the registry's lock, under
  // its series' own (see FuncSeries), on the thread that calls Expose.
  FuncSeries GaugeFunc(Name name, std::string_view help, Labels labels,
                       std::function<double()> read);
  // The same for a counter kept elsewhere (the process's CPU time).
  FuncSeries CounterFunc(Name name, std::string_view help, Labels labels,
                         std::function<double()> read);

  // Takes a series out of the exposition (a partition this instance no
  // longer holds); its family stays, with its HELP and TYPE lines. Registering
  // the same labels again starts a new series at 0. Nothing happens when
  // the series is not registered.
  void Remove(Name name, const Labels& labels);

  // Every series in the text format 0.0.4, families in registration order.
  // The read functions run after the registry's lock is let go.
  std::string Expose() const AGG_EXCLUDES(mu_);

 private:
  friend class FuncSeries;
  using Reader = FuncSeries::Reader;
  enum class Type { kCounter, kGauge, kHistogram };
  // Fixed once registered but `reader`, which a registration again replaces
  // (under mu_). One with a value kept here lives as long as the set (after
  // Remove in removed_); one read by a function is freed once its handle
  // unlinked it and no exposition that took it still formats it.
  struct Series {
    Labels labels;
    std::unique_ptr<metrics::Counter> counter;
    std::unique_ptr<metrics::Gauge> gauge;
    std::unique_ptr<metrics::Histogram> histogram;
    std::shared_ptr<Reader> reader;  // set for a series read by a function
  };
  // Never freed before the set: an exposition reads the name, help and type
  // (fixed at registration) after letting the lock go.
  struct Family {
    std::string name;  // as exposed, with the prefix unless unprefixed
    std::string help;
    Type type;
    std::vector<std::shared_ptr<Series>> series;
  };
  Series& Find(Name name, std::string_view help, Type type, Labels labels, bool* created)
      AGG_REQUIRES(mu_);
  FuncSeries RegisterFunc(Name name, Type type, std::string_view help, Labels labels,
                          std::function<double()> read) AGG_EXCLUDES(mu_);
  // Takes the series `reader` is read through out of its family, if it still is.
  void Unlink(const Reader& reader) AGG_EXCLUDES(mu_);
  // Runs a series' read function under the series' lock; nothing once its
  // handle has let go. Never under the registry's lock.
  std::optional<double> Read(Reader& reader) const AGG_EXCLUDES(mu_);
  // The lock boundary of Expose: what it formats is taken under mu_ here,
  // everything after runs without it.
  struct Taken;
  Taken Take() const AGG_EXCLUDES(mu_);
  void Format(const Taken& taken, std::string& out) const AGG_EXCLUDES(mu_);

  mutable locking::Mutex mu_;
  std::vector<std::unique_ptr<Family>> families_ AGG_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Series>> removed_ AGG_GUARDED_BY(mu_);  // kept for references
};

// The process-wide registry; the liveness server exposes it on GET /metrics.
MetricSet& Registry();

// The exposition's content type.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
