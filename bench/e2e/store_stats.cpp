/*
 * Measures the work a search store did during a benchmark run and prints it, optionally beside a
 * second run. ReadStore() sums the nodes' figures from three HTTP answers into a StoreReading,
 * Subtract() turns the readings from before and after into a StoreDelta, and StoreWorkTable() or
 * ChangedText() renders that through the row list built by Rows(). The parts are tied together by
 * the names of the figures: the prefixes "pool.", "rest." and "index." set while reading decide
 * how a figure is grouped and labelled later. HotThreadsShot is separate and fetches one hot
 * threads report on a background thread, which Wait() joins before handing out the result.
 */
#include "store_stats.h"

#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "pipeline/indices.h"
#include "search_http.h"

namespace e2ebench {

namespace {

// Pairs the key under which a figure is stored with its JSON pointer. The row tables further down
// look figures up by the same keys, so a key renamed here must be renamed there too, or its row
// disappears.
struct Field {
  const char* name;     // in the reading
  const char* pointer;  // inside one node's answer
};

// Node-level figures that only grow.
constexpr Field kNodeCounters[] = {
    {"indexing.index_total", "/indices/indexing/index_total"},
    {"indexing.index_time_in_millis", "/indices/indexing/index_time_in_millis"},
    {"search.query_total", "/indices/search/query_total"},
    {"search.query_time_in_millis", "/indices/search/query_time_in_millis"},
    {"search.fetch_total", "/indices/search/fetch_total"},
    {"search.fetch_time_in_millis", "/indices/search/fetch_time_in_millis"},
    {"refresh.total", "/indices/refresh/total"},
    {"refresh.total_time_in_millis", "/indices/refresh/total_time_in_millis"},
    {"refresh.external_total", "/indices/refresh/external_total"},
    {"refresh.external_total_time_in_millis", "/indices/refresh/external_total_time_in_millis"},
    {"flush.total", "/indices/flush/total"},
    {"flush.total_time_in_millis", "/indices/flush/total_time_in_millis"},
    {"merges.total", "/indices/merges/total"},
    {"merges.total_time_in_millis", "/indices/merges/total_time_in_millis"},
    {"merges.total_docs", "/indices/merges/total_docs"},
    {"get.total", "/indices/get/total"},
    {"get.time_in_millis", "/indices/get/time_in_millis"},
    {"process.cpu_ms", "/process/cpu/total_in_millis"},
    {"transport.rx_bytes", "/transport/rx_size_in_bytes"},
    {"transport.tx_bytes", "/transport/tx_size_in_bytes"},
    {"http.total_opened", "/http/total_opened"},
    {"pressure.coordinating_bytes", "/indexing_pressure/memory/total/coordinating_in_bytes"},
};

// Node-level figures that describe a state.
constexpr Field kNodeGauges[] = {
    {"segments.count", "/indices/segments/count"},
    {"translog.operations", "/indices/translog/operations"},
};

// Per index, under the index's "total".
constexpr Field kIndexCounters[] = {
    {"indexing.index_total", "/indexing/index_total"},
    {"indexing.index_time_in_millis", "/indexing/index_time_in_millis"},
    {"search.query_total", "/search/query_total"},
    {"search.query_time_in_millis", "/search/query_time_in_millis"},
    {"search.fetch_total", "/search/fetch_total"},
    {"refresh.total", "/refresh/total"},
    {"refresh.external_total", "/refresh/external_total"},
    {"refresh.total_time_in_millis", "/refresh/total_time_in_millis"},
    {"merges.total", "/merges/total"},
    {"merges.total_time_in_millis", "/merges/total_time_in_millis"},
    {"merges.total_docs", "/merges/total_docs"},
};

// A number at `pointer`, whatever its JSON type; false when absent.
bool Number(simdjson::dom::element e, const char* pointer, long long& out) {
  // In simdjson, get() returns an error code and 0 means success, hence the negated tests. Signed
  // is tried first, then unsigned for values above the signed range, then double, whose fraction
  // is cut off: 12.7 becomes 12. When nothing fits, out keeps its old value.
  simdjson::dom::element v;
  if (e.at_pointer(pointer).get(v)) return false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  if (!v.get_int64().get(i)) {
    out = i;
  } else if (!v.get_uint64().get(u)) {
    out = static_cast<long long>(u);
  } else if (!v.get_double().get(d)) {
    out = static_cast<long long>(d);
  } else {
    return false;
  }
  return true;
}

// The "nodes" object of an answer.
bool Nodes(simdjson::dom::parser& parser, std::string_view body, simdjson::dom::object& nodes) {
  // The object handed back points into memory owned by the parser, so the caller's parser must
  // outlive it and must not parse anything else meanwhile.
  simdjson::dom::element root;
  if (parser.parse(body.data(), body.size()).get(root)) return false;
  return !root["nodes"].get_object().get(nodes);
}

}  // namespace

// Adds each node's figures to what r already holds, so two nodes with 300 and 200 queries give
// 500. Returns false, with r untouched, when the body is not JSON or has no "nodes" object.
bool AddNodeStats(std::string_view body, StoreReading& r) {
  simdjson::dom::parser parser;
  simdjson::dom::object nodes;
  if (!Nodes(parser, body, nodes)) return false;
  for (auto [id, node] : nodes) {
    long long n = 0;
    for (const Field& f : kNodeCounters) {
      // A figure the node does not report creates no entry. That keeps "not reported" apart from
      // 0, which Has() relies on and the table prints as "-".
      if (Number(node, f.pointer, n)) r.counters[f.name] += n;
    }
    for (const Field& f : kNodeGauges) {
      if (Number(node, f.pointer, n)) r.gauges[f.name] += n;
    }
    simdjson::dom::object pools;
    // get() yields nonzero on failure, so a node without thread pools is skipped here, after its
    // other figures have been added.
    if (node["thread_pool"].get_object().get(pools)) continue;
    for (auto [name, pool] : pools) {
      const std::string prefix = "pool." + std::string(name);
      // Builds keys such as "pool.write.completed", which Rows() takes apart again at the last
      // dot.
      if (Number(pool, "/completed", n)) r.counters[prefix + ".completed"] += n;
      if (Number(pool, "/rejected", n)) r.counters[prefix + ".rejected"] += n;
    }
  }
  return true;
}

// Stores the number of requests per REST action as "rest." plus the action's name, summed over the
// nodes; nodes without "rest_actions" are skipped.
bool AddNodeUsage(std::string_view body, StoreReading& r) {
  simdjson::dom::parser parser;
  simdjson::dom::object nodes;
  if (!Nodes(parser, body, nodes)) return false;
  for (auto [id, node] : nodes) {
    simdjson::dom::object actions;
    if (node["rest_actions"].get_object().get(actions)) continue;
    for (auto [action, count] : actions) {
      long long n = 0;
      // The empty JSON pointer means the element itself, as each action's value is a plain number
      // rather than an object.
      if (Number(count, "", n)) r.counters["rest." + std::string(action)] += n;
    }
  }
  return true;
}

// Stores figures as "index.", the index name, a dot and the field name, a form that Rows()
// rebuilds letter for letter. An index without a "total" object is skipped and does not make the
// call fail.
bool AddIndexStats(std::string_view body, StoreReading& r) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::object indices;
  if (parser.parse(body.data(), body.size()).get(root)) return false;
  // No index of the list exists (yet): nothing to add.
  if (root["indices"].error() == simdjson::NO_SUCH_FIELD && !root["_all"].error()) return true;
  // With the case of no index handled above, a body that still lacks an "indices" object is not a
  // usable answer, for instance an error report.
  if (root["indices"].get_object().get(indices)) return false;
  for (auto [index, stats] : indices) {
    simdjson::dom::element total;
    if (stats["total"].get(total)) continue;
    const std::string prefix = "index." + std::string(index) + ".";
    for (const Field& f : kIndexCounters) {
      long long n = 0;
      if (Number(total, f.pointer, n)) r.counters[prefix + f.name] += n;
    }
  }
  return true;
}

