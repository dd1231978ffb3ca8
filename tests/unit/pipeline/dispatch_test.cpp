#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/handlers.h"

namespace {

// ---- bodies sent to the store ------------------------------------------------

TEST(RefreshQueries, BodiesAndEscaping) {
  EXPECT_EQ(
      pipeline::LatestFullRunQuery("vol_42"),
      R"({"size":0,"aggs":{"latest":{"top_hits":{"size":1,"sort":[{"runid":{"order":"desc"}}]}}},)"
      R"("query":{"bool":{"filter":[{"term":{"volumeID":"vol_42"}},{"term":{"is_incremental":false}}]}}})");
  EXPECT_EQ(
      pipeline::VolumeStatsQuery("vol_42", 5),
      R"({"size":0,"track_total_hits":true,"aggs":{"usedsize":{"sum":{"field":"size"}}},"query":{"bool":{"filter":[)"
      R"({"bool":{"should":[{"bool":{"must_not":{"exists":{"field":"isDir"}}}},{"term":{"isDir":false}}]}},)"
      R"({"bool":{"should":[{"bool":{"must_not":{"exists":{"field":"lastfullrunid"}}}},{"term":{"lastfullrunid":5}}]}},)"
      R"({"term":{"volid":"vol_42"}}],"must_not":[{"term":{"action":"Delete"}}]}}})");
  // A volume id is data, never query syntax.
  std::string q = pipeline::LatestFullRunQuery(R"(vol_x"}},{"match_all":{})");
  EXPECT_NE(q.find(R"("volumeID":"vol_x\"}},{\"match_all\":{}")"), std::string::npos) << q;
}

TEST(StatusUpdateBody, FiltersAndScript) {
  const std::string src =
      "ctx._source.endTime = params.endTime;ctx._source.status = params.status;"
      "ctx._source.description = params.description;";
  pipeline::VolumeScanStatusUpdate u;
  u.AgentName = "agent-1";
  u.ScannerRunID = 7;
  EXPECT_EQ(
      pipeline::StatusUpdateBody(u, "{ \"agentName\" : \"agent-1\",\n \"scannerrunid\": 7 }")
          .value_or("failed"),
      R"({"query":{"bool":{"filter":[{"term":{"agentName":"agent-1"}},{"term":{"scannerrunid":7}},)"
      R"({"terms":{"status":["running","queued"]}}]}},"script":{"lang":"painless","source":")" +
          src + R"(","params":{"agentName":"agent-1","scannerrunid":7}}})");
  // No agent: no agent clause. Scanner run 0 still filters.
  pipeline::VolumeScanStatusUpdate none;
  EXPECT_EQ(
      pipeline::StatusUpdateBody(none, "{}").value_or("failed"),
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
  pipeline::VolumeScanStatusUpdate u;
  ASSERT_EQ(pipeline::Decode(payload, u), nullptr);
  EXPECT_EQ(u.Status, "fa\uFFFDiled");
  auto body = pipeline::StatusUpdateBody(u, payload);
  ASSERT_FALSE(body.has_value()) << *body;
  EXPECT_NE(errors::Text(body.error()).find("invalid JSON text"), std::string::npos)
      << errors::Text(body.error());
}

}  // namespace
