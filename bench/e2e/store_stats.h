// Where the search store's time goes during a measurement, as the store
// itself counts it: its operation counters (indexing, searches, refreshes,
// flushes, merges...), the tasks its thread pools completed and the REST
// requests it took by kind, read at the start and the end of a run and
// subtracted; and its hot threads, taken once in the middle of a run.
//
// Parsing and arithmetic are kept apart from the requests so that they can
// be tested on fixed answers.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace e2ebench {

// The store's figures at one moment, summed over its nodes. Names:
//   "indexing.index_total", "refresh.total_time_in_millis", ...  node-level
//       operation counters (the node's indices section, its path inside it)
//   "process.cpu_ms" (every node's own figure; the store refreshes it once a
//       second, so it may be that much behind), "transport.rx_bytes",
//       "http.total_opened",
//   "pressure.coordinating_bytes" (bulk bodies taken as coordinating node)
//   "pool.<name>.completed", "pool.<name>.rejected"  thread pools
//   "rest.<action>"  REST requests taken, by handler ("bulk_action")
//   "index.<index>.<section>.<field>"  per insight index (all copies)
struct StoreReading {
  std::map<std::string, long long> counters;  // only grow while the store runs
  std::map<std::string, long long> gauges;    // a state ("segments.count")
  std::string error;                          // what could not be read; the rest still counts
};

// Adds what a `_nodes/stats` answer holds (indices, thread_pool, process,
// transport, http, indexing_pressure), summed over the nodes. False when the
// body is not a nodes answer.
bool AddNodeStats(std::string_view body, StoreReading& r);
// Adds the REST request counts of a `_nodes/usage` answer, summed over the
// nodes.
bool AddNodeUsage(std::string_view body, StoreReading& r);
// Adds the per-index figures of an `<indices>/_stats/...` answer (each
// index's "total": primaries and replicas).
bool AddIndexStats(std::string_view body, StoreReading& r);

// The store's figures now (three requests to the plain port); what failed
// is in `error`.
StoreReading ReadStore(const std::string& plainBase);

// What happened between two readings: counters subtracted (one missing at
// the start counts from 0; one lower at the end restarted, e.g. its index
// was created again, and counts from 0 too), gauges as at the end.
struct StoreDelta {
  std::map<std::string, long long> counters;
  std::map<std::string, long long> gauges;
  std::string error;  // of either reading
  long long Get(const std::string& name) const;
};
StoreDelta Subtract(const StoreReading& before, const StoreReading& after);

// One busy thread of a hot threads answer.
struct HotThread {
  std::string node;  // the node's name
  double percent = 0;
  std::string line;  // the thread's first line, as the store wrote it, trimmed
};
std::vector<HotThread> ParseHotThreads(std::string_view text);

// Takes the store's hot threads once (`_nodes/hot_threads?threads=5&
// interval=500ms&ignore_idle_threads=true`) on a thread of its own and keeps
// the answer in `path`. Take() may be called from any thread, as often as
// one likes: only the first call asks.
class HotThreadsShot {
 public:
  HotThreadsShot(std::string plainBase, std::string path);
  ~HotThreadsShot();
  HotThreadsShot(const HotThreadsShot&) = delete;
  HotThreadsShot& operator=(const HotThreadsShot&) = delete;

  void Take();
  struct Result {
    bool taken = false;
    std::string error;  // the request failed or the file could not be written
    std::vector<HotThread> threads;
  };
  // Waits for the answer.
  Result Wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What one path cost the store, for the comparison table.
struct StoreWork {
  StoreDelta delta;  // from the start of the run to its last file visible
  double files = 0;  // files written in that span
  // The store's CPU in that span as measured from outside (/proc), as the
  // benchmark's "store cost" line; < 0 when not known.
  double cpuMs = -1;
  // Requests the benchmark itself sent in that span, which the counters
  // include: polls of the file index (a refresh and a count each) and
  // samples of the write pool (a _cat/thread_pool each).
  std::size_t docPolls = 0;
  std::size_t poolSamples = 0;
};

// The table that sets the two paths side by side: each figure in total and
// per 1000 files, and how much more per 1000 files the service asked than
// the direct load. Only the figures that changed in either path (and the
// states at the end); the requests the benchmark sends to read the store
// (stats, usage, hot threads, _cat) are left out.
// direct may be null (no direct run): the service's column alone.
std::string StoreWorkTable(const StoreWork& service, const StoreWork* direct);

// The figures that changed, on one line, with the CPU measured from outside
// first when known: "cpu ms 1234, refresh: all 12, ..." (for a span with no
// files, such as the recounts after the last file).
std::string ChangedText(const StoreDelta& d, double cpuMs = -1);

}  // namespace e2ebench