// Sends three requests one after another, so the figures do not come from a single instant. A
// failed request only adds a note to r.error and the others still run, which means a reading with
// an error may hold part of the figures.
StoreReading ReadStore(const std::string& plainBase) {
  StoreReading r;
  // Joins the notes with "; " so that several failures fit in one string.
  auto note = [&](const std::string& what) { r.error += (r.error.empty() ? "" : "; ") + what; };
  auto stats = testsupport::Http(
      "GET", plainBase,
      "_nodes/stats/indices,thread_pool,process,transport,http,indexing_pressure");
  // The note also appears with status 200, when the answer arrived but could not be parsed.
  if (stats.status != 200 || !AddNodeStats(stats.body, r)) {
    note("_nodes/stats: status " + std::to_string(stats.status));
  }
  auto usage = testsupport::Http("GET", plainBase, "_nodes/usage");
  if (usage.status != 200 || !AddNodeUsage(usage.body, r)) {
    note("_nodes/usage: status " + std::to_string(usage.status));
  }
  // The request names three indices, and ignore_unavailable in it keeps one that does not exist
  // yet from failing the whole request.
  const std::string indices = std::string(pipeline::VolumeSummaryIndex) + "," +
                              std::string(pipeline::FileInfoIndex) + "," +
                              std::string(pipeline::StatusSummaryIndex);
  auto index = testsupport::Http(
      "GET", plainBase,
      indices + "/_stats/indexing,search,refresh,merge?ignore_unavailable=true&level=indices");
  if (index.status != 200 || !AddIndexStats(index.body, r)) {
    note("index stats: status " + std::to_string(index.status));
  }
  return r;
}

