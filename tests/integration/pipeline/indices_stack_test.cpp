// CreateIndices and the written documents against the real OpenSearch node of
// the local stack (plain HTTP). The test owns the three service indices while
// it runs: it deletes them before and after.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "logging/logging.h"
#include "metrics/metrics.h"
#include "pipeline/bulk_senders.h"
#include "pipeline/handlers.h"
#include "pipeline/indices.h"
#include "pipeline/records.h"
#include "scangen/scangen.h"
#include "search_http.h"
#include "search_store/search_store.h"
#include "stack_env.h"

namespace {

using testsupport::Http;
using testsupport::Stack;

const std::string kIndices[] = {std::string(pipeline::VolumeSummaryIndex),
                                std::string(pipeline::FileInfoIndex),
                                std::string(pipeline::StatusSummaryIndex)};

// Field name -> "type" or "type/format", from a {"properties":{...}} object.
using Fields = std::map<std::string, std::string>;

Fields PropertiesOf(simdjson::dom::element properties) {
  Fields out;
  simdjson::dom::object obj;
  if (properties.get(obj)) return out;
  for (auto [name, def] : obj) {
    std::string_view type, format;
    std::string entry = def["type"].get(type) ? "?" : std::string(type);
    if (!def["format"].get(format)) entry += "/" + std::string(format);
    out[std::string(name)] = entry;
  }
  return out;
}

class IndicesStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ClogInit(logging::LogSettings{nullptr, "info"});
    // Under CTest the stack fixture has brought the stack up and the test
    // must run; started by hand, it is skipped without a stack.
    const bool underCTest = std::getenv("AGG_SOURCE_DIR") != nullptr;
    if (!underCTest) ::setenv("AGG_SOURCE_DIR", AGG_TEST_SOURCE_DIR, 1);
    host_ = Stack("OS_PLAIN_URI");
    os_.SetConfig(search_store::OSConfig{host_, false});
    if (host_.empty() || os_.ProbeHosts() != nullptr) {
      if (!underCTest) GTEST_SKIP() << "the local stack is not up (scripts/stack up)";
      FAIL() << "the search store of the local stack does not answer";
    }
    DeleteAll();
  }
  void TearDown() override {
    if (!host_.empty()) DeleteAll();
  }

  void DeleteAll() {
    for (const auto& index : kIndices) Http("DELETE", host_, "/" + index);
  }

  // The index's uuid: it changes when the index is created anew.
  std::string Uuid(const std::string& index) {
    auto answer = Http("GET", host_, "/" + index + "/_settings");
    if (answer.status != 200) return "";
    simdjson::dom::parser parser;
    std::string_view uuid;
    if (parser.parse(answer.body)[index]["settings"]["index"]["uuid"].get(uuid)) return "";
    return std::string(uuid);
  }

  std::string host_;
  search_store::OpenSearch os_;
};

TEST_F(IndicesStackTest, CreatesTheThreeIndicesWithTheirMappingsOnce) {
  ASSERT_EQ(pipeline::CreateIndices(os_), nullptr);

  const std::string mappings[] = {pipeline::VolumeSummaryMapping(), pipeline::FileInfoMapping(),
                                  pipeline::StatusSummaryMapping()};
  std::map<std::string, std::string> uuids;
  for (int i = 0; i < 3; ++i) {
    const std::string& index = kIndices[i];
    auto answer = Http("GET", host_, "/" + index + "/_mapping");
    ASSERT_EQ(answer.status, 200) << index << ": " << answer.body;
    simdjson::dom::parser stored, sent;
    const Fields got = PropertiesOf(stored.parse(answer.body)[index]["mappings"]["properties"]);
    const Fields want = PropertiesOf(sent.parse(mappings[i])["mappings"]["properties"]);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want) << index;
    uuids[index] = Uuid(index);
    EXPECT_FALSE(uuids[index].empty());
  }
  simdjson::dom::parser parser;
  EXPECT_EQ(PropertiesOf(parser.parse(mappings[1])["mappings"]["properties"]).at("ctime"),
            "date/epoch_second");
  // Only the file index refreshes on a schedule of its own: the service
  // makes what it writes there searchable itself.
  for (int i = 0; i < 3; ++i) {
    const std::string& index = kIndices[i];
    auto answer = Http("GET", host_, "/" + index + "/_settings/index.refresh_interval");
    ASSERT_EQ(answer.status, 200) << index << ": " << answer.body;
    simdjson::dom::parser settings;
    std::string_view interval;
    const bool set =
        !settings.parse(answer.body)[index]["settings"]["index"]["refresh_interval"].get(interval);
    if (i == 1) {
      EXPECT_TRUE(set) << answer.body;
      EXPECT_EQ(interval, "30s");
    } else {
      EXPECT_FALSE(set) << index << ": " << answer.body;
    }
  }

  // A second call finds them all and changes nothing.
  ASSERT_EQ(pipeline::CreateIndices(os_), nullptr);
  for (const auto& index : kIndices) EXPECT_EQ(Uuid(index), uuids[index]) << index;

  // One missing index among existing ones is created; the others stay.
  ASSERT_EQ(Http("DELETE", host_, "/" + std::string(pipeline::FileInfoIndex)).status, 200);
  ASSERT_EQ(pipeline::CreateIndices(os_), nullptr);
  EXPECT_EQ(Uuid(kIndices[0]), uuids[kIndices[0]]);
  EXPECT_NE(Uuid(kIndices[1]), uuids[kIndices[1]]);
  EXPECT_FALSE(Uuid(kIndices[1]).empty());
  EXPECT_EQ(Uuid(kIndices[2]), uuids[kIndices[2]]);
}

