#include <simdjson.h>

#include <future>
#include <limits>

#include "logging/logging.h"
#include "metrics/metrics.h"
#include "pipeline/handlers.h"
#include "pipeline/indices.h"
#include "pipeline/refresh_scheduler.h"
#include "search_store/jsontext.h"
#include "search_store/search_store.h"

namespace pipeline {

namespace {

errors::ErrorPtr Error(errors::ErrorCodeT code, std::string message, const errors::Err& cause) {
  return errors::New(code, std::move(message), cause);
}

// A failed refresh's outcome. Not logged here: the scheduler logs failures
// as it handles them (a refresh retried for a long time would otherwise log
// every attempt).
RefreshOutcome Fail(RefreshResult result, errors::Err err) {
  return RefreshOutcome{result, std::move(err)};
}

// A failed store request: retried when the store may answer later.
RefreshOutcome StoreFailure(errors::ErrorCodeT code, std::string message,
                            const errors::Err& cause) {
  return Fail(ClassifyStoreFailure(cause), Error(code, std::move(message), cause));
}

metrics::Counter& RecountRefreshesSpared() {
  static metrics::Counter& c = metrics::Registry().Counter(
      "recount_index_refreshes_spared_total",
      "Recounts that sent no refresh of their own: one sent after their requests had made "
      "their documents searchable");
  return c;
}

// Registered when the program starts: reads 0 until it happens.
[[maybe_unused]] const bool kSparedSeries = (RecountRefreshesSpared(), true);

// Whether a refresh of the file and summary indices sent after `latest` has
// made everything written before then searchable: one that succeeded, or
// one still under way, waited for.
bool RefreshedSince(IndexLocks& locks, std::chrono::steady_clock::time_point latest) {
  std::shared_future<bool> underWay;
  {
    locking::MutexLock lk(locks.refreshedMu);
    auto& r = locks.refreshes;
    if (r.succeeded && *r.succeeded > latest) return true;
    if (!r.underWay.valid() || r.underWaySent <= latest) return false;
    underWay = r.underWay;
  }
  try {
    return underWay.get();
  } catch (const std::future_error&) {
    return false;  // its sender went away without an answer: send one
  }
}

}  // namespace

std::string LatestFullRunQuery(std::string_view volumeID) {
  std::string q =
      R"({"size":0,"aggs":{"latest":{"top_hits":{"size":1,"sort":[{"runid":{"order":"desc"}}]}}},)"
      R"("query":{"bool":{"filter":[{"term":{"volumeID":)";
  search_store::json::AppendString(q, volumeID);
  q += R"(}},{"term":{"is_incremental":false}}]}}})";
  return q;
}

std::string VolumeStatsQuery(std::string_view volumeID, std::uint32_t fullRunID) {
  // The store counts hits exactly only up to 10,000 unless asked to track
  // them all; a volume's file count must not stop there.
  std::string q =
      R"({"size":0,"track_total_hits":true,"aggs":{"usedsize":{"sum":{"field":"size"}}},)"
      R"("query":{"bool":{"filter":[)"
      R"({"bool":{"should":[{"bool":{"must_not":{"exists":{"field":"isDir"}}}},{"term":{"isDir":false}}]}},)"
      R"({"bool":{"should":[{"bool":{"must_not":{"exists":{"field":"lastfullrunid"}}}},{"term":{"lastfullrunid":)";
  search_store::json::AppendUint(q, fullRunID);
  q += R"(}}]}},{"term":{"volid":)";
  search_store::json::AppendString(q, volumeID);
  q += R"(}}],"must_not":[{"term":{"action":"Delete"}}]}}})";
  return q;
}

std::string VolumeRunsQuery(std::string_view volumeID) {
  std::string q = R"({"size":0,"query":{"bool":{"filter":[{"term":{"volid":)";
  search_store::json::AppendString(q, volumeID);
  q += R"(}}]}},"aggs":{"runs":{"terms":{"field":"scannerrunid","size":)";
  search_store::json::AppendUint(q, kVolumeRunsLimit);
  q += R"(},"aggs":{"runid":{"max":{"field":"runid"}}}}}})";
  return q;
}

std::expected<VolumeRuns, errors::Err> DecodeVolumeRuns(std::string_view body) {
  auto fail = [](std::string why) -> std::expected<VolumeRuns, errors::Err> {
    return std::unexpected(errors::New(errors::ErrUnmarshallingFailed,
                                       "Error reading the runs of the file index: " + why));
  };
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(body.data(), body.size()).get(root)) {
    return fail(simdjson::error_message(err));
  }
  VolumeRuns out;
  // The filter path leaves nothing of an aggregation without buckets.
  simdjson::dom::element runs;
  if (root.at_pointer("/aggregations/runs").get(runs)) return out;
  std::int64_t others = 0;
  if (!runs["sum_other_doc_count"].get(others)) out.truncated = others > 0;
  simdjson::dom::array buckets;
  if (auto err = runs["buckets"].get(buckets)) {
    if (err == simdjson::NO_SUCH_FIELD) return out;
    return fail("buckets are not a list");
  }
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  for (simdjson::dom::element b : buckets) {
    std::int64_t key = 0;
    if (b["key"].get(key)) return fail("a bucket without a numeric key");
    // Scanner runs are u32 everywhere the service writes them; another key
    // names no summary the service could write.
    if (key < 0 || static_cast<std::uint64_t>(key) > kMax) continue;
    VolumeRun r;
    r.scannerRun = static_cast<std::uint32_t>(key);
    double run = 0;  // null when none of the run's files has a run id
    if (!b.at_pointer("/runid/value").get(run) && run > 0 && run <= kMax) {
      r.runID = static_cast<std::uint32_t>(run);
    }
    out.runs.push_back(r);
  }
  return out;
}