// Looks among the counters first and then the gauges. An unknown name gives 0, just like a figure
// that did not change; Has() tells the two apart.
long long StoreDelta::Get(const std::string& name) const {
  auto it = counters.find(name);
  if (it != counters.end()) return it->second;
  it = gauges.find(name);
  return it == gauges.end() ? 0 : it->second;
}

// Gauges and counters are treated differently: a gauge describes a state, so its value from the
// second reading is taken as it is. Names found only in the first reading are dropped, and the
// errors of both readings are kept.
StoreDelta Subtract(const StoreReading& before, const StoreReading& after) {
  StoreDelta d;
  for (const auto& [name, n] : after.counters) {
    auto it = before.counters.find(name);
    const long long start = it == before.counters.end() ? 0 : it->second;
    // A counter below its start must have begun again from 0, as after a restart, so its whole
    // value is taken. From 900 to 1000 gives 100; from 900 to 40 gives 40.
    d.counters[name] = n >= start ? n - start : n;
  }
  d.gauges = after.gauges;
  d.error = before.error.empty() ? after.error
                                 : before.error + (after.error.empty() ? "" : "; " + after.error);
  return d;
}

// ---- hot threads ----------------------------------------------------------------

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Carriage returns are removed at the end only, where lines ending in "\r\n" leave them after
  // the split at '\n'.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Walks the report line by line, remembering the node from the latest ":::" header and attaching