TEST_F(IndicesStackTest, StoreDownFailsWithTheClientsError) {
  search_store::OpenSearch down;
  down.SetConfig(search_store::OSConfig{"127.0.0.1:1", false});
  errors::Err err = pipeline::CreateIndices(down);
  ASSERT_NE(err, nullptr);
  const auto* classified = errors::As<errors::IError>(err);
  ASSERT_NE(classified, nullptr) << errors::Text(err);
  EXPECT_EQ(classified->Code(), errors::ErrOSInitFailed);
  for (const auto& index : kIndices) EXPECT_EQ(Http("HEAD", host_, "/" + index).status, 404);
}

TEST_F(IndicesStackTest, WrittenFileDocumentsFitTheMapping) {
  ASSERT_EQ(pipeline::CreateIndices(os_), nullptr);
  pipeline::fileChunks chunk = scangen::FullRunChunk(21, 200);
  // Extreme values the mapping must take: modes above 2^31 go out as
  // negative integers, names with characters that need escaping.
  chunk.Files[1].Mode = pipeline::FileMode{4294967295u};
  chunk.Files[2].Mode = pipeline::FileMode{2147483648u};
  chunk.Files[3].Name = "/mnt/x/\"quoted\" \\ back\tslash\x01 R\xC3\xA9sum\xC3\xA9 \xFF.txt";

  std::string body;
  for (const auto& f : chunk.Files) {
    body += R"({"create":{"_index":)";
    pipeline::AppendJSONString(body, pipeline::FileInfoIndex);
    body += R"(,"_id":)";
    pipeline::AppendJSONString(body, f.FileID);
    body += "}}\n";
    pipeline::AppendJSON(body, f);
    body += '\n';
  }
  auto answer = Http("POST", host_, "/_bulk?refresh=true", body, "application/x-ndjson");
  ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 2000);
  EXPECT_NE(answer.body.find(R"("errors":false)"), std::string::npos)
      << answer.body.substr(0, 2000);

  auto count = Http("GET", host_, "/" + std::string(pipeline::FileInfoIndex) + "/_count");
  EXPECT_NE(count.body.find(R"("count":200)"), std::string::npos) << count.body;

  // Stored as written: the document reads back to the same record (the
  // mode in its unsigned form), the bad byte as U+FFFD.
  for (int i : {1, 2, 3}) {
    const auto& f = chunk.Files[i];
    auto doc = Http("GET", host_, "/" + std::string(pipeline::FileInfoIndex) + "/_doc/" + f.FileID);
    ASSERT_EQ(doc.status, 200) << doc.body;
    simdjson::dom::parser parser;
    simdjson::dom::element source;
    ASSERT_FALSE(parser.parse(doc.body)["_source"].get(source));
    std::string json = simdjson::minify(source);
    const std::string stored = i == 1 ? R"("filemode":-1)" : R"("filemode":-2147483648)";
    if (i != 3) {
      EXPECT_NE(json.find(stored), std::string::npos) << json;
    }
    pipeline::FileJSON back;
    const std::string modeText = R"("filemode":)" + pipeline::MarshalJSON(f.Mode);
    json.replace(json.find(modeText), modeText.size(),
                 R"("filemode":)" + std::to_string(static_cast<std::uint32_t>(f.Mode)));
    ASSERT_EQ(pipeline::Decode(json, back), nullptr) << json;
    pipeline::FileJSON want = f;
    if (i == 3)
      want.Name = "/mnt/x/\"quoted\" \\ back\tslash\x01 R\xC3\xA9sum\xC3\xA9 \xEF\xBF\xBD.txt";
    EXPECT_EQ(back, want);
  }

  // The signed form is searchable as the integer field holds it.
  auto hits = Http("POST", host_, "/" + std::string(pipeline::FileInfoIndex) + "/_count",
                   R"({"query":{"term":{"filemode":-1}}})");
  EXPECT_NE(hits.body.find(R"("count":1)"), std::string::npos) << hits.body;
}

