// The handlers' verdicts on what the store answers: what is retried (and
// only that), what is refused for good, what counts as written. The store's
// side is a scripted HTTP peer; the store itself is exercised by the
// integration and fault tests.
#include "aggrest/handlers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "aggrest/aggregation.h"
#include "fake_store.h"
#include "log_capture.h"

namespace {

using aggrest::Attempt;
using aggrest::Event;
using analytics_test::FakeStore;

// Three files of volume 7, run 3, whose actions are Create, Modify, Create. The scripted bulk
// answers list create f1, update f2, create f3 in this same order, so the items of an answer line
// up with the documents sent.
constexpr const char* kChunk =
    R"({"volumeID":"7","chunkNo":1,"files":[)"
    R"({"fileid":"f1","volid":"7","scannerrunid":3,"runid":3,"action":"Create"},)"
    R"({"fileid":"f2","volid":"7","scannerrunid":3,"runid":3,"action":"Modify"},)"
    R"({"fileid":"f3","volid":"7","scannerrunid":3,"runid":3,"action":"Create"}]})";

// Builds one entry of a bulk answer. Item("create", "f1", 409, "x") gives
// {"create":{"_index":"insights_file_info","_id":"f1","status":409,"error":{"type":"x","reason":"because"}}};
// without errType the error object is left out. The arguments are pasted in unescaped, so they
// must hold no quotes or backslashes.
std::string Item(const char* action, const char* id, int status, const char* errType = nullptr) {
  std::string s = std::string(R"({")") + action + R"(":{"_index":"insights_file_info","_id":")" +
                  id + R"(","status":)" + std::to_string(status);
  if (errType != nullptr) {
    s += std::string(R"(,"error":{"type":")") + errType + R"(","reason":"because"})";
  }
  return s + "}}";
}

// The errors flag is true whatever the items say. The case where each item was written still
// expects kDone, so a verdict has to come from the item statuses and not from this flag.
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
  // Reserving before the append leaves capacity for 64 bytes behind the payload's text.
  ev.data.reserve(payload.size() + 64);
  ev.data.append(payload);
  return ev;
}

