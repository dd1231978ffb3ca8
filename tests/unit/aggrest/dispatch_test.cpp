#include "aggrest/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "aggrest/handlers.h"

namespace {

using aggrest::WorkerTask;

struct Marks {
  std::mutex mu;
  std::vector<std::int64_t> offsets;
  WorkerTask::OffsetMarker Marker() {
    return [this](std::int64_t off) {
      std::lock_guard lk(mu);
      offsets.push_back(off);
    };
  }
};

TEST(WorkerTask, UnrecognisedKindsAreMarkedAsHandled) {
  // Kinds are compared byte for byte: other letter case or no key is unknown.
  for (std::string kind : {"volumesummary", "", "FileInfo", "statusupdate", "other"}) {
    Marks marks;
    WorkerTask task(kind, "{}", marks.Marker(), 11);
    task.Execute();
    EXPECT_EQ(marks.offsets, std::vector<std::int64_t>{11}) << kind;
  }
}

TEST(WorkerTask, FailedHandlerMarksNothing) {
  // Payloads that cannot be decoded fail before any store is contacted.
  const std::pair<std::string, std::string> cases[] = {
      {"volumeSummary", "{not json"},
      {"volumeSummary", R"({"scannerrunid":-1})"},
      {"fileInfo", R"({"volumeID":"1","files":[{"fileid":7}]})"},
      {"fileInfo", "[]"},
      {"status", R"({"runid":4294967296})"},
      {"statusUpdate", R"({"scannerrunid":"x"})"},
  };
  for (const auto& [kind, payload] : cases) {
    Marks marks;
    WorkerTask task(kind, payload, marks.Marker(), 10);
    task.Execute();
    EXPECT_TRUE(marks.offsets.empty()) << kind << " " << payload;
  }
}

TEST(WorkerTask, TextForm) {
  WorkerTask task("status", "{}", nullptr, 0);
  EXPECT_EQ(task.String(), "{eventType: status, data: {}}");
}

TEST(WorkerTask, WithoutConsumerMarksNowhere) {
  auto task = aggrest::ConstructAggTask("unknown", "{}", nullptr, 3);
  task->Execute();  // must not crash
}

// ---- debounce ---------------------------------------------------------------

std::mutex g_ranMu;
std::vector<aggrest::VolMetadataUpdate> g_ran;

void RecordRefresh(aggrest::VolMetadataUpdate u) {
  std::lock_guard lk(g_ranMu);
  g_ran.push_back(std::move(u));
}

class Debounce : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lk(g_ranMu);
      g_ran.clear();
    }
    aggrest::SetRefreshForTest(RecordRefresh, std::chrono::milliseconds(300));
  }
  void TearDown() override { aggrest::SetRefreshForTest(nullptr, aggrest::kRefreshDebounce); }

  // Runs every task on a thread of its own, as idle workers would.
  static std::vector<std::string> RunAll(std::vector<std::shared_ptr<pool::Task>> tasks) {
    std::vector<std::thread> ts;
    for (auto& t : tasks) ts.emplace_back([t] { t->Execute(); });
    for (auto& t : ts) t.join();
    std::lock_guard lk(g_ranMu);
    std::vector<std::string> ids;
    for (const auto& u : g_ran) ids.push_back(u.ID + "/" + std::to_string(u.ScannerRunID));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(Debounce, NewerRequestForSameVolumeSupersedesWaitingOne) {
  auto a = aggrest::ConstructVolUpdateTask("vol_42", "", "", "", 0, 0, 7, 3);
  auto b = aggrest::ConstructVolUpdateTask("vol_42", "", "", "", 0, 0, 8, 3);
  EXPECT_EQ(RunAll({a, b}), std::vector<std::string>{"vol_42/8"});
}

TEST_F(Debounce, RequestForAnotherVolumeInBetweenEndsTheDebounce) {
  auto a = aggrest::ConstructVolUpdateTask("vol_42", "", "", "", 0, 0, 1, 0);
  auto b = aggrest::ConstructVolUpdateTask("vol_7", "", "", "", 0, 0, 2, 0);
  auto c = aggrest::ConstructVolUpdateTask("vol_42", "", "", "", 0, 0, 3, 0);
  EXPECT_EQ(RunAll({a, b, c}), (std::vector<std::string>{"vol_42/1", "vol_42/3", "vol_7/2"}));
}

TEST_F(Debounce, ABurstEndsInOneRefresh) {
  std::vector<std::shared_ptr<pool::Task>> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(aggrest::ConstructVolUpdateTask("vol_9", "", "", "", 0, 0, 5, 1));
  }
  EXPECT_EQ(RunAll(tasks), std::vector<std::string>{"vol_9/5"});
}