// A status update whose payload the decoder accepts (bytes that are not
// UTF-8 read as U+FFFD) once could not become the script's parameters and
// went out as an update-by-query without a body, which the store ran on
// every document: an unrelated, completed run's document went from version 1
// to 2. The parameters are now written from the decoded record, so such an
// update is applied as decoded, to its own run's document only.
TEST_F(IndicesStackTest, AStatusUpdateWithBytesThatAreNotUTF8ChangesOnlyItsRun) {
  ASSERT_EQ(pipeline::CreateIndices(os_), nullptr);
  const std::string index = "/" + std::string(pipeline::StatusSummaryIndex);
  const auto put = [&](const std::string& id, const std::string& doc) {
    return Http("PUT", host_, index + "/_doc/" + id + "?refresh=true", doc).status;
  };
  ASSERT_EQ(put("vol_1_1", R"({"volumeID":"vol_1","scannerrunid":1,"status":"completed"})"), 201);
  ASSERT_EQ(put("vol_2_7", R"({"volumeID":"vol_2","scannerrunid":7,"status":"running"})"), 201);
  ASSERT_EQ(put("vol_3_8", R"({"volumeID":"vol_3","scannerrunid":8,"status":"running"})"), 201);
  const auto version = [&](const std::string& id) -> std::int64_t {
    Http("POST", host_, index + "/_refresh");
    auto answer = Http("GET", host_, index + "/_doc/" + id);
    simdjson::dom::parser parser;
    std::int64_t v = -1;
    if (parser.parse(answer.body)["_version"].get(v)) return -1;
    return v;
  };
  const auto status = [&](const std::string& id) -> std::string {
    auto answer = Http("GET", host_, index + "/_doc/" + id);
    simdjson::dom::parser parser;
    std::string_view s;
    if (parser.parse(answer.body)["_source"]["status"].get(s)) return "?";
    return std::string(s);
  };

  pipeline::EventHandlers handlers(os_, nullptr);
  auto update = [&](const std::string& payload) {
    pipeline::Event ev;
    ev.kind = "statusUpdate";
    ev.data.reserve(payload.size() + pipeline::kJSONPadding);
    ev.data.append(payload);
    return handlers.Handle(ev).verdict;
  };
  const std::string broken = "{\"scannerrunid\":7,\"status\":\"fa\xffiled\"}";
  EXPECT_EQ(update(broken), pipeline::Attempt::Verdict::kDone);
  EXPECT_EQ(version("vol_1_1"), 1);
  EXPECT_EQ(version("vol_2_7"), 2);
  EXPECT_EQ(status("vol_2_7"), "fa\uFFFDiled");

  ASSERT_EQ(update(R"({"scannerrunid":8,"status":"failed","endTime":5})"),
            pipeline::Attempt::Verdict::kDone);
  EXPECT_EQ(version("vol_1_1"), 1);
  EXPECT_EQ(version("vol_2_7"), 2);
  EXPECT_EQ(version("vol_3_8"), 2);
}