// Joins real handlers and a real client to a scripted store. A test queues answers with Then,
// hands an event to the handlers, and compares the verdict with the requests the store saw.
// Refreshes are recorded in a list instead of being carried out.
class Handlers : public ::testing::Test {
 protected:
  Handlers() : os(analytics::Deps::Default()) {
    os.SetConfig(analytics::OSConfig{store.Addr(), false});
    store.Respond([this](const httplib::Request& req, httplib::Response& res) {
      // HEAD requests get 200 without using up a scripted answer, so the queue lines up with the
      // other requests only. Tests that look at what was sent leave HEAD out for the same reason.
      if (req.method == "HEAD") {
        res.status = 200;
        return;
      }
      // The store answers on a different thread from the one that queues the answers, so the queue
      // is touched under mu on both sides.
      std::lock_guard lk(mu);
      // With nothing scripted the store's default answer applies, so a test scripts only the
      // answers its outcome depends on.
      if (answers.empty()) {
        FakeStore::Default(req, res);
        return;
      }
      // Copies the pair, so status and body stay valid after pop_front destroys the queued
      // element.
      auto [status, body] = answers.front();
      answers.pop_front();
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // Answers are given out first in, first out: the order of the Then calls must be the order in
  // which the handlers send their requests.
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

  // Keeps only the bulk requests seen since the last store.Clear(), so index 0 is a chunk's first
  // attempt and index 1 its retry.
  std::vector<std::string> BulkBodies() const {
    std::vector<std::string> out;
    for (const auto& s : store.Seen()) {
      if (s.target == "/_bulk") out.push_back(s.body);
    }
    return out;
  }

  // Declared first, so logging is captured before the store and the client are built and until
  // after both are destroyed.
  testsupport::LogCapture log;
  FakeStore store;
  analytics::OpenSearch os;
  std::vector<aggrest::VolMetadataUpdate> refreshes;
  // Declared after os and refreshes, which it refers to. The callback notes the update and calls
  // done at once, so a refresh counts as over without any recount.
  aggrest::EventHandlers handlers{os,
                                  [this](aggrest::VolMetadataUpdate u, std::function<void()> done) {
                                    refreshes.push_back(u);
                                    done();
                                  }};
  std::mutex mu;
  std::deque<std::pair<int, std::string>> answers;
};

// Each case plays one bulk answer against the same chunk. A finished chunk must report its
// refusals and ask for a refresh; a retried one gets a second attempt, whose request body shows
// which items were sent again.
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
    // Requests and refreshes of the case before must go, because the checks below expect exactly
    // two bulk bodies or exactly one refresh.
    store.Clear();
    refreshes.clear();
    Then(200, c.answer);
    Event ev = Ev("fileInfo", kChunk);
    Attempt a = handlers.Handle(ev);
    // Counting attempts is the caller's part, as in Until, so the second Handle gets an event
    // already marked as tried once.
    ++ev.attempts;
    EXPECT_EQ(a.verdict, c.verdict) << c.name << ": " << a.reason;
    auto ids = [](const Attempt& at) {
      std::vector<std::string> out;
      for (const auto& r : at.refusals) out.push_back(r.docID);
      return out;
    };
    if (c.verdict != Attempt::Verdict::kRetry) {
      EXPECT_EQ(ids(a), c.refused) << c.name;
      // Calling an empty std::function throws, so the test stops here if no follow-up was set.
      ASSERT_TRUE(a.after) << c.name << ": a written chunk asks for its run's refresh";
      a.after([] {});
      ASSERT_EQ(refreshes.size(), 1u) << c.name;
      // The payload's volumeID "7" turns into the key "vol_7", the form that the document ids of
      // the summaries also start with.
      EXPECT_EQ(refreshes[0].ID, "vol_7");
      EXPECT_EQ(refreshes[0].ScannerRunID, 3u);
      continue;
    }
    // The retry sends exactly the items that failed, and then succeeds.
    std::string ok = R"({"errors":false,"items":[)";
    // Builds a success answer with one item for each document expected again, with a comma before
    // each but the first. For f2 and f3 that makes two items of status 200.
    for (std::size_t i = 0; i < c.resent.size(); ++i) {
      ok += (i ? "," : "") + Item("update", c.resent[i], 200);
    }
    Then(200, ok + "]}");
    EXPECT_TRUE(a.refusals.empty()) << c.name << ": reported only when the chunk finishes";
    // Read before the second attempt, since that one finishes the chunk and the size of interest
    // is what the event held while it waited.
    const std::size_t held = ev.stateBytes;
    Attempt again = handlers.Handle(ev);
    EXPECT_EQ(again.verdict, Attempt::Verdict::kDone) << c.name;
    // For the mixed case this shows that the refusal of f2, met on the first attempt, was kept in
    // the event and comes out with the second, although the second answer mentions only f3.
    EXPECT_EQ(ids(again), c.refused) << c.name;
    auto bodies = BulkBodies();
    ASSERT_EQ(bodies.size(), 2u) << c.name;
    EXPECT_GE(held, bodies[1].size()) << c.name << ": the lines kept for the retry are counted";
    std::size_t lines = 0;
    for (char ch : bodies[1]) lines += ch == '\n' ? 1 : 0;
    // A create or update takes two lines of a bulk body, the action and its document. Two items
    // resent therefore make 4 newlines, and a written item sent again would make 6.
    EXPECT_EQ(lines, 2 * c.resent.size()) << c.name << ": " << bodies[1];
    for (const char* id : c.resent) {
      EXPECT_NE(bodies[1].find(std::string("\"_id\":\"") + id + "\""), std::string::npos)
          << c.name << ": " << bodies[1];
    }
  }
}

// Here the answer as a whole decides, not its items. The five cases with an error status run
// against the four event kinds and the two with status 200 against fileInfo alone, 22 combinations
// in all. Status 400 appears twice because the error type, not the number, separates a closed
// index from a request that can never be written.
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
      // An answer the event did not use must not be left for the next event, which would then be
      // judged on the wrong case. The lock is needed because the store's thread reads the same
      // queue.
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
    // The stop is requested before Handle is called, so the event is cancelled from the outset and
    // not halfway through a request.
    stop.request_stop();
    Event ev = Ev(kind, payload);
    ev.cancel = stop.get_token();
    // Cancelling says nothing about the payload, so the verdict is a retry; a refusal would give
    // the event up for good.
    EXPECT_EQ(handlers.Handle(ev).verdict, Attempt::Verdict::kRetry) << kind;
    for (const auto& s : store.Seen()) EXPECT_EQ(s.method, "HEAD") << kind << " " << s.target;
  }
}

