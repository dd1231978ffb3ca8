// The handlers' verdicts on what the store answers: what is retried (and
// only that), what is refused for good, what counts as written. The store's
// side is a scripted HTTP peer; the store itself is exercised by the
// integration and fault tests.
#include "pipeline/handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "fake_store.h"
#include "log_capture.h"
#include "metrics/metrics.h"
#include "pipeline/aggregation.h"

namespace {

using pipeline::Attempt;
using pipeline::Event;
using search_store_test::FakeStore;

constexpr const char* kChunk =
    R"({"volumeID":"7","chunkNo":1,"files":[)"
    R"({"fileid":"f1","volid":"7","scannerrunid":3,"runid":3,"action":"Create"},)"
    R"({"fileid":"f2","volid":"7","scannerrunid":3,"runid":3,"action":"Modify"},)"
    R"({"fileid":"f3","volid":"7","scannerrunid":3,"runid":3,"action":"Create"}]})";

std::string Item(const char* action, const char* id, int status, const char* errType = nullptr) {
  std::string s = std::string(R"({")") + action + R"(":{"_index":"insights_file_info","_id":")" +
                  id + R"(","status":)" + std::to_string(status);
  if (errType != nullptr) {
    s += std::string(R"(,"error":{"type":")") + errType + R"(","reason":"because"})";
  }
  return s + "}}";
}

std::string Answer(std::initializer_list<std::string> items) {
  std::string s = R"({"took":1,"errors":true,"items":[)";
  bool first = true;
  for (const auto& i : items) {
    if (!first) s += ",";
    s += i;
    first = false;
  }
  return s + "]}";
}

Event MakeEvent(std::string kind, std::string payload) {
  Event ev;
  ev.kind = std::move(kind);
  ev.data.reserve(payload.size() + 64);
  ev.data.append(payload);
  return ev;
}

class Handlers : public ::testing::Test {
 protected:
  Handlers() : os(search_store::Deps::Default()) {
    os.SetConfig(search_store::OSConfig{store.Addr(), false});
    store.Respond([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD") {
        res.status = 200;
        return;
      }
      std::lock_guard lk(mu);
      if (answers.empty()) {
        FakeStore::Default(req, res);
        return;
      }
      auto [status, body] = answers.front();
      answers.pop_front();
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  void Then(int status, std::string body) {
    std::lock_guard lk(mu);
    answers.emplace_back(status, std::move(body));
  }

  static Event Ev(std::string kind, std::string payload) { return MakeEvent(kind, payload); }

  // Runs attempts as the engine would until one is not a retry.
  Attempt Until(Event& ev, int maxAttempts = 5) {
    Attempt a;
    for (int i = 0; i < maxAttempts; ++i) {
      a = handlers.Handle(ev);
      ++ev.attempts;
      if (a.verdict != Attempt::Verdict::kRetry) break;
    }
    return a;
  }

  std::vector<std::string> BulkBodies() const {
    std::vector<std::string> out;
    for (const auto& s : store.Seen()) {
      if (s.target == "/_bulk") out.push_back(s.body);
    }
    return out;
  }

  testsupport::LogCapture log;
  FakeStore store;
  search_store::OpenSearch os;
  std::vector<pipeline::VolMetadataUpdate> refreshes;
  std::vector<pipeline::RefreshAsker> askers;  // who asked each of `refreshes`
  pipeline::EventHandlers handlers{os,
                                   [this](pipeline::VolMetadataUpdate u, std::function<void()> done,
                                          pipeline::RefreshAsker from) {
                                     refreshes.push_back(u);
                                     askers.push_back(std::move(from));
                                     done();
                                   }};
  std::mutex mu;
  std::deque<std::pair<int, std::string>> answers;
};

TEST_F(Handlers, BulkItemVerdicts) {
  struct Case {
    const char* name;
    std::string answer;
    Attempt::Verdict verdict;
    std::vector<std::string> refused;  // document ids, reported when the chunk finishes
    std::vector<const char*> resent;   // ids in the next request
  };
  const Case cases[] = {
      {"all written",
       Answer({Item("create", "f1", 201), Item("update", "f2", 200), Item("create", "f3", 201)}),
       Attempt::Verdict::kDone,
       {},
       {}},
      {"409 on create: the document exists, which is what create means",
       Answer({Item("create", "f1", 409, "version_conflict_engine_exception"),
               Item("update", "f2", 200), Item("create", "f3", 201)}),
       Attempt::Verdict::kDone,
       {},
       {}},
      {"400 mapping error: refused for good, the rest written",
       Answer({Item("create", "f1", 201), Item("update", "f2", 400, "mapper_parsing_exception"),
               Item("create", "f3", 201)}),
       Attempt::Verdict::kDone,
       {"f2"},
       {}},
      {"429 on some items: only those again",
       Answer({Item("create", "f1", 201),
               Item("update", "f2", 429, "es_rejected_execution_exception"),
               Item("create", "f3", 429, "es_rejected_execution_exception")}),
       Attempt::Verdict::kRetry,
       {},
       {"f2", "f3"}},
      {"403 read-only block: retried",
       Answer({Item("create", "f1", 403, "cluster_block_exception"), Item("update", "f2", 200),
               Item("create", "f3", 201)}),
       Attempt::Verdict::kRetry,
       {},
       {"f1"}},
      {"5xx item: retried",
       Answer({Item("create", "f1", 201), Item("update", "f2", 503, "unavailable_shards_exception"),
               Item("create", "f3", 201)}),
       Attempt::Verdict::kRetry,
       {},
       {"f2"}},
      // A refusal met on an attempt that must be retried for other items is
      // still reported once the chunk finishes.
      {"refused and retried items in one answer",
       Answer({Item("create", "f1", 201), Item("update", "f2", 400, "mapper_parsing_exception"),
               Item("create", "f3", 429, "es_rejected_execution_exception")}),
       Attempt::Verdict::kRetry,
       {"f2"},
       {"f3"}},
      {"closed index (400): retried, not refused",
       Answer({Item("create", "f1", 400, "index_closed_exception"),
               Item("update", "f2", 400, "index_closed_exception"), Item("create", "f3", 201)}),
       Attempt::Verdict::kRetry,
       {},
       {"f1", "f2"}},
  };
  for (const auto& c : cases) {
    store.Clear();
    refreshes.clear();
    Then(200, c.answer);
    Event ev = Ev("fileInfo", kChunk);
    Attempt a = handlers.Handle(ev);
    ++ev.attempts;
    EXPECT_EQ(a.verdict, c.verdict) << c.name << ": " << a.reason;
    auto ids = [](const Attempt& at) {
      std::vector<std::string> out;
      for (const auto& r : at.refusals) out.push_back(r.docID);
      return out;
    };
    if (c.verdict != Attempt::Verdict::kRetry) {
      EXPECT_EQ(ids(a), c.refused) << c.name;
      ASSERT_TRUE(a.after) << c.name << ": a written chunk asks for its run's refresh";
      a.after([] {});
      ASSERT_EQ(refreshes.size(), 1u) << c.name;
      EXPECT_EQ(refreshes[0].ID, "vol_7");
      EXPECT_EQ(refreshes[0].ScannerRunID, 3u);
      continue;
    }
    // The retry sends exactly the items that failed, and then succeeds.
    std::string ok = R"({"errors":false,"items":[)";
    for (std::size_t i = 0; i < c.resent.size(); ++i) {
      ok += (i ? "," : "") + Item("update", c.resent[i], 200);
    }
    Then(200, ok + "]}");
    EXPECT_TRUE(a.refusals.empty()) << c.name << ": reported only when the chunk finishes";
    const std::size_t held = ev.stateBytes;
    Attempt again = handlers.Handle(ev);
    EXPECT_EQ(again.verdict, Attempt::Verdict::kDone) << c.name;
    EXPECT_EQ(ids(again), c.refused) << c.name;
    auto bodies = BulkBodies();
    ASSERT_EQ(bodies.size(), 2u) << c.name;
    EXPECT_GE(held, bodies[1].size()) << c.name << ": the lines kept for the retry are counted";
    std::size_t lines = 0;
    for (char ch : bodies[1]) lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 2 * c.resent.size()) << c.name << ": " << bodies[1];
    for (const char* id : c.resent) {
      EXPECT_NE(bodies[1].find(std::string("\"_id\":\"") + id + "\""), std::string::npos)
          << c.name << ": " << bodies[1];
    }
  }
}

TEST_F(Handlers, WholeRequestVerdicts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Attempt::Verdict verdict;
  };
  const Case cases[] = {
      {"503", 503, R"({"error":{"type":"x","reason":"y"},"status":503})", Attempt::Verdict::kRetry},
      {"429", 429, R"({"error":{"type":"x","reason":"y"},"status":429})", Attempt::Verdict::kRetry},
      {"403 block", 403, R"({"error":{"type":"cluster_block_exception","reason":"r"}})",
       Attempt::Verdict::kRetry},
      {"400 closed index: reopened by an operator", 400,
       R"({"error":{"type":"index_closed_exception","reason":"closed"},"status":400})",
       Attempt::Verdict::kRetry},
      {"400: never writable", 400, R"({"error":{"type":"parse_exception","reason":"r"}})",
       Attempt::Verdict::kRefused},
      {"an answer that cannot be read", 200, "not json", Attempt::Verdict::kRetry},
      {"fewer items than documents", 200, Answer({Item("create", "f1", 201)}),
       Attempt::Verdict::kRetry},
  };
  const std::pair<const char*, const char*> events[] = {
      {"fileInfo", kChunk},
      {"volumeSummary", R"({"volumeID":"7","scannerrunid":3})"},
      {"status", R"({"volumeID":"7","scannerrunid":3,"status":"running"})"},
      {"statusUpdate", R"({"scannerrunid":3,"status":"completed"})"},
  };
  for (const auto& c : cases) {
    for (const auto& [kind, payload] : events) {
      // A bulk answer's own shape matters only to file chunks.
      if (c.status == 200 && std::string_view(kind) != "fileInfo") continue;
      Then(c.status, c.body);
      Event ev = Ev(kind, payload);
      EXPECT_EQ(handlers.Handle(ev).verdict, c.verdict) << c.name << ", " << kind;
      std::lock_guard lk(mu);
      answers.clear();
    }
  }
}

// An event whose hand-over ended sends nothing more: its requests carry
// the event's token.
TEST_F(Handlers, ACancelledEventSendsNothing) {
  const std::pair<const char*, const char*> events[] = {
      {"fileInfo", kChunk},
      {"status", R"({"volumeID":"7","scannerrunid":3,"status":"running"})"},
      {"statusUpdate", R"({"scannerrunid":3,"status":"completed"})"},
  };
  for (const auto& [kind, payload] : events) {
    store.Clear();
    std::stop_source stop;
    stop.request_stop();
    Event ev = Ev(kind, payload);
    ev.cancel = stop.get_token();
    EXPECT_EQ(handlers.Handle(ev).verdict, Attempt::Verdict::kRetry) << kind;
    for (const auto& s : store.Seen()) EXPECT_EQ(s.method, "HEAD") << kind << " " << s.target;
  }
}

TEST(HandlersAlone, StoreUnreachableIsRetried) {
  testsupport::LogCapture log;
  search_store::OpenSearch dead(search_store::Deps::Default());
  dead.SetConfig(search_store::OSConfig{search_store_test::DeadAddr(), false});
  pipeline::EventHandlers h(dead, nullptr);
  const std::pair<const char*, const char*> cases[] = {
      {"fileInfo", kChunk},
      {"volumeSummary", R"({"volumeID":"7","scannerrunid":3})"},
      {"status", R"({"volumeID":"7","scannerrunid":3,"status":"running"})"},
      {"statusUpdate", R"({"scannerrunid":3,"status":"completed"})"},
  };
  for (const auto& [kind, payload] : cases) {
    Event ev = MakeEvent(kind, payload);
    EXPECT_EQ(h.Handle(ev).verdict, Attempt::Verdict::kRetry) << kind;
  }
}

TEST_F(Handlers, UndecodablePayloadsAreRefusedWithoutARequest) {
  const std::pair<const char*, const char*> cases[] = {
      {"volumeSummary", "{not json"},
      {"volumeSummary", R"({"scannerrunid":-1})"},
      {"fileInfo", R"({"volumeID":"1","files":[{"fileid":7}]})"},
      {"fileInfo", "[]"},
      {"status", R"({"runid":4294967296})"},
      {"statusUpdate", R"({"scannerrunid":"x"})"},
  };
  for (const auto& [kind, payload] : cases) {
    store.Clear();
    Event ev = Ev(kind, payload);
    Attempt a = handlers.Handle(ev);
    EXPECT_EQ(a.verdict, Attempt::Verdict::kRefused) << kind << " " << payload;
    EXPECT_FALSE(a.reason.empty());
    for (const auto& s : store.Seen()) EXPECT_EQ(s.method, "HEAD") << kind << " " << payload;
  }
}

// The update finds its documents by search: whoever wrote the status (this
// process a moment ago, or another instance), it is made searchable first.
TEST_F(Handlers, AStatusUpdateMakesTheStatusSearchableFirst) {
  const std::string refresh = "/insights_status_summary/_refresh";
  const std::string update = "/insights_status_summary/_update_by_query?conflicts=proceed";
  struct Case {
    const char* name;
    bool statusFirst;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"status written elsewhere", false, {refresh, update}},
      {"right after its status",
       true,
       {"/insights_status_summary/_update/vol_7_3", refresh, update}},
  };
  for (const auto& c : cases) {
    store.Clear();
    if (c.statusFirst) {
      Event status = Ev("status", R"({"volumeID":"7","scannerrunid":3,"status":"running"})");
      ASSERT_EQ(handlers.Handle(status).verdict, Attempt::Verdict::kDone) << c.name;
    }
    Event ev = Ev("statusUpdate", R"({"scannerrunid":3,"status":"completed"})");
    ASSERT_EQ(handlers.Handle(ev).verdict, Attempt::Verdict::kDone) << c.name;
    std::vector<std::string> targets;
    for (const auto& s : store.Seen()) {
      if (s.method != "HEAD") targets.push_back(s.target);
    }
    EXPECT_EQ(targets, c.want) << c.name;
  }
}