RefreshOutcome updateVolumeSummary(search_store::Store& os, IndexLocks& locks,
                                   VolMetadataUpdate update,
                                   const std::optional<RecountRequests>& requests) {
  const logging::LogFields lf{logging::mod::AGGREST, logging::op::PROCESSVOLSUM};

  // The store makes written documents searchable only at its next periodic
  // refresh (a second by default, later under load): without one, the
  // recount may miss the very chunks that asked for it, and no later
  // request would come to correct it. A refresh sent after the latest
  // request (strictly: both times may read alike) covers everything written
  // before it, so with many volumes one refresh serves the recounts that
  // come soon after it, whether it has succeeded already or is still under
  // way (then this recount waits for it, as it would for its own); each
  // refresh also makes segments the store must merge later.
  if (!requests || !RefreshedSince(locks, requests->latest)) {
    const auto sent = requests ? requests->now() : std::chrono::steady_clock::time_point{};
    // Recounts that start while this one is under way wait for it.
    std::promise<bool> outcome;
    bool announced = false;
    if (requests) {
      locking::MutexLock lk(locks.refreshedMu);
      auto& r = locks.refreshes;
      if (!r.underWay.valid() || r.underWaySent < sent) {
        r.underWaySent = sent;
        r.underWay = outcome.get_future().share();
        announced = true;
      }
    }
    search_store::OSIndexRefreshRequest visible;
    visible.Index = std::string(FileInfoIndex) + "," + std::string(VolumeSummaryIndex);
    auto res = os.Exec(visible);
    if (requests) {
      locking::MutexLock lk(locks.refreshedMu);
      auto& r = locks.refreshes;
      if (!res.err && (!r.succeeded || *r.succeeded < sent)) r.succeeded = sent;
      if (announced && r.underWaySent == sent) r.underWay = {};
    }
    if (announced) outcome.set_value(res.err == nullptr);
    if (res.err) {
      return StoreFailure(errors::ErrOSAccessFailed,
                          "Error refreshing the insight indices before the recount", res.err);
    }
  } else {
    RecountRefreshesSpared().Inc();
  }

  search_store::OSSearchRequest latestReq;
  latestReq.Index = VolumeSummaryIndex;
  latestReq.Filterpath = "aggregations.latest.hits.total,aggregations.latest.hits.hits._source";
  latestReq.Query = LatestFullRunQuery(update.ID);
  auto latestRes = os.Exec(latestReq);
  if (latestRes.err) {
    return StoreFailure(errors::ErrOSAccessFailed,
                        "Error getting latest full run from Volume Summary", latestRes.err);
  }
  LatestFullRun run;
  if (auto err = Decode(latestRes.body, run)) {
    return Fail(RefreshResult::kPermanent,
                Error(errors::ErrUnmarshallingFailed,
                      "Error unmarshalling latest full run from Volume Summary", err));
  }
  lf.Debugf("Run is %v", run);
  const auto& hits = run.Aggregations.Latest.Hits;
  if (hits.Total.Value == 0 || hits.Hits.empty()) {
    // Nothing to write: the full run's summary asks for the recount of this
    // volume's runs once it is written.
    return RefreshOutcome{
        RefreshResult::kNoFullRun,
        Error(errors::ErrUnmarshallingFailed,
              "Could not find any full run for " + update.ID + " from Volume Summary", nullptr)};
  }
  const volumeInfo& full = hits.Hits.front().Source;

  search_store::OSSearchRequest statReq;
  statReq.Index = FileInfoIndex;
  statReq.Filterpath = "hits.total,aggregations";
  statReq.Query = VolumeStatsQuery(update.ID, full.RunID);
  auto statRes = os.Exec(statReq);
  if (statRes.err) {
    return StoreFailure(errors::ErrOSAccessFailed, "Error getting stat from fileinfo", statRes.err);
  }
  StatReponse stat;
  if (auto err = Decode(statRes.body, stat)) {
    return Fail(RefreshResult::kPermanent, Error(errors::ErrUnmarshallingFailed,
                                                 "Error unmarshalling stat from fileinfo", err));
  }

  update.Name = full.Name;
  update.ServerName = full.ServerName;
  update.PoolName = full.PoolName;
  update.Files = ClampToU64(stat.Hits.Total.Value);
  update.Size = ClampToU64(stat.Aggregations.UsedSize.Value);

  search_store::OSUpsertRequest req;
  req.Index = VolumeSummaryIndex;
  AppendJSON(req.Doc, update);  // every value has a JSON form: cannot fail
  lf.Infof("Updating Volume Summary for Volume with ID: %s", update.ID);
  lf.Debugf("Sending volume summary to open search");

  locking::MutexLock lk(locks.volumeSummary);
  req.ID = logging::Sprintf("%s_%d", update.ID, update.ScannerRunID);
  if (auto err = os.Send(req)) {
    return StoreFailure(errors::ErrOSUpdateFailed, "Error upserting volume summary JSON", err);
  }
  return RefreshOutcome{};
}

}  // namespace pipeline
