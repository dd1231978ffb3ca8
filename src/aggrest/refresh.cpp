/*
 * Recomputes a volume's file count and used size after a delay and upserts them into the volume
 * summary. ConstructVolUpdateTask gives each task a due time and cancels the remembered task if it
 * is for the same volume; Execute waits for the due time or the cancellation, then refreshes
 * unless cancelled. The refresh finds the latest full run, totals the file records that belong to
 * it, and sends the result. volUpdateMu guards the remembered task, while each Signal has a mutex
 * of its own.
 */
#include <condition_variable>

#include "aggrest/handlers.h"
#include "aggrest/indices.h"
#include "analytics/analytics.h"
#include "analytics/jsontext.h"
#include "clog/clog.h"

namespace aggrest {

// A one-time cancellation signal.
struct VolUpdateTask::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu

  // Setting the flag under mu keeps a waiter from missing it between its test and its sleep. The
  // flag is never reset, and cancelling a task that has already finished waiting changes nothing.
  void Cancel() {
    {
      std::lock_guard lk(mu);
      cancelled = true;
    }
    cv.notify_all();
  }
};

namespace {

std::mutex volUpdateMu;  // guards pendingCancel and pendingVolumeID
std::shared_ptr<VolUpdateTask::Signal> pendingCancel;
std::string pendingVolumeID;

// Null means updateVolumeSummary is called.
std::atomic<void (*)(VolMetadataUpdate)> g_refresh{nullptr};
std::atomic<std::int64_t> g_debounceNs{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kRefreshDebounce).count()};

// updateVolumeSummary ignores the returned error, so the log line is the only trace of a failure
// there.
errors::Err Fail(errors::ErrorCodeT code, std::string message, const errors::Err& cause) {
  auto err = errors::New(code, std::move(message), cause);
  clog::LogFields{clog::mod::AGGREST, clog::op::PROCESSFILEINFO, err}.Errorf("%v", err);
  return err;
}

}  // namespace

VolUpdateTask::VolUpdateTask(std::shared_ptr<Signal> signal,
                             std::chrono::steady_clock::time_point due, VolMetadataUpdate update)
    : ctx(std::move(signal)), tick(due), volUpdate(std::move(update)) {}

std::string VolUpdateTask::String() const { return clog::Sprintf("{volUpdate: %v}", volUpdate); }

void VolUpdateTask::Execute() {
  const clog::LogFields lf{clog::mod::AGGREST, clog::op::PROCESSFILEINFO};
  bool cancelled;
  {
    std::unique_lock lk(ctx->mu);
    // The predicate covers spurious wake-ups and a cancellation that came before the wait. The
    // lock ends with this block, so a slow refresh cannot hold up a later Cancel.
    cancelled = ctx->cv.wait_until(lk, tick, [&] { return ctx->cancelled; });
  }
  if (cancelled) {
    lf.Debugf("Skipping volume stat update, newer update scheduled to run in future");
    return;
  }
  lf.Debugf("Processing update volume stat request");
  auto refresh = g_refresh.load();
  (refresh ? refresh : updateVolumeSummary)(volUpdate);
}

std::shared_ptr<pool::Task> ConstructVolUpdateTask(std::string ID, std::string ServerName,
                                                   std::string Name, std::string PoolName,
                                                   std::uint64_t Files, std::uint64_t Size,
                                                   std::uint32_t ScannerRunID,
                                                   std::uint32_t RunID) {
  VolMetadataUpdate update{std::move(ID),   std::move(ServerName),
                           std::move(Name), std::move(PoolName),
                           Files,           Size,
                           ScannerRunID,    RunID};
  std::lock_guard lk(volUpdateMu);
  // Only the newest task is remembered: two requests for volume A cancel the first, while A
  // followed by B leaves both to run.
  if (pendingCancel && pendingVolumeID == update.ID) pendingCancel->Cancel();
  auto signal = std::make_shared<VolUpdateTask::Signal>();
  pendingCancel = signal;
  // Fixed at construction, so time spent queued before Execute counts towards the delay.
  auto due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(g_debounceNs.load());
  // Copies the ID before the next line moves update away.
  pendingVolumeID = update.ID;
  return std::make_shared<VolUpdateTask>(std::move(signal), due, std::move(update));
}

// The outer size of 0 suppresses ordinary hits; the one record comes from the top_hits
// aggregation. With full runs 3 and 9 and an incremental run 12, it returns run 9.
std::string LatestFullRunQuery(std::string_view volumeID) {
  std::string q =
      R"({"size":0,"aggs":{"latest":{"top_hits":{"size":1,"sort":[{"runid":{"order":"desc"}}]}}},)"
      R"("query":{"bool":{"filter":[{"term":{"volumeID":)";
  analytics::json::AppendString(q, volumeID);
  q += R"(}},{"term":{"is_incremental":false}}]}}})";
  return q;
}