TEST_F(Handlers, ACompletedStatusAsksForARefreshOnceWritten) {
  Event status =
      Ev("status", R"({"volumeID":"7","scannerrunid":3,"runid":2,"status":"completed"})");
  Attempt a = handlers.Handle(status);
  ASSERT_TRUE(a.after);
  a.after([] {});
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].ID, "vol_7");
  EXPECT_EQ(refreshes[0].RunID, 2u);
}

// ---- volume summaries: a full run asks for the recount of its volume's runs ----

// The runs the file index holds for a volume, as the search answers them.
std::string RunsAnswer(std::initializer_list<std::pair<std::int64_t, std::int64_t>> runs) {
  std::string s = R"({"aggregations":{"runs":{"sum_other_doc_count":0,"buckets":[)";
  bool first = true;
  for (const auto& [scan, run] : runs) {
    if (!first) s += ",";
    first = false;
    s += R"({"key":)" + std::to_string(scan) + R"(,"runid":{"value":)" +
         (run == 0 ? std::string("null") : std::to_string(run) + ".0") + "}}";
  }
  return s + "]}}}";
}

std::string VolumeSummaryPayload(bool incremental, int scan, int run) {
  std::string s = R"({"volumeID":"42","volumeName":"home","poolName":"p","is_incremental":)";
  s += incremental ? "true" : "false";
  s += R"(,"scannerrunid":)" + std::to_string(scan);
  if (run != 0) s += R"(,"runid":)" + std::to_string(run);
  return s + "}";
}