// it to the thread lines that follow. Stack frames and other lines are ignored.
std::vector<HotThread> ParseHotThreads(std::string_view text) {
  std::vector<HotThread> out;
  std::string node;
  while (!text.empty()) {
    // Without a newline the last line runs to the end of the text, and the second min() below
    // stops remove_prefix from going past it.
    const std::size_t nl = std::min(text.find('\n'), text.size());
    const std::string_view line = Trim(text.substr(0, nl));
    text.remove_prefix(std::min(nl + 1, text.size()));
    // ::: {name}{id}{ephemeral id}{host}{address}{roles}...
    if (line.starts_with(":::")) {
      // If there is no '{', the search for '}' starts at npos and fails too, so a header without a
      // name leaves node empty instead of keeping the previous one.
      const std::size_t open = line.find('{');
      const std::size_t close = line.find('}', open);
      node = open == std::string_view::npos || close == std::string_view::npos
                 ? std::string()
                 : std::string(line.substr(open + 1, close - open - 1));
      continue;
    }
    // 12.5% (62.4ms out of 500ms) cpu usage by thread 'opensearch[n][write][T#1]'
    const std::size_t pct = line.find("% (");
    if (pct == std::string_view::npos || line.find(" usage by thread ") == std::string_view::npos) {
      continue;
    }
    // The text before "% (" must be a number up to its last character: "12.5" passes, while a line
    // with other words in front of the percentage is dropped.
    const std::string number(line.substr(0, pct));
    char* end = nullptr;
    const double p = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) continue;
    out.push_back({node, p, std::string(line)});
  }
  return out;
}

// The background thread works on this object through a plain pointer, so it must stay alive until
// the thread is joined; the destructor's Wait() sees to that.
struct HotThreadsShot::State {
  std::string base, path;
  std::mutex mu;
  bool started = false;           // guarded by mu
  std::jthread thread;            // guarded by mu
  HotThreadsShot::Result result;  // written by the thread, read after it is joined
};

HotThreadsShot::HotThreadsShot(std::string plainBase, std::string path)
    : state_(std::make_unique<State>()) {
  state_->base = std::move(plainBase);
  state_->path = std::move(path);
}

HotThreadsShot::~HotThreadsShot() { Wait(); }

// Returns without waiting for the store, since the request runs on the new thread. started is
// never reset, so further calls do nothing and one object yields one report at most.
void HotThreadsShot::Take() {
  std::lock_guard lk(state_->mu);
  if (state_->started) return;
  state_->started = true;
  state_->thread = std::jthread([s = state_.get()] {
    Result r;
    r.taken = true;
    auto a = testsupport::Http(
        "GET", s->base, "_nodes/hot_threads?threads=5&interval=500ms&ignore_idle_threads=true");
    if (a.status != 200) {
      r.error = "hot threads: status " + std::to_string(a.status);
    } else {
      std::ofstream out(s->path);
      out << a.body;
      out.close();
      // Tested after close(), because buffered data may be written only then and a full disk would
      // show up no earlier. The threads are parsed even if the file could not be written.
      if (!out) r.error = "cannot write " + s->path;
      r.threads = ParseHotThreads(a.body);
    }
    // Written without the lock: Wait() reads the result after the join, which makes this write
    // visible to it.
    s->result = std::move(r);
  });
}

