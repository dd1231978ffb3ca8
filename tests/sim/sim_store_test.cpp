// The simulated store against the service's own requests: if the model
// misreads a bulk body, a query or an update script, the simulation's
// verdicts mean nothing.
#include "sim_store.h"

#include <gtest/gtest.h>

#include "pipeline/handlers.h"
#include "pipeline/indices.h"
#include "pipeline/records.h"
#include "search_store/bulk.h"
#include "search_store/requests.h"

namespace {

class SimStoreTest : public ::testing::Test {
 protected:
  SimStoreTest() : store_(rng_, clock_, {}, sim::FaultRates{}) { store_.faults = false; }

  search_store::OSBulkResponse Bulk(const std::vector<const search_store::BulkRequest*>& reqs) {
    search_store::OSBulkRequest bulk;
    for (const auto* r : reqs) bulk.Add(*r);
    auto res = store_.Exec(bulk);
    EXPECT_EQ(res.err, nullptr);
    search_store::OSBulkResponse out;
    EXPECT_EQ(search_store::DecodeBulkResponse(res.body, out), nullptr);
    return out;
  }
  void Refresh(std::string index) {
    search_store::OSIndexRefreshRequest r;
    r.Index = std::move(index);
    ASSERT_EQ(store_.Exec(r).err, nullptr);
  }
  std::string Search(std::string index, std::string query) {
    search_store::OSSearchRequest s;
    s.Index = std::move(index);
    s.Query = std::move(query);
    auto res = store_.Exec(s);
    EXPECT_EQ(res.err, nullptr) << res.body;
    return res.body;
  }
  std::string File(std::string volid, std::uint32_t lastFull, std::int64_t size, bool dir,
                   std::string action) {
    pipeline::FileJSON f;
    f.FileID = "x";
    f.VolumeID = std::move(volid);
    f.LastFullRunID = lastFull;
    f.Size = size;
    f.IsDir = dir;
    f.Action = std::move(action);
    return pipeline::ToJSON(f);
  }