// The fault this pins: a full run's summary asked for no recount, so the
// runs whose refreshes had found no full run kept wrong summaries for good.
TEST_F(Handlers, AFullRunsSummaryAsksForTheRecountOfItsVolumesRuns) {
  using Want = std::pair<std::uint32_t, std::uint32_t>;  // scanner run, run id
  struct Case {
    const char* name;
    std::string payload;
    std::string runs;        // the file index's answer ("" when not asked)
    std::vector<Want> want;  // recounts asked for (vol_42)
  };
  const Case cases[] = {
      {"runs with chunks before it, its own among them",
       VolumeSummaryPayload(false, 7, 7),
       RunsAnswer({{3, 3}, {5, 4}, {7, 7}}),
       {{3, 3}, {5, 4}, {7, 7}}},
      {"runs with chunks before it; its own has none yet",
       VolumeSummaryPayload(false, 7, 7),
       RunsAnswer({{3, 3}}),
       {{3, 3}}},
      {"no files yet: nothing to recount",
       VolumeSummaryPayload(false, 7, 7),
       R"({"aggregations":{"runs":{"sum_other_doc_count":0,"buckets":[]}}})",
       {}},
      {"an answer the filter left empty: nothing to recount",
       VolumeSummaryPayload(false, 7, 7),
       "{}",
       {}},
      {"its own run without a run id takes its files' one",
       VolumeSummaryPayload(false, 7, 0),
       RunsAnswer({{7, 9}, {2, 0}}),
       {{2, 0}, {7, 9}}},
      {"its own run id over its files' one",
       VolumeSummaryPayload(false, 7, 8),
       RunsAnswer({{7, 9}}),
       {{7, 8}}},
      {"an incremental run asks for nothing", VolumeSummaryPayload(true, 8, 8), "", {}},
  };
  for (const auto& c : cases) {
    store.Clear();
    refreshes.clear();
    Then(200, "{}");  // the summary's upsert
    if (!c.runs.empty()) {
      Then(200, "{}");  // the file index made searchable
      Then(200, c.runs);
    }
    Event ev = Ev("volumeSummary", c.payload);
    Attempt a = handlers.Handle(ev);
    ASSERT_EQ(a.verdict, Attempt::Verdict::kDone) << c.name << ": " << a.reason;
    std::vector<std::string> targets;
    for (const auto& seen : store.Seen()) {
      if (seen.method != "HEAD") targets.push_back(seen.target.substr(0, seen.target.find('?')));
    }
    if (c.runs.empty()) {
      EXPECT_FALSE(a.after) << c.name;
      EXPECT_EQ(targets.size(), 1u) << c.name;
      continue;
    }
    // Written first; then what was written becomes searchable, then the
    // runs are looked up.
    EXPECT_EQ(targets, (std::vector<std::string>{"/insights_volume_summary/_update/vol_42_7",
                                                 "/insights_file_info/_refresh",
                                                 "/insights_file_info/_search"}))
        << c.name;
    if (c.want.empty()) {
      // Nothing to wait for: finished at once.
      EXPECT_FALSE(a.after) << c.name;
      continue;
    }
    ASSERT_TRUE(a.after) << c.name;
    bool finished = false;
    a.after([&] { finished = true; });
    EXPECT_TRUE(finished) << c.name;
    std::vector<Want> got;
    for (const auto& r : refreshes) {
      EXPECT_EQ(r.ID, "vol_42") << c.name;
      got.emplace_back(r.ScannerRunID, r.RunID);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(VolumeRuns, TheSearchAndItsAnswer) {
  EXPECT_EQ(pipeline::VolumeRunsQuery("vol_4\"2"),
            R"({"size":0,"query":{"bool":{"filter":[{"term":{"volid":"vol_4\"2"}}]}},)"
            R"("aggs":{"runs":{"terms":{"field":"scannerrunid","size":10000},)"
            R"("aggs":{"runid":{"max":{"field":"runid"}}}}}})");
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    bool truncated;
  };
  const Case cases[] = {
      {"runs", RunsAnswer({{3, 3}, {4294967295, 0}}), true, {{3, 3}, {4294967295, 0}}, false},
      {"keys no run can have are left out",
       R"({"aggregations":{"runs":{"buckets":[{"key":-1},{"key":4294967296},{"key":6}]}}})",
       true,
       {{6, 0}},
       false},
      {"more runs than asked for",
       R"({"aggregations":{"runs":{"sum_other_doc_count":12,"buckets":[]}}})",
       true,
       {},
       true},
      {"nothing left by the filter", "{}", true, {}, false},
      {"not json", "{", false, {}, false},
      {"buckets not a list", R"({"aggregations":{"runs":{"buckets":3}}})", false, {}, false},
      {"a key that is not a number",
       R"({"aggregations":{"runs":{"buckets":[{"key":"x"}]}}})",
       false,
       {},
       false},
  };
  for (const auto& c : cases) {
    auto got = pipeline::DecodeVolumeRuns(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) continue;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (const auto& r : got->runs) runs.emplace_back(r.scannerRun, r.runID);
    EXPECT_EQ(runs, c.runs) << c.name;
    EXPECT_EQ(got->truncated, c.truncated) << c.name;
  }
}

