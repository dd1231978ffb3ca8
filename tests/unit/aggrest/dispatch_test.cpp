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
      aggrest::StatusUpdateBody(u, "{ \"agentName\" : \"agent-1\",\n \"scannerrunid\": 7 }"),
      R"({"query":{"bool":{"filter":[{"term":{"agentName":"agent-1"}},{"term":{"scannerrunid":7}},)"
      R"({"terms":{"status":["running","queued"]}}]}},"script":{"lang":"painless","source":")" +
          src + R"(","params":{"agentName":"agent-1","scannerrunid":7}}})");
  // No agent: no agent clause. Scanner run 0 still filters.
  aggrest::VolumeScanStatusUpdate none;
  EXPECT_EQ(
      aggrest::StatusUpdateBody(none, "{}"),
      R"({"query":{"bool":{"filter":[{"term":{"scannerrunid":0}},)"
      R"({"terms":{"status":["running","queued"]}}]}},"script":{"lang":"painless","source":")" +
          src + R"(","params":{}}})");
}

}  // namespace