// Needs no scripted store, hence no fixture: the client points at an address where nothing
// answers. The refresh callback can be null because none of these attempts gets anything written,
// so no refresh is due.
TEST(HandlersAlone, StoreUnreachableIsRetried) {
  testsupport::LogCapture log;
  analytics::OpenSearch dead(analytics::Deps::Default());
  dead.SetConfig(analytics::OSConfig{analytics_test::DeadAddr(), false});
  aggrest::EventHandlers h(dead, nullptr);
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

// Sending the same bytes again cannot help, so these are refused and not retried. The payloads are
// broken JSON, a negative run number, a number where a file id is text, an array in place of an
// object, 4294967296, which is one more than 32 unsigned bits hold, and text in place of a number.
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
    // The payload has to be decoded before anything is sent; a request other than HEAD would mean
    // part of it went out first.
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
  // The status document's id joins the volume key and the scanner run: volume 7 and run 3 give
  // vol_7_3. Writing it brings no refresh of its own, so the second case expects one refresh,
  // between the two writes.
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
    // Comparing whole lists checks the order and also that no further request was made. With the
    // refresh after the update, the search could miss a status just written.
    EXPECT_EQ(targets, c.want) << c.name;
  }
}

TEST_F(Handlers, ACompletedStatusAsksForARefreshOnceWritten) {
  // The two run numbers differ on purpose: finding 2 in RunID below shows it was taken from runid
  // and not from scannerrunid.
  Event status =
      Ev("status", R"({"volumeID":"7","scannerrunid":3,"runid":2,"status":"completed"})");
  Attempt a = handlers.Handle(status);
  ASSERT_TRUE(a.after);
  a.after([] {});
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].ID, "vol_7");
  EXPECT_EQ(refreshes[0].RunID, 2u);
}

// The recount of a volume's statistics: what the searches answer decides
// what is written and whether trying again may help.
TEST_F(Handlers, VolumeStatisticsRefresh) {
  // The full run found is 5 while the key below asks for run 9. The names must come from run 5,
  // but the result must be written to the document of run 9.
  const std::string fullRun =
      R"({"aggregations":{"latest":{"hits":{"total":{"value":1},"hits":[{"_source":)"
      R"({"volumeID":"vol_7","volumeName":"home","serverName":"srv","poolName":"p1",)"
      R"("runid":5,"scannerrunid":5}}]}}}})";
  const std::string noRun =
      R"({"aggregations":{"latest":{"hits":{"total":{"value":0},"hits":[]}}}})";
  // The file count is read from the total of hits and the used size from the aggregation. The two
  // values differ, so a mix-up would show in the upsert.
  const std::string stats =
      R"({"hits":{"total":{"value":1234}},"aggregations":{"usedsize":{"value":56789}}})";
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;  // refresh, full run, stats, upsert
    aggrest::RefreshResult result;
    bool upserted;
  };
  // The script of a failing case ends with the answer that decides it, so no answer is left over
  // for the next case. An unreadable search answer is permanent here, whereas an unreadable bulk
  // answer is retried.
  const Case cases[] = {
      {"recounted and written",
       {{200, "{}"}, {200, fullRun}, {200, stats}, {200, "{}"}},
       aggrest::RefreshResult::kWritten,
       true},
      {"no full run yet", {{200, "{}"}, {200, noRun}}, aggrest::RefreshResult::kNoFullRun, false},
      {"store busy on the refresh", {{503, "{}"}}, aggrest::RefreshResult::kTransient, false},
      {"store busy on the count",
       {{200, "{}"}, {200, fullRun}, {429, "{}"}},
       aggrest::RefreshResult::kTransient,
       false},
      {"a search the store refuses",
       {{200, "{}"}, {400, R"({"error":"bad"})"}},
       aggrest::RefreshResult::kPermanent,
       false},
      {"an answer that cannot be read",
       {{200, "{}"}, {200, "[1,2"}},
       aggrest::RefreshResult::kPermanent,
       false},
      {"the upsert fails",
       {{200, "{}"}, {200, fullRun}, {200, stats}, {502, "{}"}},
       aggrest::RefreshResult::kTransient,
       false},
  };
  for (const auto& c : cases) {
    store.Clear();
    for (const auto& [status, body] : c.answers) Then(status, body);
    // New locks for each case, so nothing held or remembered by one recount affects the next.
    aggrest::IndexLocks locks;
    aggrest::VolMetadataUpdate key;
    key.ID = "vol_7";
    key.ScannerRunID = 9;
    key.RunID = 9;
    auto outcome = aggrest::updateVolumeSummary(os, locks, key);
    EXPECT_EQ(outcome.result, c.result) << c.name << ": " << errors::Text(outcome.err);
    std::string upsert;
    for (const auto& seen : store.Seen()) {
      // The id is made of the key's volume and run, vol_7 and 9. If no such request was made, the
      // string stays empty and the searches below fail.
      if (seen.target == "/insights_volume_summary/_update/vol_7_9") upsert = seen.body;
    }
    // When the upsert itself fails a body was still sent, but only a successful recount is checked
    // for its content.
    if (!c.upserted) continue;
    // The run's own summary gets the full run's names and the recount.
    for (const char* part : {R"("volumeName":"home")", R"("serverName":"srv")",
                             R"("poolName":"p1")", R"("files":1234)", R"("usedSize":56789)"}) {
      EXPECT_NE(upsert.find(part), std::string::npos) << c.name << ": " << part << " in " << upsert;
    }
    {
      std::lock_guard lk(mu);
      // An empty queue shows that the recount made the four scripted requests and did not stop
      // short of one.
      EXPECT_TRUE(answers.empty()) << c.name;
    }
  }
}