// The summary counts as finished only once every recount it asked for ran;
// one dropped (the scheduler stopped) leaves it unfinished, to be consumed
// again.
TEST_F(Handlers, AFullRunsSummaryIsFinishedOnlyOnceEveryRecountRan) {
  std::vector<std::function<void()>> pending;
  pipeline::EventHandlers held(
      os, [&](pipeline::VolMetadataUpdate, std::function<void()> done, pipeline::RefreshAsker) {
        pending.push_back(std::move(done));
      });
  Then(200, "{}");
  Then(200, "{}");
  Then(200, RunsAnswer({{3, 3}, {5, 5}, {7, 7}}));
  Event ev = Ev("volumeSummary", VolumeSummaryPayload(false, 7, 7));
  Attempt a = held.Handle(ev);
  ASSERT_TRUE(a.after);
  int finished = 0;
  a.after([&] { ++finished; });
  ASSERT_EQ(pending.size(), 3u);
  pending[0]();
  pending[2]();
  EXPECT_EQ(finished, 0) << "finished with a recount still pending";
  pending[1]();
  EXPECT_EQ(finished, 1);
}

TEST_F(Handlers, AFullRunsSummaryRetriesItsLookUpWithoutWritingAgain) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;  // after the upsert
    Attempt::Verdict verdict;
  };
  const Case cases[] = {
      {"the file index cannot be made searchable", {{503, "{}"}}, Attempt::Verdict::kRetry},
      {"the search is refused for now", {{200, "{}"}, {429, "{}"}}, Attempt::Verdict::kRetry},
      {"an answer that cannot be read", {{200, "{}"}, {200, "[1"}}, Attempt::Verdict::kRetry},
      {"a search the store never takes",
       {{200, "{}"}, {400, R"({"error":{"type":"parse_exception","reason":"r"}})"}},
       Attempt::Verdict::kRefused},
  };
  for (const auto& c : cases) {
    store.Clear();
    refreshes.clear();
    Then(200, "{}");
    for (const auto& [status, body] : c.answers) Then(status, body);
    Event ev = Ev("volumeSummary", VolumeSummaryPayload(false, 7, 7));
    Attempt a = handlers.Handle(ev);
    ++ev.attempts;
    EXPECT_EQ(a.verdict, c.verdict) << c.name;
    EXPECT_FALSE(a.after) << c.name;
    if (c.verdict != Attempt::Verdict::kRetry) continue;
    // The next attempt looks the runs up again; the summary is not sent twice.
    Then(200, "{}");
    Then(200, RunsAnswer({{3, 3}}));
    a = handlers.Handle(ev);
    ASSERT_EQ(a.verdict, Attempt::Verdict::kDone) << c.name << ": " << a.reason;
    int upserts = 0;
    for (const auto& seen : store.Seen()) {
      upserts += seen.target.starts_with("/insights_volume_summary/_update/") ? 1 : 0;
    }
    EXPECT_EQ(upserts, 1) << c.name;
    ASSERT_TRUE(a.after) << c.name;
    a.after([] {});
    EXPECT_EQ(refreshes.size(), 1u) << c.name;
  }
}