// The script reads params.status, params.endTime and params.description;
// payloads whose keys differ from those in letter case (which the decoder
// accepts) reach it under those names, and keys the payload lacks are null
// in the stored document, as for an exact payload. Each case updates its
// own scanner run's running document; a completed one of the same run stays.
TEST_F(IndicesStackTest, AStatusUpdateInAnyLetterCaseReachesTheScript) {
  ASSERT_EQ(pipeline::CreateIndices(os_), nullptr);
  const std::string index = "/" + std::string(pipeline::StatusSummaryIndex);
  struct Case {
    const char* name;
    std::string payload;  // %d: the case's scanner run
    // The stored values afterwards; "null" for null or absent.
    std::string status, endTime, description;
  };
  const Case cases[] = {
      {"exact keys",
       R"({"agentName":"ag","scannerrunid":%d,"endTime":1700000100,"status":"completed","description":"done"})",
       "completed", "1700000100", "done"},
      {"upper case",
       R"({"AGENTNAME":"ag","SCANNERRUNID":%d,"ENDTIME":1700000200,"STATUS":"completed","DESCRIPTION":"done"})",
       "completed", "1700000200", "done"},
      {"mixed case, description absent",
       R"({"AgentName":"ag","ScannerRunId":%d,"EndTime":1700000300,"Status":"failed"})", "failed",
       "1700000300", "null"},
      {"exact payload, description absent, end time null",
       R"({"scannerrunid":%d,"status":"failed","endTime":null})", "failed", "null", "null"},
      {"the same key in two cases: the exact one",
       R"({"scannerrunid":%d,"status":"completed","STATUS":"queued","Extra":1})", "completed",
       "null", "null"},
  };
  const auto put = [&](const std::string& id, const std::string& doc) {
    return Http("PUT", host_, index + "/_doc/" + id + "?refresh=true", doc).status;
  };
  int run = 100;
  for (const auto& c : cases) {
    ++run;
    const std::string r = std::to_string(run);
    ASSERT_EQ(put("vol_1_" + r, R"({"volumeID":"vol_1","agentName":"ag","scannerrunid":)" + r +
                                    R"(,"startTime":1700000000,"endTime":0,"status":"running",)"
                                    R"("description":"started"})"),
              201)
        << c.name;
    ASSERT_EQ(put("vol_2_" + r, R"({"volumeID":"vol_2","agentName":"ag","scannerrunid":)" + r +
                                    R"(,"endTime":1,"status":"completed","description":"old"})"),
              201)
        << c.name;
  }

  pipeline::EventHandlers handlers(os_, nullptr);
  run = 100;
  for (const auto& c : cases) {
    ++run;
    const std::string r = std::to_string(run);
    std::string payload = c.payload;
    payload.replace(payload.find("%d"), 2, r);
    pipeline::Event ev;
    ev.kind = "statusUpdate";
    ev.data.reserve(payload.size() + pipeline::kJSONPadding);
    ev.data.append(payload);
    ASSERT_EQ(handlers.Handle(ev).verdict, pipeline::Attempt::Verdict::kDone) << c.name;

    const auto stored = [&](const std::string& id) {
      auto answer = Http("GET", host_, index + "/_doc/" + id);
      simdjson::dom::parser parser;
      simdjson::dom::object source;
      EXPECT_FALSE(parser.parse(answer.body)["_source"].get(source)) << answer.body;
      std::map<std::string, std::string> out;
      for (const char* key : {"status", "endTime", "description"}) {
        simdjson::dom::element v;
        if (source[key].get(v) || v.is_null()) {
          out[key] = "null";
        } else if (v.is_string()) {
          out[key] = std::string(v.get_string().value());
        } else {
          out[key] = simdjson::minify(v);
        }
      }
      return out;
    };
    const std::map<std::string, std::string> want = {
        {"status", c.status}, {"endTime", c.endTime}, {"description", c.description}};
    EXPECT_EQ(stored("vol_1_" + r), want) << c.name;
    const std::map<std::string, std::string> untouched = {
        {"status", "completed"}, {"endTime", "1"}, {"description", "old"}};
    EXPECT_EQ(stored("vol_2_" + r), untouched) << c.name;
  }
}