// The filter entries must all match, and each inner should list needs one match. With fullRunID 7,
// a file record counts if its lastfullrunid is 7 or missing, but not if it is 6; directories and
// deleted entries are left out.
std::string VolumeStatsQuery(std::string_view volumeID, std::uint32_t fullRunID) {
  // The store counts hits exactly only up to 10,000 unless asked to track
  // them all; a volume's file count must not stop there.
  std::string q =
      R"({"size":0,"track_total_hits":true,"aggs":{"usedsize":{"sum":{"field":"size"}}},)"
      R"("query":{"bool":{"filter":[)"
      R"({"bool":{"should":[{"bool":{"must_not":{"exists":{"field":"isDir"}}}},{"term":{"isDir":false}}]}},)"
      R"({"bool":{"should":[{"bool":{"must_not":{"exists":{"field":"lastfullrunid"}}}},{"term":{"lastfullrunid":)";
  analytics::json::AppendUint(q, fullRunID);
  q += R"(}}]}},{"term":{"volid":)";
  analytics::json::AppendString(q, volumeID);
  q += R"(}}],"must_not":[{"term":{"action":"Delete"}}]}}})";
  return q;
}

void updateVolumeSummary(VolMetadataUpdate update) {
  const clog::LogFields lf{clog::mod::AGGREST, clog::op::PROCESSVOLSUM};
  auto& os = analytics::OSInstance();

  analytics::OSSearchRequest latestReq;
  latestReq.Index = VolumeSummaryIndex;
  latestReq.Filterpath = "aggregations.latest.hits.total,aggregations.latest.hits.hits._source";
  latestReq.Query = LatestFullRunQuery(update.ID);
  auto latestRes = os.Exec(latestReq);
  if (latestRes.err) {
    Fail(errors::ErrOSAccessFailed, "Error getting latest full run from Volume Summary",
         latestRes.err);
    return;
  }
  LatestFullRun run;
  if (auto err = Decode(latestRes.body, run)) {
    Fail(errors::ErrUnmarshallingFailed, "Error unmarshalling latest full run from Volume Summary",
         err);
    return;
  }
  lf.Debugf("Run is %v", run);
  const auto& hits = run.Aggregations.Latest.Hits;
  // Also makes the front() call below valid, which needs a non-empty list.
  if (hits.Total.Value == 0 || hits.Hits.empty()) {
    Fail(errors::ErrUnmarshallingFailed,
         "Could not find any full run for " + update.ID + " from Volume Summary", nullptr);
    return;
  }
  const volumeInfo& full = hits.Hits.front().Source;

  analytics::OSSearchRequest statReq;
  statReq.Index = FileInfoIndex;
  statReq.Filterpath = "hits.total,aggregations";
  statReq.Query = VolumeStatsQuery(update.ID, full.RunID);
  auto statRes = os.Exec(statReq);
  if (statRes.err) {
    Fail(errors::ErrOSAccessFailed, "Error getting stat from fileinfo", statRes.err);
    return;
  }
  StatReponse stat;
  if (auto err = Decode(statRes.body, stat)) {
    Fail(errors::ErrUnmarshallingFailed, "Error unmarshalling stat from fileinfo", err);
    return;
  }

  // The full run's names and the fresh totals replace what the caller passed; ID, ScannerRunID and
  // RunID stay the caller's.
  update.Name = full.Name;
  update.ServerName = full.ServerName;
  update.PoolName = full.PoolName;
  update.Files = ClampToU64(stat.Hits.Total.Value);
  update.Size = ClampToU64(stat.Aggregations.UsedSize.Value);

  analytics::OSUpsertRequest req;
  req.Index = VolumeSummaryIndex;
  AppendJSON(req.Doc, update);  // every value has a JSON form: cannot fail
  lf.Infof("Updating Volume Summary for Volume with ID: %s", update.ID);
  lf.Debugf("Sending volume summary to open search");

  std::lock_guard lk(volSummaryMu);
  // Volume "v1" with scanner run 42 gives the document ID "v1_42".
  req.ID = clog::Sprintf("%s_%d", update.ID, update.ScannerRunID);
  if (auto err = os.Send(req)) {
    Fail(errors::ErrOSUpdateFailed, "Error upserting volume summary JSON", err);
  }
}

// Execute reads the refresh function, so a change reaches tasks already built, but their due times
// stay as they were.
void SetRefreshForTest(void (*refresh)(VolMetadataUpdate), std::chrono::nanoseconds debounce) {
  g_refresh.store(refresh);
  g_debounceNs.store(debounce.count());
}

}  // namespace aggrest