// The recount of a volume's statistics: what the searches answer decides
// what is written and whether trying again may help.
TEST_F(Handlers, VolumeStatisticsRefresh) {
  const std::string fullRun =
      R"({"aggregations":{"latest":{"hits":{"total":{"value":1},"hits":[{"_source":)"
      R"({"volumeID":"vol_7","volumeName":"home","serverName":"srv","poolName":"p1",)"
      R"("runid":5,"scannerrunid":5}}]}}}})";
  const std::string noRun =
      R"({"aggregations":{"latest":{"hits":{"total":{"value":0},"hits":[]}}}})";
  const std::string stats =
      R"({"hits":{"total":{"value":1234}},"aggregations":{"usedsize":{"value":56789}}})";
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;  // refresh, full run, stats, upsert
    pipeline::RefreshResult result;
    bool upserted;
  };
  const Case cases[] = {
      {"recounted and written",
       {{200, "{}"}, {200, fullRun}, {200, stats}, {200, "{}"}},
       pipeline::RefreshResult::kWritten,
       true},
      {"no full run yet", {{200, "{}"}, {200, noRun}}, pipeline::RefreshResult::kNoFullRun, false},
      {"store busy on the refresh", {{503, "{}"}}, pipeline::RefreshResult::kTransient, false},
      {"store busy on the count",
       {{200, "{}"}, {200, fullRun}, {429, "{}"}},
       pipeline::RefreshResult::kTransient,
       false},
      {"a search the store refuses",
       {{200, "{}"}, {400, R"({"error":"bad"})"}},
       pipeline::RefreshResult::kPermanent,
       false},
      {"an answer that cannot be read",
       {{200, "{}"}, {200, "[1,2"}},
       pipeline::RefreshResult::kPermanent,
       false},
      {"the upsert fails",
       {{200, "{}"}, {200, fullRun}, {200, stats}, {502, "{}"}},
       pipeline::RefreshResult::kTransient,
       false},
  };
  for (const auto& c : cases) {
    store.Clear();
    for (const auto& [status, body] : c.answers) Then(status, body);
    pipeline::IndexLocks locks;
    pipeline::VolMetadataUpdate key;
    key.ID = "vol_7";
    key.ScannerRunID = 9;
    key.RunID = 9;
    auto outcome = pipeline::updateVolumeSummary(os, locks, key);
    EXPECT_EQ(outcome.result, c.result) << c.name << ": " << errors::Text(outcome.err);
    std::string upsert;
    for (const auto& seen : store.Seen()) {
      if (seen.target == "/insights_volume_summary/_update/vol_7_9") upsert = seen.body;
    }
    if (!c.upserted) continue;
    // The run's own summary gets the full run's names and the recount.
    for (const char* part : {R"("volumeName":"home")", R"("serverName":"srv")",
                             R"("poolName":"p1")", R"("files":1234)", R"("usedSize":56789)"}) {
      EXPECT_NE(upsert.find(part), std::string::npos) << c.name << ": " << part << " in " << upsert;
    }
    {
      std::lock_guard lk(mu);
      EXPECT_TRUE(answers.empty()) << c.name;
    }
  }
}

// A recount refreshes the indices only when no refresh sent after its
// latest request has succeeded: one sent at or before it, or one that
// failed, does not make its documents searchable.
TEST_F(Handlers, ARecountRefreshesUnlessARefreshSentAfterItsRequestsSucceeded) {
  const std::string fullRun =
      R"({"aggregations":{"latest":{"hits":{"total":{"value":1},"hits":[{"_source":)"
      R"({"volumeID":"vol_7","runid":5,"scannerrunid":5}}]}}}})";
  const std::string stats =
      R"({"hits":{"total":{"value":3}},"aggregations":{"usedsize":{"value":4}}})";
  using T = std::chrono::steady_clock::time_point;
  auto at = [](int s) { return T(std::chrono::seconds(s)); };
  struct Step {
    const char* name;
    std::optional<int> latest;  // the latest request; none: no request times given
    int now;                    // when the recount sends its refresh, if it does
    int refreshStatus;          // the store's answer to a refresh
    bool refreshed;             // whether a refresh is sent
  };
  const Step steps[] = {
      {"the first recount refreshes", 10, 20, 200, true},
      {"requests before a refresh that succeeded: spared", 15, 21, 200, false},
      {"a request as old as the refresh: refreshed (the clocks may read alike)", 20, 22, 200, true},
      {"a failed refresh covers nothing", 30, 31, 503, true},
      {"so the next one still refreshes", 30, 32, 200, true},
      {"covered by the refresh at 32", 31, 33, 200, false},
      {"no request times given: always refreshed", std::nullopt, 34, 200, true},
  };
  pipeline::IndexLocks locks;
  pipeline::VolMetadataUpdate key;
  key.ID = "vol_7";
  key.ScannerRunID = 9;
  key.RunID = 9;
  for (const Step& step : steps) {
    store.Clear();
    if (step.refreshed) Then(step.refreshStatus, "{}");
    if (step.refreshStatus == 200) {
      Then(200, fullRun);
      Then(200, stats);
      Then(200, "{}");
    }
    std::optional<pipeline::RecountRequests> requests;
    if (step.latest)
      requests = pipeline::RecountRequests{at(*step.latest), [&] { return at(step.now); }};
    auto outcome = pipeline::updateVolumeSummary(os, locks, key, requests);
    int refreshes = 0;
    for (const auto& seen : store.Seen()) refreshes += seen.target.ends_with("/_refresh") ? 1 : 0;
    EXPECT_EQ(refreshes, step.refreshed ? 1 : 0) << step.name;
    EXPECT_EQ(outcome.result, step.refreshStatus == 200 ? pipeline::RefreshResult::kWritten
                                                        : pipeline::RefreshResult::kTransient)
        << step.name << ": " << errors::Text(outcome.err);
  }
}