  std::mt19937_64 rng_{1};
  sim::SimClock clock_;
  sim::SimStore store_;
};

TEST_F(SimStoreTest, BulkItemsAnswerAsTheStoreDoes) {
  search_store::OSIndexRequest first(std::string(pipeline::FileInfoIndex), "a",
                                     R"({"fileName":"a"})");
  ASSERT_EQ(Bulk({&first}).Items.at(0).Create->Internal->Status, 201);

  struct Case {
    const char* name;
    std::unique_ptr<search_store::BulkRequest> req;
    int status;
    const char* type;
  };
  std::vector<Case> cases;
  cases.push_back({"create of an existing document",
                   std::make_unique<search_store::OSIndexRequest>(
                       std::string(pipeline::FileInfoIndex), "a", R"({"fileName":"a"})"),
                   409, "version_conflict_engine_exception"});
  cases.push_back({"create of a new document",
                   std::make_unique<search_store::OSIndexRequest>(
                       std::string(pipeline::FileInfoIndex), "b", R"({"fileName":"b"})"),
                   201, ""});
  cases.push_back({"upsert",
                   std::make_unique<search_store::OSUpsertRequest>(
                       std::string(pipeline::FileInfoIndex), "a", R"({"size":7})"),
                   200, ""});
  cases.push_back({"a document the mapping refuses",
                   std::make_unique<search_store::OSIndexRequest>(
                       std::string(pipeline::FileInfoIndex), "p", R"({"fileName":"poison-p"})"),
                   400, "mapper_parsing_exception"});
  std::vector<const search_store::BulkRequest*> reqs;
  for (const auto& c : cases) reqs.push_back(c.req.get());
  const auto answer = Bulk(reqs);
  ASSERT_EQ(answer.Items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& item = answer.Items[i];
    const search_store::MaybeInternalResponse* r =
        item.Create ? static_cast<const search_store::MaybeInternalResponse*>(&*item.Create)
                    : static_cast<const search_store::MaybeInternalResponse*>(&*item.Update);
    EXPECT_EQ(r->Internal->Status, cases[i].status) << cases[i].name;
    EXPECT_EQ(r->Error ? r->Error->Type : "", cases[i].type) << cases[i].name;
  }
  // The upsert merged into the created document.
  const auto& doc = *store_.IndexOf(pipeline::FileInfoIndex).latest.at("a");
  EXPECT_EQ(doc.at("fileName").str, "a");
  EXPECT_EQ(doc.at("size").num, 7);
  EXPECT_FALSE(store_.IndexOf(pipeline::FileInfoIndex).latest.contains("p"));
}

TEST_F(SimStoreTest, RecountQueriesSeeOnlyWhatWasMadeSearchable) {
  struct Doc {
    const char* id;
    std::string json;
  };
  const std::vector<Doc> files = {
      {"counted", File("vol_1", 7, 10, false, "Create")},
      {"no full run named", File("vol_1", 0, 20, false, "Modify")},
      {"older full run", File("vol_1", 3, 100, false, "Create")},
      {"directory", File("vol_1", 7, 1000, true, "Create")},
      {"deleted", File("vol_1", 7, 10000, false, "Delete")},
      {"other volume", File("vol_2", 7, 100000, false, "Create")},
  };
  std::vector<search_store::OSIndexRequest> reqs;
  for (const auto& f : files) reqs.emplace_back(std::string(pipeline::FileInfoIndex), f.id, f.json);
  std::vector<const search_store::BulkRequest*> ptrs;
  for (const auto& r : reqs) ptrs.push_back(&r);
  Bulk(ptrs);
  for (auto [run, incr] : {std::pair{5u, false}, {7u, false}, {9u, true}}) {
    pipeline::volumeInfo v;
    v.ID = "vol_1";
    v.RunID = run;
    v.ScannerRunID = run;
    v.IsIncr = incr;
    search_store::OSUpsertRequest u(std::string(pipeline::VolumeSummaryIndex),
                                    "vol_1_" + std::to_string(run), pipeline::ToJSON(v));
    ASSERT_EQ(store_.Exec(u).err, nullptr);
  }

  pipeline::StatReponse stats;
  ASSERT_EQ(pipeline::Decode(Search(std::string(pipeline::FileInfoIndex),
                                    pipeline::VolumeStatsQuery("vol_1", 7)),
                             stats),
            nullptr);
  EXPECT_EQ(stats.Hits.Total.Value, 0) << "nothing is searchable before a refresh";

  Refresh(std::string(pipeline::FileInfoIndex) + "," + std::string(pipeline::VolumeSummaryIndex));
  ASSERT_EQ(pipeline::Decode(Search(std::string(pipeline::FileInfoIndex),
                                    pipeline::VolumeStatsQuery("vol_1", 7)),
                             stats),
            nullptr);
  EXPECT_EQ(stats.Hits.Total.Value, 2);
  EXPECT_EQ(stats.Aggregations.UsedSize.Value, 30);

  pipeline::LatestFullRun latest;
  ASSERT_EQ(pipeline::Decode(Search(std::string(pipeline::VolumeSummaryIndex),
                                    pipeline::LatestFullRunQuery("vol_1")),
                             latest),
            nullptr);
  ASSERT_EQ(latest.Aggregations.Latest.Hits.Hits.size(), 1u);
  EXPECT_EQ(latest.Aggregations.Latest.Hits.Hits[0].Source.RunID, 7u);
}

TEST_F(SimStoreTest, StatusUpdateByQueryChangesSearchableRunningStatusesOnly) {
  auto status = [&](const std::string& id, std::uint32_t run, const char* state) {
    pipeline::ScannerStatus s;
    s.AgentName = "agent";
    s.ScannerRunID = run;
    s.Status = state;
    search_store::OSUpsertRequest u(std::string(pipeline::StatusSummaryIndex), id,
                                    pipeline::ToJSON(s));
    ASSERT_EQ(store_.Exec(u).err, nullptr);
  };
  status("running", 1, "running");
  status("final", 1, "completed");
  Refresh(std::string(pipeline::StatusSummaryIndex));
  status("late", 1, "running");  // written after the refresh: not searchable yet

  pipeline::VolumeScanStatusUpdate u;
  u.AgentName = "agent";
  u.ScannerRunID = 1;
  u.Status = "failed";
  u.EndTime = 99;
  pipeline::PayloadKeys keys;
  ASSERT_EQ(pipeline::Decode(pipeline::ToJSON(u), u, keys), nullptr);
  auto body = pipeline::StatusUpdateBody(u, keys);
  ASSERT_TRUE(body.has_value());
  search_store::OSUpdateByQueryRequest req;
  req.Index = std::string(pipeline::StatusSummaryIndex);
  req.Query = *body;
  auto res = store_.Exec(req);
  ASSERT_EQ(res.err, nullptr) << res.body;

  const auto& idx = store_.IndexOf(pipeline::StatusSummaryIndex).latest;
  EXPECT_EQ(idx.at("running")->at("status").str, "failed");
  EXPECT_EQ(idx.at("running")->at("endTime").num, 99);
  EXPECT_EQ(idx.at("final")->at("status").str, "completed");
  EXPECT_EQ(idx.at("late")->at("status").str, "running");
}

}  // namespace