// The handlers, the refresh scheduler and the delivery wired together as the
// service runs them: a written chunk counts as finished only once the
// recount it asked for has run.
TEST_F(Handlers, AChunkIsFinishedOnceItsRunIsRecounted) {
  auto pool = pool::NewWorkerPool(2);
  pool->Do("test");
  aggrest::Aggregation::Options options;
  // Short delays let the recount follow the chunk quickly: after 20 ms of quiet, and after 100 ms
  // at the latest.
  options.refresh.debounce = std::chrono::milliseconds(20);
  options.refresh.maxDelay = std::chrono::milliseconds(100);
  aggrest::Aggregation events(os, pool, std::move(options));
  std::mutex marksMu;
  std::condition_variable marked;
  // Starts at -1, a value that no commit of the submitted offset can produce. The commit callback
  // may run on another thread, so marksMu guards it.
  std::int64_t committed = -1;
  auto gen = events.DeliveryEngine()->Open([&](std::int32_t, std::int64_t offset) {
    std::lock_guard lk(marksMu);
    committed = offset;
    marked.notify_all();
  });
  const std::string fullRun =
      R"({"aggregations":{"latest":{"hits":{"total":{"value":1},"hits":[{"_source":)"
      R"({"volumeID":"vol_7","volumeName":"home","runid":3,"scannerrunid":3}}]}}}})";
  // Four answers are scripted, in the order of the requests: the bulk write, the refresh, the
  // search for the full run, the statistics. The upsert that follows gets the store's default
  // answer.
  Then(200,
       Answer({Item("create", "f1", 201), Item("update", "f2", 200), Item("create", "f3", 201)}));
  Then(200, "{}");  // the refresh of the indices
  Then(200, fullRun);
  Then(200, R"({"hits":{"total":{"value":3}},"aggregations":{"usedsize":{"value":0}}})");
  // The chunk is submitted at offset 41, and the commit expected below is 42, the position after
  // it.
  ASSERT_EQ(events.DeliveryEngine()->Submit(gen, "fileInfo", kChunk, 0, 41), nullptr);
  {
    std::unique_lock lk(marksMu);
    // The condition is checked before waiting, so a commit that came in earlier is not missed. The
    // 30 seconds are only an upper limit.
    ASSERT_TRUE(marked.wait_for(lk, std::chrono::seconds(30), [&] { return committed == 42; }));
  }
  // Looked up only after the commit was seen: if the commit could overtake the recount, the upsert
  // might still be absent here.
  bool recounted = false;
  for (const auto& seen : store.Seen()) {
    recounted = recounted || seen.target == "/insights_volume_summary/_update/vol_7_3";
  }
  EXPECT_TRUE(recounted) << "the chunk's offset moved before its run was recounted";
  // The aggregation was built on the pool, so it is stopped first, while the pool can still run
  // its work.
  events.Stop();
  pool->Stop();
}

}  // namespace