// A store whose refreshes wait until the test lets each one answer; every
// other request of a recount succeeds.
class HeldRefreshes final : public search_store::Store {
 public:
  search_store::ExecResult Exec(search_store::OSRequest& req) override {
    search_store::URI uri;
    req.SetURIPath(uri);
    if (uri.Path.ends_with("/_refresh")) {
      std::unique_lock lk(mu_);
      ++refreshes_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !answers_.empty(); });
      const int status = answers_.front();
      answers_.pop_front();
      if (status == 200) return {"{}", nullptr};
      return {"{}", errors::New(errors::ErrOSAccessFailed, "busy",
                                errors::Plain("status 503", errors::Kind::kTransient))};
    }
    if (uri.Path.ends_with("/_search")) {
      if (uri.Path.find("summary") != std::string::npos) {
        return {R"({"aggregations":{"latest":{"hits":{"total":{"value":1},"hits":[{"_source":)"
                R"({"volumeID":"vol_7","runid":5,"scannerrunid":5}}]}}}})",
                nullptr};
      }
      return {R"({"hits":{"total":{"value":3}},"aggregations":{"usedsize":{"value":4}}})", nullptr};
    }
    return {R"({"result":"updated"})", nullptr};
  }
  errors::Err Send(search_store::OSRequest& req) override { return Exec(req).err; }

  void Answer(int status) {
    std::lock_guard lk(mu_);
    answers_.push_back(status);
    cv_.notify_all();
  }
  bool WaitRefreshes(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return refreshes_ >= n; });
  }
  int Refreshes() {
    std::lock_guard lk(mu_);
    return refreshes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> answers_;
  int refreshes_ = 0;
};

// A recount whose requests a refresh under way covers waits for it instead
// of sending its own; if that refresh fails, it sends its own. One whose
// latest request came after the refresh under way was sent sends its own
// at once.
TEST(RecountRefresh, ARefreshUnderWayServesTheRecountsItCovers) {
  using T = std::chrono::steady_clock::time_point;
  auto at = [](int s) { return T(std::chrono::seconds(s)); };
  pipeline::VolMetadataUpdate key;
  key.ID = "vol_7";
  key.ScannerRunID = 9;
  key.RunID = 9;
  auto recount = [&](HeldRefreshes& store, pipeline::IndexLocks& locks, int latest, int now) {
    return std::async(std::launch::async, [&, latest, now] {
      return pipeline::updateVolumeSummary(
          store, locks, key, pipeline::RecountRequests{at(latest), [&at, now] { return at(now); }});
    });
  };
  // Time for a recount to send a refresh, were it to; correct code passes
  // whatever the timing.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  for (const int firstAnswer : {200, 503}) {
    SCOPED_TRACE(firstAnswer);
    HeldRefreshes store;
    pipeline::IndexLocks locks;
    auto first = recount(store, locks, 10, 20);
    EXPECT_TRUE(store.WaitRefreshes(1));
    auto covered = recount(store, locks, 15, 21);  // its requests came before it was sent
    settle();
    EXPECT_EQ(store.Refreshes(), 1);
    store.Answer(firstAnswer);
    if (firstAnswer != 200) {
      EXPECT_TRUE(store.WaitRefreshes(2));  // the one it waited for failed: its own
      store.Answer(200);
    }
    const int sent = store.Refreshes();
    store.Answer(200);  // a spare answer: a wrong extra refresh fails the count, not the run
    EXPECT_EQ(first.get().result, firstAnswer == 200 ? pipeline::RefreshResult::kWritten
                                                     : pipeline::RefreshResult::kTransient);
    EXPECT_EQ(covered.get().result, pipeline::RefreshResult::kWritten);
    EXPECT_EQ(sent, firstAnswer == 200 ? 1 : 2);
  }
  {
    HeldRefreshes store;
    pipeline::IndexLocks locks;
    auto first = recount(store, locks, 10, 20);
    EXPECT_TRUE(store.WaitRefreshes(1));
    auto later = recount(store, locks, 25, 26);  // its latest request came after it was sent
    EXPECT_TRUE(store.WaitRefreshes(2));         // its own, while the first is under way
    store.Answer(200);
    store.Answer(200);
    EXPECT_EQ(first.get().result, pipeline::RefreshResult::kWritten);
    EXPECT_EQ(later.get().result, pipeline::RefreshResult::kWritten);
  }
}

// The handlers, the refresh scheduler and the delivery wired together as the
// service runs them: a written chunk counts as finished only once the
// recount it asked for has run.
TEST_F(Handlers, AChunkIsFinishedOnceItsRunIsRecounted) {
  auto pool = pool::NewWorkerPool(2);
  pool->Do("test");
  pipeline::Aggregation::Options options;
  options.refresh.debounce = std::chrono::milliseconds(20);
  options.refresh.maxDelay = std::chrono::milliseconds(100);
  pipeline::Aggregation events(os, pool, std::move(options));
  std::mutex marksMu;
  std::condition_variable marked;
  std::int64_t committed = -1;
  auto gen = events.DeliveryEngine()->Open([&](std::int32_t, std::int64_t offset) {
    std::lock_guard lk(marksMu);
    committed = offset;
    marked.notify_all();
  });
  const std::string fullRun =
      R"({"aggregations":{"latest":{"hits":{"total":{"value":1},"hits":[{"_source":)"
      R"({"volumeID":"vol_7","volumeName":"home","runid":3,"scannerrunid":3}}]}}}})";
  Then(200,
       Answer({Item("create", "f1", 201), Item("update", "f2", 200), Item("create", "f3", 201)}));
  Then(200, "{}");  // the refresh of the indices
  Then(200, fullRun);
  Then(200, R"({"hits":{"total":{"value":3}},"aggregations":{"usedsize":{"value":0}}})");
  ASSERT_EQ(events.DeliveryEngine()->Submit(gen, "fileInfo", kChunk, 0, 41), nullptr);
  {
    std::unique_lock lk(marksMu);
    ASSERT_TRUE(marked.wait_for(lk, std::chrono::seconds(30), [&] { return committed == 42; }));
  }
  bool recounted = false;
  for (const auto& seen : store.Seen()) {
    recounted = recounted || seen.target == "/insights_volume_summary/_update/vol_7_3";
  }
  EXPECT_TRUE(recounted) << "the chunk's offset moved before its run was recounted";
  events.Stop();
  pool->Stop();
}