TEST_F(Debounce, RefreshThatStartedIsNotStopped) {
  auto a = aggrest::ConstructVolUpdateTask("vol_1", "", "", "", 0, 0, 1, 0);
  a->Execute();  // waits out its debounce and refreshes
  auto b = aggrest::ConstructVolUpdateTask("vol_1", "", "", "", 0, 0, 2, 0);
  EXPECT_EQ(RunAll({b}), (std::vector<std::string>{"vol_1/1", "vol_1/2"}));
}

// ---- bodies sent to the store ------------------------------------------------

TEST(RefreshQueries, BodiesAndEscaping) {
  EXPECT_EQ(
      aggrest::LatestFullRunQuery("vol_42"),
      R"({"size":0,"aggs":{"latest":{"top_hits":{"size":1,"sort":[{"runid":{"order":"desc"}}]}}},)"
      R"("query":{"bool":{"filter":[{"term":{"volumeID":"vol_42"}},{"term":{"is_incremental":false}}]}}})");
  EXPECT_EQ(
      aggrest::VolumeStatsQuery("vol_42", 5),
      R"({"size":0,"track_total_hits":true,"aggs":{"usedsize":{"sum":{"field":"size"}}},"query":{"bool":{"filter":[)"
      R"({"bool":{"should":[{"bool":{"must_not":{"exists":{"field":"isDir"}}}},{"term":{"isDir":false}}]}},)"
      R"({"bool":{"should":[{"bool":{"must_not":{"exists":{"field":"lastfullrunid"}}}},{"term":{"lastfullrunid":5}}]}},)"
      R"({"term":{"volid":"vol_42"}}],"must_not":[{"term":{"action":"Delete"}}]}}})");
  // A volume id is data, never query syntax.
  std::string q = aggrest::LatestFullRunQuery(R"(vol_x"}},{"match_all":{})");
  EXPECT_NE(q.find(R"("volumeID":"vol_x\"}},{\"match_all\":{}")"), std::string::npos) << q;
}

TEST(StatusUpdateBody, FiltersAndScript) {
  const std::string src =
      "ctx._source.endTime = params.endTime;ctx._source.status = params.status;"
      "ctx._source.description = params.description;";
  aggrest::VolumeScanStatusUpdate u;
  u.AgentName = "agent-1";
  u.ScannerRunID = 7;
  EXPECT_EQ(
      aggrest::StatusUpdateBody(u, "{ \"agentName\" : \"agent-1\",\n \"scannerrunid\": 7 }")
          .value_or("failed"),
      R"({"query":{"bool":{"filter":[{"term":{"agentName":"agent-1"}},{"term":{"scannerrunid":7}},)"
      R"({"terms":{"status":["running","queued"]}}]}},"script":{"lang":"painless","source":")" +
          src + R"(","params":{"agentName":"agent-1","scannerrunid":7}}})");
  // No agent: no agent clause. Scanner run 0 still filters.
  aggrest::VolumeScanStatusUpdate none;
  EXPECT_EQ(
      aggrest::StatusUpdateBody(none, "{}").value_or("failed"),
      R"({"query":{"bool":{"filter":[{"term":{"scannerrunid":0}},)"
      R"({"terms":{"status":["running","queued"]}}]}},"script":{"lang":"painless","source":")" +
          src + R"(","params":{}}})");
}

// A payload the decoder accepts (it reads bytes that are not UTF-8 as U+FFFD)
// but that is no strict JSON text cannot become the script's parameters: the
// body fails instead of coming back empty, which the store would have run as
// an update of every document in the index.
TEST(StatusUpdateBody, PayloadThatIsNoStrictJSONFails) {
  const std::string payload = "{\"scannerrunid\":7,\"status\":\"fa\xffiled\"}";
  aggrest::VolumeScanStatusUpdate u;
  ASSERT_EQ(aggrest::Decode(payload, u), nullptr);
  EXPECT_EQ(u.Status, "fa\uFFFDiled");
  auto body = aggrest::StatusUpdateBody(u, payload);
  ASSERT_FALSE(body.has_value()) << *body;
  EXPECT_NE(errors::Text(body.error()).find("invalid JSON text"), std::string::npos)
      << errors::Text(body.error());
}

}  // namespace