// Without an earlier Take() there is no thread to join and the result is the default one. Later
// calls find the thread already moved away and return the same result again.
HotThreadsShot::Result HotThreadsShot::Wait() {
  std::jthread thread;
  {
    std::lock_guard lk(state_->mu);
    // Moved out under the lock but joined without it, so a call to Take() in the meantime is not
    // held up for the length of the request.
    thread = std::move(state_->thread);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard lk(state_->mu);
  return state_->result;
}

// ---- the comparison ---------------------------------------------------------------

namespace {

// Decides how a row is printed: kBytes is divided by 1024, and kAtEnd marks a state, which gets no
// value per 1000 files. kCount and kMillis are printed alike.
enum class Unit { kCount, kMillis, kBytes, kAtEnd };

// Must equal the name of the first entry in kFixedRows, or the measured CPU time gets no row.
constexpr const char* kMeasuredCPU = "measured.cpu_ms";

// Holds strings rather than pointers because the names and labels of pools, requests and indices
// are put together at run time.
struct Row {
  std::string name;  // in the delta
  std::string label;
  Unit unit;
};

// The order here is the order in the table. A node figure without a prefix that is not listed gets
// no row, even though it is read.
constexpr struct {
  const char* name;
  const char* label;
  Unit unit;
} kFixedRows[] = {
    {"measured.cpu_ms", "cpu ms (as in the store cost line)", Unit::kMillis},
    {"process.cpu_ms", "cpu ms (the store's own, <=1 s behind)", Unit::kMillis},
    {"indexing.index_total", "indexing: operations", Unit::kCount},
    {"indexing.index_time_in_millis", "indexing: ms", Unit::kMillis},
    {"search.query_total", "search: queries (per shard)", Unit::kCount},
    {"search.query_time_in_millis", "search: query ms", Unit::kMillis},
    {"search.fetch_total", "search: fetches", Unit::kCount},
    {"search.fetch_time_in_millis", "search: fetch ms", Unit::kMillis},
    {"refresh.total", "refresh: all (per shard)", Unit::kCount},
    {"refresh.external_total", "refresh: external", Unit::kCount},
    {"refresh.total_time_in_millis", "refresh: ms", Unit::kMillis},
    {"flush.total", "flush: count", Unit::kCount},
    {"flush.total_time_in_millis", "flush: ms", Unit::kMillis},
    {"merges.total", "merges: count", Unit::kCount},
    {"merges.total_time_in_millis", "merges: ms", Unit::kMillis},
    {"merges.total_docs", "merges: documents", Unit::kCount},
    {"get.total", "get: count", Unit::kCount},
    {"get.time_in_millis", "get: ms", Unit::kMillis},
    {"http.total_opened", "http connections opened", Unit::kCount},
    {"pressure.coordinating_bytes", "bulk bodies taken (KiB)", Unit::kBytes},
    {"transport.rx_bytes", "transport received (KiB)", Unit::kBytes},
    {"segments.count", "segments at the end", Unit::kAtEnd},
    {"translog.operations", "translog operations at the end", Unit::kAtEnd},
};

// Per-index fields worth a row, with their short labels.
constexpr struct {
  // The part of the key after the index name, as stored by AddIndexStats().
  const char* field;
  const char* label;
  Unit unit;
} kIndexRows[] = {
    {"indexing.index_total", "indexing", Unit::kCount},
    {"indexing.index_time_in_millis", "indexing ms", Unit::kMillis},
    {"search.query_total", "queries", Unit::kCount},
    {"search.query_time_in_millis", "query ms", Unit::kMillis},
    {"refresh.total", "refreshes", Unit::kCount},
    {"refresh.total_time_in_millis", "refresh ms", Unit::kMillis},
    {"merges.total", "merges", Unit::kCount},
    {"merges.total_time_in_millis", "merge ms", Unit::kMillis},
};

// The requests only the benchmark sends to watch the store, the same few in
// every run.
bool OwnReading(std::string_view name) {
  // Compared with the whole key, so the names carry the "rest." prefix that AddNodeUsage() adds.
  for (std::string_view own :
       {"rest.nodes_stats_action", "rest.nodes_usage_action", "rest.indices_stats_action",
        "rest.nodes_hot_threads_action", "rest.cat_threadpool_action", "rest.cat_nodes_action"}) {
    if (name == own) return true;
  }
  return false;
}

// True for a figure that was reported, even with the value 0.
bool Has(const StoreDelta& d, const std::string& name) {
  return d.counters.contains(name) || d.gauges.contains(name);
}
bool Changed(const StoreDelta& d, const std::string& name) { return d.Get(name) != 0; }

// The rows for these deltas, in table order.
std::vector<Row> Rows(const std::vector<const StoreDelta*>& ds) {
  // One run that meets the condition is enough for a row, so both runs share the same rows and a
  // figure seen in only one of them is still shown.
  auto any = [&](auto pred) {
    for (const StoreDelta* d : ds) {
      if (pred(*d)) return true;
    }
    return false;
  };
  std::vector<Row> rows;
  // A figure that stayed 0 in every run says nothing; a state is always
  // worth its row.
  for (const auto& f : kFixedRows) {
    if (any([&](const StoreDelta& d) {
          return f.unit == Unit::kAtEnd ? Has(d, f.name) : Changed(d, f.name);
        })) {
      rows.push_back({f.name, f.label, f.unit});
    }
  }
  // Thread pools, REST requests and per-index figures where one changed,
  // in name order over every delta.
  std::map<std::string, Row> pools, rest;
  for (const StoreDelta* d : ds) {
    // Going through each delta finds names that only one run has. A name present in both is met
    // twice, and emplace() keeps the first row.
    for (const auto& [name, n] : d->counters) {
      if (!any([&](const StoreDelta& e) { return Changed(e, name); })) continue;
      if (name.starts_with("pool.")) {
        // For "pool.write.completed" the last dot is at 10, so the pool is the 5 characters from
        // position 5, "write", and the rest is "completed"; the label reads "pool write:
        // completed".
        const std::size_t dot = name.rfind('.');
        const std::string pool = name.substr(5, dot - 5), what = name.substr(dot + 1);
        pools.emplace(name, Row{name, "pool " + pool + ": " + what, Unit::kCount});
      } else if (name.starts_with("rest.") && !OwnReading(name)) {
        rest.emplace(name, Row{name, "requests: " + name.substr(5), Unit::kCount});
      }
    }
  }
  // Pools come before requests; within each group the map supplies the name order.
  for (auto* group : {&pools, &rest}) {
    for (auto& [name, row] : *group) rows.push_back(std::move(row));
  }
  for (std::string_view idx :
       {pipeline::FileInfoIndex, pipeline::VolumeSummaryIndex, pipeline::StatusSummaryIndex}) {
    // "insights_file_info" -> "file_info"
    std::string_view shortName = idx;
    if (shortName.starts_with("insights_")) shortName.remove_prefix(9);
    for (const auto& f : kIndexRows) {
      const std::string name = "index." + std::string(idx) + "." + f.field;
      if (any([&](const StoreDelta& d) { return Changed(d, name); })) {
        rows.push_back({name, std::string(shortName) + ": " + f.label, f.unit});
      }
    }
  }
  return rows;
}

// Gives "-" for a figure that was not reported, as opposed to "0" for one that did not move. A
// kBytes value of 2048 prints as "2".
std::string Total(const StoreDelta& d, const Row& row) {
  const long long n = d.Get(row.name);
  if (!Has(d, row.name)) return "-";
  char buf[32];
  if (row.unit == Unit::kBytes) {
    std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(n) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%lld", n);
  }
  return buf;
}

double Per1000(const StoreWork& w, const Row& row) {
  const double n =
      static_cast<double>(w.delta.Get(row.name)) / (row.unit == Unit::kBytes ? 1024.0 : 1.0);
  // 250 ms over 5000 files gives 1000 * 250 / 5000 = 50. A run without files gives 0 instead of a
  // division by zero.
  return w.files > 0 ? 1000.0 * n / w.files : 0;
}

// Uses fewer decimals as the number grows: 123.4 prints as "123", 12.34 as "12.3" and 1.234 as
// "1.23", while exactly 0 prints without decimals. With sign set, positive numbers and 0 get a
// "+".
std::string Number(double x, bool sign) {
  char buf[32];
  const double a = x < 0 ? -x : x;
  const char* format = a >= 100 || a == 0 ? (sign ? "%+.0f" : "%.0f")
                       : a >= 10          ? (sign ? "%+.1f" : "%.1f")
                                          : (sign ? "%+.2f" : "%.2f");
  std::snprintf(buf, sizeof buf, format, x);
  return buf;
}

// The delta with the CPU measured from outside as one more figure.
StoreWork WithCPU(const StoreWork& w) {
  StoreWork out = w;
  // A negative cpuMs means there is no measurement; the figure is then left out, not stored as 0.
  if (w.cpuMs >= 0) out.delta.counters[kMeasuredCPU] = std::llround(w.cpuMs);
  return out;
}

}  // namespace

std::string StoreWorkTable(const StoreWork& serviceIn, const StoreWork* directIn) {
  const StoreWork service = WithCPU(serviceIn);
  // The copies stay in local variables because ds and direct point into them until the table is
  // finished.
  const std::optional<StoreWork> directCopy =
      directIn ? std::optional<StoreWork>(WithCPU(*directIn)) : std::nullopt;
  const StoreWork* direct = directCopy ? &*directCopy : nullptr;
  std::vector<const StoreDelta*> ds = {&service.delta};
  if (direct) ds.push_back(&direct->delta);
  std::string out;
  char line[256];
  if (direct) {
    // The column widths must match those of the rows below, and the same holds for the narrower
    // form without a direct run.
    std::snprintf(line, sizeof line, "           %-38s %11s %9s %11s %9s %10s\n", "", "aggregator",
                  "/1000", "direct", "/1000", "extra/1000");
  } else {
    std::snprintf(line, sizeof line, "           %-38s %11s %9s\n", "", "aggregator", "/1000");
  }
  out += line;
  for (const Row& row : Rows(ds)) {
    const bool atEnd = row.unit == Unit::kAtEnd;
    const bool inService = Has(service.delta, row.name);
    const std::string s1 = atEnd || !inService ? "" : Number(Per1000(service, row), false);
    if (direct) {
      const bool inDirect = Has(direct->delta, row.name);
      const std::string s2 = atEnd || !inDirect ? "" : Number(Per1000(*direct, row), false);
      // A difference is shown only where both runs reported the figure: 52.0 against 40.5 per 1000
      // files gives "+11.5".
      const std::string extra = atEnd || !inService || !inDirect
                                    ? ""
                                    : Number(Per1000(service, row) - Per1000(*direct, row), true);
      std::snprintf(line, sizeof line, "           %-38s %11s %9s %11s %9s %10s\n",
                    row.label.c_str(), Total(service.delta, row).c_str(), s1.c_str(),
                    Total(direct->delta, row).c_str(), s2.c_str(), extra.c_str());
    } else {
      std::snprintf(line, sizeof line, "           %-38s %11s %9s\n", row.label.c_str(),
                    Total(service.delta, row).c_str(), s1.c_str());
    }
    out += line;
  }
  auto own = [](const StoreWork& w) {
    return std::to_string(w.docPolls) + " counts of the file index (without a refresh), " +
           std::to_string(w.poolSamples) + " _cat/thread_pool";
  };
  // Appended as a string and not through line, whose 256 characters would cut this note short.
  out += "           the benchmark's own requests are in these counts: aggregator run " +
         own(service) + (direct ? "; direct run " + own(*direct) : "") +
         " (its readings of the store's figures are left out of the requests; figures that "
         "stayed 0 are left out)\n";
  return out;
}

// Lists the changed counters in table order on one line, for example "flush: count 1, get: count
// 12", or returns "nothing" when none changed.
std::string ChangedText(const StoreDelta& delta, double cpuMs) {
  StoreDelta d = delta;
  if (cpuMs >= 0) d.counters[kMeasuredCPU] = std::llround(cpuMs);
  std::string out;
  for (const Row& row : Rows({&d})) {
    // Rows() includes states whether or not they changed, so they are dropped here: a segment
    // count at the end is not work done.
    if (row.unit == Unit::kAtEnd || !Changed(d, row.name)) continue;
    out += (out.empty() ? "" : ", ") + row.label + " " + Total(d, row);
  }
  return out.empty() ? "nothing" : out;
}

}  // namespace e2ebench