// Wired as the service runs them, against a store that knows whether the
// volume's full run is written: a chunk whose run has no full run yet is
// finished at once (its partition's position does not wait for the full
// run), and the full run's summary is finished only once that run's summary
// was recounted against it.
TEST_F(Handlers, WithoutAFullRunAChunkIsFinishedAndTheFullRunRecountsItsRun) {
  std::mutex stateMu;
  bool summaryWritten = false;
  bool recountedAgainstIt = false;  // vol_7_3 written after the full run's summary
  store.Respond([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(stateMu);
    res.status = 200;
    const std::string& t = req.target;
    std::string body = "{}";
    if (t == "/_bulk") {
      body =
          Answer({Item("create", "f1", 201), Item("update", "f2", 200), Item("create", "f3", 201)});
    } else if (t == "/insights_volume_summary/_update/vol_7_9") {
      summaryWritten = true;
    } else if (t == "/insights_volume_summary/_update/vol_7_3") {
      recountedAgainstIt = summaryWritten;
    } else if (t.starts_with("/insights_volume_summary/_search")) {
      body = summaryWritten
                 ? R"({"aggregations":{"latest":{"hits":{"total":{"value":1},"hits":[{"_source":)"
                   R"({"volumeID":"vol_7","volumeName":"home","runid":9,"scannerrunid":9}}]}}}})"
                 : R"({"aggregations":{"latest":{"hits":{"total":{"value":0},"hits":[]}}}})";
    } else if (t.starts_with("/insights_file_info/_search")) {
      body = req.body.find(R"("runs")") != std::string::npos
                 ? RunsAnswer({{3, 3}})
                 : R"({"hits":{"total":{"value":3}},"aggregations":{"usedsize":{"value":0}}})";
    }
    res.set_content(body, "application/json");
  });
  auto pool = pool::NewWorkerPool(2);
  pool->Do("test");
  pipeline::Aggregation::Options options;
  options.refresh.debounce = std::chrono::milliseconds(20);
  options.refresh.maxDelay = std::chrono::milliseconds(100);
  pipeline::Aggregation events(os, pool, std::move(options));
  std::mutex marksMu;
  std::condition_variable marked;
  std::int64_t committed = -1;
  bool recountedWhenSummaryCommitted = false;
  auto gen = events.DeliveryEngine()->Open([&](std::int32_t, std::int64_t offset) {
    bool recounted;
    {
      std::lock_guard lk(stateMu);
      recounted = recountedAgainstIt;
    }
    std::lock_guard lk(marksMu);
    committed = offset;
    if (offset == 43) recountedWhenSummaryCommitted = recounted;
    marked.notify_all();
  });
  auto waitFor = [&](std::int64_t offset) {
    std::unique_lock lk(marksMu);
    return marked.wait_for(lk, std::chrono::seconds(30), [&] { return committed >= offset; });
  };
  ASSERT_EQ(events.DeliveryEngine()->Submit(gen, "fileInfo", kChunk, 0, 41), nullptr);
  EXPECT_TRUE(waitFor(42)) << "the chunk waited for a full run";
  ASSERT_EQ(
      events.DeliveryEngine()->Submit(
          gen, "volumeSummary",
          R"({"volumeID":"7","volumeName":"home","is_incremental":false,"scannerrunid":9,"runid":9})",
          0, 42),
      nullptr);
  ASSERT_TRUE(waitFor(43));
  {
    std::lock_guard lk(marksMu);
    EXPECT_TRUE(recountedWhenSummaryCommitted)
        << "the full run's summary finished before the earlier run was recounted";
  }
  events.Stop();
  pool->Stop();
}

// The store's error type becomes a label value: only the known ones pass,
// so a store inventing types cannot grow the series without bound.
TEST(RefusalReasons, KnownTypesPassOthersAreOther) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mapper_parsing_exception", "mapper_parsing_exception"},
      {"strict_dynamic_mapping_exception", "strict_dynamic_mapping_exception"},
      {"es_rejected_execution_exception", "es_rejected_execution_exception"},
      {"undecodable", "undecodable"},
      {"", "other"},  // a status with no error object
      {"some_new_exception", "other"},
      {"Mapper_Parsing_Exception", "other"},
      {"mapper_parsing_exception ", "other"},
  };
  for (const auto& [type, reason] : cases) EXPECT_EQ(pipeline::RefusalReason(type), reason) << type;
  // Every index and reason reads 0 before the first refusal.
  const std::string text = metrics::Registry().Expose();
  EXPECT_NE(
      text.find("insights_aggregator_documents_refused_total{index=\"insights_status_summary\","
                "reason=\"cluster_block_exception\"} 0\n"),
      std::string::npos);
}

// A recount request names the event that asked: its partition, whose
// hand-over drops the request, and its cancel token, which a hand-over that
// ends during the attempt stops so that a late request is ignored.
TEST_F(Handlers, ARecountRequestNamesItsEventsPartitionAndCancel) {
  struct Case {
    const char* name;
    std::string kind, payload;
    std::vector<std::pair<int, std::string>> answers;
    std::size_t wantRequests;
  };
  const Case cases[] = {
      {"a written chunk",
       "fileInfo",
       kChunk,
       {{200, Answer({Item("create", "f1", 201), Item("update", "f2", 200),
                      Item("create", "f3", 201)})}},
       1},
      {"a completed status",
       "status",
       R"({"volumeID":"7","scannerrunid":3,"runid":2,"status":"completed"})",
       {{200, "{}"}},
       1},
      {"a full run's summary",
       "volumeSummary",
       VolumeSummaryPayload(false, 7, 7),
       {{200, "{}"}, {200, "{}"}, {200, RunsAnswer({{3, 3}, {7, 7}})}},
       2},
  };
  for (const auto& c : cases) {
    store.Clear();
    refreshes.clear();
    askers.clear();
    for (const auto& [status, body] : c.answers) Then(status, body);
    Event ev = Ev(c.kind, c.payload);
    ev.partition = 5;
    std::stop_source tenure;
    ev.cancel = tenure.get_token();
    Attempt a = handlers.Handle(ev);
    ASSERT_EQ(a.verdict, Attempt::Verdict::kDone) << c.name << ": " << a.reason;
    ASSERT_TRUE(a.after) << c.name;
    tenure.request_stop();  // the tenure ends before the follow-up is asked
    a.after([] {});
    ASSERT_EQ(askers.size(), c.wantRequests) << c.name;
    for (const auto& from : askers) {
      EXPECT_EQ(from.partition, 5) << c.name;
      EXPECT_TRUE(from.cancel.stop_requested()) << c.name << ": not the event's token";
    }
  }
}

}  // namespace

