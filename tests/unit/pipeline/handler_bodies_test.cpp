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
  const auto body = [](const std::string& payload) {
    pipeline::VolumeScanStatusUpdate u;
    pipeline::PayloadKeys keys;
    if (auto err = pipeline::Decode(payload, u, keys)) return "undecodable: " + errors::Text(err);
    return pipeline::StatusUpdateBody(u, keys).value_or("failed");
  };
  EXPECT_EQ(
      body("{ \"agentName\" : \"agent-1\",\n \"scannerrunid\": 7 }"),
      R"({"query":{"bool":{"filter":[{"term":{"agentName":"agent-1"}},{"term":{"scannerrunid":7}},)"
      R"({"terms":{"status":["running","queued"]}}]}},"script":{"lang":"painless","source":")" +
          src + R"(","params":{"agentName":"agent-1","scannerrunid":7}}})");
  // No agent: no agent clause. Scanner run 0 still filters.
  EXPECT_EQ(
      body("{}"),
      R"({"query":{"bool":{"filter":[{"term":{"scannerrunid":0}},)"
      R"({"terms":{"status":["running","queued"]}}]}},"script":{"lang":"painless","source":")" +
          src + R"(","params":{}}})");
  // Keys in other letter case filter and reach the script under the names
  // it reads.
  EXPECT_EQ(
      body(R"({"AGENTNAME":"a","ScannerRunID":7,"STATUS":"completed"})"),
      R"({"query":{"bool":{"filter":[{"term":{"agentName":"a"}},{"term":{"scannerrunid":7}},)"
      R"({"terms":{"status":["running","queued"]}}]}},"script":{"lang":"painless","source":")" +
          src + R"(","params":{"agentName":"a","scannerrunid":7,"status":"completed"}}})");
}

// A payload the decoder accepts (it reads bytes that are not UTF-8 as U+FFFD)
// but that is no strict JSON text used to fail here, the payload itself
// being the parameters. The parameters are now written from the decoded
// record, so the body carries U+FFFD, as the status document would.
TEST(StatusUpdateBody, PayloadThatIsNoStrictJSONGoesOutAsDecoded) {
  const std::string payload = "{\"scannerrunid\":7,\"status\":\"fa\xffiled\"}";
  pipeline::VolumeScanStatusUpdate u;
  pipeline::PayloadKeys keys;
  ASSERT_EQ(pipeline::Decode(payload, u, keys), nullptr);
  EXPECT_EQ(u.Status, "fa\uFFFDiled");
  auto body = pipeline::StatusUpdateBody(u, keys);
  ASSERT_TRUE(body.has_value()) << errors::Text(body.error());
  EXPECT_NE(body->find("\"params\":{\"scannerrunid\":7,\"status\":\"fa\uFFFDiled\"}"),
            std::string::npos)
      << *body;
}

// The script's parameters are the decoded record under its own keys: the
// script reads params.status, params.endTime and params.description, so a
// payload's spelling must not decide what it finds. What a key that came
// twice (in two letter cases) gives is what the decoder gives: the exact
// key wins, else the last one.
TEST(StatusUpdateParams, TheDecodedFieldsUnderTheirOwnKeys) {
  struct Case {
    const char* name;
    std::string payload;
    std::string params;
  };
  const Case cases[] = {
      {"exact keys",
       R"({"agentName":"a","scannerrunid":7,"endTime":1700000000,"status":"completed","description":"done"})",
       R"({"agentName":"a","scannerrunid":7,"endTime":1700000000,"status":"completed","description":"done"})"},
      {"exact keys in another order, with blanks",
       "{ \"status\" : \"failed\",\n \"scannerrunid\" : 7 }",
       R"({"scannerrunid":7,"status":"failed"})"},
      {"upper case",
       R"({"AGENTNAME":"a","SCANNERRUNID":7,"ENDTIME":5,"STATUS":"completed","DESCRIPTION":"d"})",
       R"({"agentName":"a","scannerrunid":7,"endTime":5,"status":"completed","description":"d"})"},
      {"mixed case", R"({"ScannerRunId":7,"EndTime":-5,"Status":"completed","descRIPtion":"d"})",
       R"({"scannerrunid":7,"endTime":-5,"status":"completed","description":"d"})"},
      {"absent keys stay absent", R"({"scannerrunid":7,"STATUS":"completed"})",
       R"({"scannerrunid":7,"status":"completed"})"},
      {"no keys", "{}", "{}"},
      {"a null payload", "null", "{}"},
      {"a null stays null", R"({"scannerrunid":7,"Description":null,"endTime":null})",
       R"({"scannerrunid":7,"endTime":null,"description":null})"},
      {"unknown keys are dropped",
       R"({"scannerrunid":7,"status":"completed","extra":[1,{"status":"x"}],"statuses":"y"})",
       R"({"scannerrunid":7,"status":"completed"})"},
      {"exact key before another case: the exact one", R"({"status":"a","STATUS":"b"})",
       R"({"status":"a"})"},
      {"exact key after another case: the exact one", R"({"STATUS":"b","status":"a"})",
       R"({"status":"a"})"},
      {"two other cases: the last", R"({"STATUS":"b","Status":"c"})", R"({"status":"c"})"},
      {"the same key twice: the last", R"({"status":"a","status":"c"})", R"({"status":"c"})"},
      {"a null after a value leaves the value", R"({"STATUS":"b","status":null})",
       R"({"status":"b"})"},
      {"an exact null before another case: null", R"({"status":null,"STATUS":"b"})",
       R"({"status":null})"},
      {"escapes and bytes that are not UTF-8, as decoded",
       "{\"status\":\"a\\\"b\\u00e9\\ud800\",\"description\":\"fa\xffiled\"}",
       "{\"status\":\"a\\\"b\xC3\xA9\xEF\xBF\xBD\",\"description\":\"fa\xEF\xBF\xBDiled\"}"},
      {"the largest values", R"({"scannerrunid":4294967295,"endTime":-9223372036854775808})",
       R"({"scannerrunid":4294967295,"endTime":-9223372036854775808})"},
  };
  for (const auto& c : cases) {
    pipeline::VolumeScanStatusUpdate u;
    pipeline::PayloadKeys keys;
    ASSERT_EQ(pipeline::Decode(c.payload, u, keys), nullptr) << c.name;
    EXPECT_EQ(pipeline::StatusUpdateParams(u, keys), c.params) << c.name;
    // The parameters read back to the same record.
    pipeline::VolumeScanStatusUpdate back;
    ASSERT_EQ(pipeline::Decode(pipeline::StatusUpdateParams(u, keys), back), nullptr) << c.name;
    EXPECT_EQ(back, u) << c.name;
  }
}

}  // namespace