// A full run's summary looks its volume's runs up in the file index and asks
// for the recount of each; the recount of a run whose refresh found no full
// run then writes its summary from the full run. Chunks are handled right
// before the summary, so the look-up also relies on making them searchable.
TEST_F(IndicesStackTest, AFullRunsSummaryRecountsTheRunsThatCameBeforeIt) {
  ASSERT_EQ(pipeline::CreateIndices(os_), nullptr);
  std::vector<pipeline::VolMetadataUpdate> asked;
  pipeline::EventHandlers handlers(
      os_, [&](pipeline::VolMetadataUpdate k, std::function<void()>, pipeline::RefreshAsker) {
        asked.push_back(std::move(k));
      });
  auto handle = [&](const std::string& kind, const std::string& payload) {
    pipeline::Event ev;
    ev.kind = kind;
    ev.data.reserve(payload.size() + pipeline::kJSONPadding);
    ev.data.append(payload);
    pipeline::Attempt a = handlers.Handle(ev);
    if (a.after) a.after([] {});
    return a.verdict;
  };
  auto file = [](const std::string& id, const std::string& vol, int scan, int run, int size) {
    return R"({"fileid":")" + id + R"(","volid":")" + vol + R"(","scannerrunid":)" +
           std::to_string(scan) + R"(,"runid":)" + std::to_string(run) + R"(,"size":)" +
           std::to_string(size) + R"(,"action":"Modify"})";
  };
  using V = pipeline::Attempt::Verdict;
  ASSERT_EQ(
      handle("fileInfo", R"({"volumeID":"77","chunkNo":1,"files":[)" + file("a", "77", 3, 3, 10) +
                             "," + file("b", "77", 3, 3, 20) + "]}"),
      V::kDone);
  ASSERT_EQ(handle("fileInfo",
                   R"({"volumeID":"77","chunkNo":1,"files":[)" + file("c", "77", 5, 4, 30) + "]}"),
            V::kDone);
  ASSERT_EQ(handle("fileInfo",
                   R"({"volumeID":"78","chunkNo":1,"files":[)" + file("d", "78", 6, 6, 40) + "]}"),
            V::kDone);
  // Before the full run: nothing to recount against.
  pipeline::IndexLocks locks;
  pipeline::VolMetadataUpdate run3;
  run3.ID = "vol_77";
  run3.ScannerRunID = 3;
  run3.RunID = 3;
  EXPECT_EQ(pipeline::updateVolumeSummary(os_, locks, run3).result,
            pipeline::RefreshResult::kNoFullRun);

  asked.clear();
  ASSERT_EQ(handle("volumeSummary",
                   R"({"volumeID":"77","volumeName":"home","serverName":"srv","poolName":"p",)"
                   R"("is_incremental":false,"scannerrunid":9,"runid":9})"),
            V::kDone);
  std::set<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (const auto& k : asked) {
    EXPECT_EQ(k.ID, "vol_77");
    runs.emplace(k.ScannerRunID, k.RunID);
  }
  EXPECT_EQ(runs, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{3, 3}, {5, 4}}));

  // The recount it asked for writes run 3's summary from the full run.
  ASSERT_EQ(pipeline::updateVolumeSummary(os_, locks, run3).result,
            pipeline::RefreshResult::kWritten);
  auto doc = Http("GET", host_, "/" + std::string(pipeline::VolumeSummaryIndex) + "/_doc/vol_77_3");
  EXPECT_NE(doc.body.find(R"("volumeName":"home")"), std::string::npos) << doc.body;
  EXPECT_NE(doc.body.find(R"("files":3)"), std::string::npos) << doc.body;
  EXPECT_NE(doc.body.find(R"("usedSize":60)"), std::string::npos) << doc.body;
}

// The bulk senders are sized from what the store says of its write pools.
TEST_F(IndicesStackTest, TheWriteThreadsAreThoseOfTheStoresWritePools) {
  auto answer = Http("GET", host_, "/_cat/thread_pool/write?h=size&format=json");
  ASSERT_EQ(answer.status, 200) << answer.body;
  simdjson::dom::parser parser;
  simdjson::dom::array rows;
  ASSERT_FALSE(parser.parse(answer.body).get(rows));
  std::int64_t want = 0;
  for (auto row : rows) {
    std::string_view size;
    ASSERT_FALSE(row["size"].get(size));
    want += std::stoll(std::string(size));
  }
  // Counted as what it is, not as a document request.
  auto counted = [] {
    const std::string line =
        "\ninsights_aggregator_store_requests_total{kind=\"node_info\",outcome=\"ok\"} ";
    const std::string text = metrics::Registry().Expose();
    const auto at = text.find(line);
    return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + line.size(), nullptr);
  };
  const double before = counted();
  auto got = pipeline::StoreWriteThreads(os_);
  ASSERT_TRUE(got.has_value()) << errors::Text(got.error());
  EXPECT_EQ(*got, want);
  EXPECT_EQ(counted(), before + 1);

  auto senders = pool::NewWorkerPool(pipeline::kMaxAutoBulkInFlight);
  pipeline::SizeBulkSenders(*senders, os_);
  EXPECT_EQ(senders->RunLimit(), pipeline::BulkInFlightFor(want));
}

}  // namespace