namespace event_bounds {

// Lines of the whole text (fields included) that contain part.
std::size_t LinesWith(const testsupport::LogCapture& log, std::string_view part) {
  std::size_t n = 0;
  const std::string text = log.Text();
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

std::string EmptyRecords(std::size_t n) {
  std::string s = R"({"volumeID":"7","chunkNo":1,"files":[)";
  for (std::size_t i = 0; i < n; ++i) s.append(i == 0 ? "{}" : ",{}");
  return s + "]}";
}

// Records without a FileID: one line for the chunk, about the first of
// them, with the number of the others (it was one line per record, each with
// the whole record: 320,000 lines for a 1 MB chunk). Deletions are not
// counted.
TEST_F(Handlers, OneLinePerChunkForItsRecordsWithoutAFileID) {
  const std::string chunk =
      R"({"volumeID":"7","chunkNo":1,"files":[{"fileName":"first","volid":"7"},)"
      R"({"fileName":"second"},{"action":"Delete"},{"fileid":"f1","action":"Create"},)"
      R"({"fileName":"third"}]})";
  Then(200, Answer({Item("create", "f1", 201)}));
  Event ev = Ev("fileInfo", chunk);
  ASSERT_EQ(Until(ev).verdict, Attempt::Verdict::kDone);
  const auto lines = log.Matching("^FileID is missing!!! couldn't update : .*");
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_NE(lines[0].find("Name:first"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("VolumeID:vol_7"), std::string::npos) << lines[0];
  EXPECT_EQ(LinesWith(log, "others=\"2\""), 1u) << log.Text();

  // One record without an id: the line alone, no count.
  Event one = Ev("fileInfo", EmptyRecords(1));
  ASSERT_EQ(Until(one).verdict, Attempt::Verdict::kDone);
  EXPECT_EQ(log.Matching("^FileID is missing!!! couldn't update : .*").size(), 2u);
  EXPECT_EQ(LinesWith(log, "others="), 1u) << log.Text();
}

// A record that holds a huge text is cut in the line, with its length.
TEST_F(Handlers, TheMissingFileIDLineIsCut) {
  const std::string name(100000, 'n');
  Event ev = Ev("fileInfo", R"({"volumeID":"7","files":[{"fileName":")" + name + R"("}]})");
  ASSERT_EQ(Until(ev).verdict, Attempt::Verdict::kDone);
  const auto lines = log.Matching("^FileID is missing!!! couldn't update : .*");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 2 * logging::kExcerptBytes);
  EXPECT_NE(lines[0].find("bytes in all)"), std::string::npos);
}

// Over a bound, an event is refused for good before a record is built or a
// request sent, whatever its kind; the reason names the size and the bound.
TEST(HandlersBounds, OverABoundIsRefusedWithoutARequest) {
  testsupport::LogCapture log;
  FakeStore store;
  search_store::OpenSearch os(search_store::Deps::Default());
  os.SetConfig(search_store::OSConfig{store.Addr(), false});
  pipeline::EventHandlers handlers(
      os,
      [](pipeline::VolMetadataUpdate, std::function<void()> done, pipeline::RefreshAsker) {
        done();
      },
      std::make_shared<pipeline::IndexLocks>(), {}, pipeline::ChunkBounds{100, 4096});
  const std::string big(5000, ' ');
  struct Case {
    const char* kind;
    std::string payload;
    const char* reason;
  };
  const Case cases[] = {
      {"fileInfo", EmptyRecords(101),
       "the chunk's 101 records are over the bound of 100 (AGGREGATOR_MAX_CHUNK_FILES)"},
      {"fileInfo", EmptyRecords(100) + big,
       "bytes are over the bound of 4096 (AGGREGATOR_MAX_EVENT_BYTES)"},
      {"volumeSummary", R"({"volumeID":"1"})" + big, "over the bound of 4096"},
      {"status", R"({"volumeID":"1"})" + big, "over the bound of 4096"},
      {"statusUpdate", R"({"scannerrunid":1})" + big, "over the bound of 4096"},
  };
  for (const Case& c : cases) {
    store.Clear();
    Event ev = MakeEvent(c.kind, c.payload);
    const Attempt a = handlers.Handle(ev);
    EXPECT_EQ(a.verdict, Attempt::Verdict::kRefused) << c.kind;
    EXPECT_NE(a.reason.find(c.reason), std::string::npos) << c.kind << ": " << a.reason;
    for (const auto& s : store.Seen()) EXPECT_EQ(s.method, "HEAD") << c.kind;
  }
  EXPECT_EQ(log.CountContaining("FileID is missing"), 0u);
  // At the record bound the chunk is handled (its records have no id).
  Event at = MakeEvent("fileInfo", EmptyRecords(100));
  EXPECT_EQ(handlers.Handle(at).verdict, Attempt::Verdict::kDone);
  EXPECT_EQ(LinesWith(log, "others=\"99\""), 1u) << log.Text();
}

// What a chunk's records will hold, counted against the memory cap from the
// intake on: an upper bound from its '{' (at most the record bound) and its
// length; nothing for what is refused before decoding or is no chunk.
TEST(DecodedEstimate, Cases) {
  const pipeline::ChunkBounds bounds{10, 1 << 20};
  const std::size_t rec = sizeof(pipeline::FileJSON);
  struct Case {
    const char* kind;
    std::string payload;
    std::size_t records;  // counted at sizeof(FileJSON) each, besides the payload
    bool zero;
  };
  const std::vector<Case> cases = {
      {"fileInfo", EmptyRecords(3), 4, false},    // the chunk's own '{' too
      {"fileInfo", EmptyRecords(50), 10, false},  // over the record bound: counted to it
      {"fileInfo", EmptyRecords(3) + std::string(1 << 20, ' '), 0, true},  // over the byte bound
      {"status", R"({"volumeID":"1"})", 0, true},
  };
  for (const Case& c : cases) {
    Event ev = MakeEvent(c.kind, c.payload);
    const std::size_t want = c.zero ? 0 : c.records * rec + c.payload.size();
    EXPECT_EQ(pipeline::DecodedEstimate(ev, bounds), want) << c.kind << " " << c.records;
  }
}

}  // namespace event_bounds
