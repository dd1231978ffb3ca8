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

// The counter of one insight index; nullptr for any other name.
metrics::Counter* IndexRefreshesRequested(std::string_view index) {
  static auto& m = metrics::Registry();
  auto counter = [](std::string_view name) -> metrics::Counter& {
    return m.Counter("index_refreshes_requested_total",
                     "Refreshes of an insight index the service asked the store for (each makes "
                     "what was written to it searchable, and a segment the store merges later)",
                     {{"index", std::string(name)}});
  };
  static metrics::Counter& summary = counter(VolumeSummaryIndex);
  static metrics::Counter& file = counter(FileInfoIndex);
  static metrics::Counter& status = counter(StatusSummaryIndex);
  if (index == FileInfoIndex) return &file;
  if (index == StatusSummaryIndex) return &status;
  if (index == VolumeSummaryIndex) return &summary;
  return nullptr;
}

// What the recounts and the visibility passes make searchable.
search_store::OSIndexRefreshRequest SearchableIndicesRefresh() {
  search_store::OSIndexRefreshRequest r;
  r.Index = std::string(FileInfoIndex) + "," + std::string(VolumeSummaryIndex);
  return r;
}

// Every index reads 0 until the service first asks.
[[maybe_unused]] const bool kRequestedSeries = (IndexRefreshesRequested(FileInfoIndex), true);

}  // namespace

search_store::ExecResult RefreshIndices(search_store::Store& os,
                                        search_store::OSIndexRefreshRequest& req) {
  for (std::size_t from = 0; from <= req.Index.size();) {
    const std::size_t comma = std::min(req.Index.find(',', from), req.Index.size());
    if (auto* c = IndexRefreshesRequested(std::string_view(req.Index).substr(from, comma - from))) {
      c->Inc();
    }
    from = comma + 1;
  }
  return os.Exec(req);
}

errors::Err MakeSearchable(search_store::Store& os, IndexLocks& locks,
                           std::chrono::steady_clock::time_point since, const SteadyNow& now,
                           bool* spared) {
  if (spared != nullptr) *spared = false;
  // At most twice: one waited for that failed is followed by one of our own.
  for (int round = 0;; ++round) {
    std::shared_future<bool> underWay;
    std::promise<bool> outcome;
    std::chrono::steady_clock::time_point sent{};
    {
      // Deciding and announcing under one lock: passes and recounts that
      // become due together share one refresh.
      locking::MutexLock lk(locks.refreshedMu);
      auto& r = locks.refreshes;
      // Strictly after: both times may read alike.
      if (r.succeeded && *r.succeeded > since) {
        if (spared != nullptr) *spared = true;
        return nullptr;
      }
      if (round == 0 && r.underWay.valid() && r.underWaySent > since) {
        underWay = r.underWay;
      } else {
        sent = now();
        r.underWaySent = sent;
        r.underWay = outcome.get_future().share();
      }
    }
    if (underWay.valid()) {
      bool ok = false;
      try {
        ok = underWay.get();
      } catch (const std::future_error&) {
        ok = false;  // its sender went away without an answer: send one
      }
      if (ok) {
        if (spared != nullptr) *spared = true;
        return nullptr;
      }
      continue;
    }
    auto visible = SearchableIndicesRefresh();
    auto res = RefreshIndices(os, visible);
    {
      locking::MutexLock lk(locks.refreshedMu);
      auto& r = locks.refreshes;
      if (!res.err && (!r.succeeded || *r.succeeded < sent)) r.succeeded = sent;
      if (r.underWaySent == sent) r.underWay = {};
    }
    outcome.set_value(res.err == nullptr);
    return res.err;
  }
}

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
  errors::Err refreshed;
  if (requests) {
    bool spared = false;
    refreshed = MakeSearchable(os, locks, requests->latest, requests->now, &spared);
    if (spared) RecountRefreshesSpared().Inc();
  } else {
    auto visible = SearchableIndicesRefresh();
    refreshed = RefreshIndices(os, visible).err;
  }
  if (refreshed) {
    return StoreFailure(errors::ErrOSAccessFailed,
                        "Error refreshing the insight indices before the recount", refreshed);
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
