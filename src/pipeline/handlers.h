// The event handlers: volume summaries, file chunks, scanner states and
// scanner state updates, each writing to its index through the search-store
// client they are given; and the volume statistics refresh.
//
// Handlers run on any worker of the aggregator pool; Aggregation
// (aggregation.h) builds them with the refresh scheduler and the delivery.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "locking/mutex.h"
#include "pipeline/delivery.h"
#include "pipeline/records.h"
#include "pipeline/refresh_scheduler.h"
#include "search_store/bulk.h"
#include "search_store/opensearch.h"

namespace pipeline {

// Writes to one index one at a time: every writer of the service shares one
// IndexLocks. The two locks are never held together; each is held across
// one whole request to the store. Asking for a refresh takes the
// scheduler's lock, never while either of these is held.
struct IndexLocks {
  locking::Mutex volumeSummary;  // writers of volume summary documents
  locking::Mutex statusSummary;  // writers to the status summary index
  // The refreshes of the file and summary indices recounts send, by when
  // they were sent (on the recounts' clock): the latest that succeeded
  // (whatever was written before it is searchable) and the latest under
  // way, which recounts whose requests it covers wait for (true: it
  // succeeded).
  struct Refreshes {
    std::optional<std::chrono::steady_clock::time_point> succeeded;
    std::chrono::steady_clock::time_point underWaySent{};
    std::shared_future<bool> underWay;  // not valid: none under way
  };
  locking::Mutex refreshedMu;
  Refreshes refreshes AGG_GUARDED_BY(refreshedMu);
};

// The steady clock of the handlers (tests drive their own).
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The event handlers, one attempt at a time, on explicit dependencies.
// Thread-safe: attempts of different events run on any workers at once.
class EventHandlers {
 public:
  // Requests a recount of a run's volume statistics for the event `from`
  // (its partition and cancel token); `done` is called once a recount that
  // started after the request has finished (never if the service stops
  // first, nor once the event's partition is handed over).
  using RefreshRequest =
      std::function<void(VolMetadataUpdate, std::function<void()> done, RefreshAsker from)>;

  // `locks` is shared with the other writers of the same indices (the
  // refresh); `now` empty: the steady clock.
  // `bounds`: what one event may hold (its bytes, a chunk's records).
  EventHandlers(search_store::Store& os, RefreshRequest refresh,
                std::shared_ptr<IndexLocks> locks = std::make_shared<IndexLocks>(),
                SteadyNow now = {}, ChunkBounds bounds = {});

  // One attempt at an event: routes it by kind. An unrecognised kind is done
  // at once. An event of a known kind over the byte bound, and a chunk over
  // the record bound, are refused for good before anything of them is
  // decoded. A retried attempt continues where the last one stopped (only
  // the documents still unwritten are sent again).
  Attempt Handle(Event& ev);

  // "volumeSummary": upserts vol_<id>_<scanner run> in the volume summary
  // index. A full run's summary then asks for the recount of its volume's
  // runs (those owning files in the file index) and is finished once every
  // one of them ran.
  Attempt processVolumeSummary(Event& ev);
  // "fileInfo": one bulk request for the chunk's files; the chunk counts as
  // finished once the refresh of its run's statistics has run.
  Attempt processFileInfo(Event& ev);
  // "status": upserts the run's status document, except that a run in a
  // final state is never moved back to "running" or "queued" (a late write
  // of an earlier event cannot regress it); "completed" asks for a refresh.
  Attempt processStatusInfo(Event& ev);
  // "statusUpdate": makes the status index searchable, then applies end
  // time, status and description to the run's running and queued status
  // documents.
  Attempt updateStatusInfo(Event& ev);

 private:
  search_store::Store& os_;
  RefreshRequest refresh_;
  const std::shared_ptr<IndexLocks> locks_;
  const SteadyNow now_;  // the owner's clock; no handler waits on time today
  const ChunkBounds bounds_;
};

// Records of a chunk kept for reuse after the chunk (twice the
// usual chunk of 1,000 files), and the bytes they may keep with their
// texts; a larger chunk's are given back.
inline constexpr std::size_t kKeptChunkFiles = 2000;
inline constexpr std::size_t kKeptChunkBytes = std::size_t{2} << 20;
// Idle sets of them kept for the next chunk, whatever the number of bulk
// senders.
inline constexpr std::size_t kKeptChunkScratches = 4;

// What the records of an event will hold once decoded, beyond its payload,
// for the memory cap: for a file chunk within the bounds, a record for each
// '{' of the payload (at most bounds.maxFiles), plus the texts copied out of
// it (at most the payload's length); 0 for other kinds and for an event
// refused before decoding. An upper bound, found in one scan of the bytes.
std::size_t DecodedEstimate(const Event& ev, const ChunkBounds& bounds);

// What the records of a chunk kept for reuse hold in memory.
std::size_t RetainedBytes(const fileChunks& chunk);

// The documents of a file chunk's bulk request: for each file with an id,
// its volume id prefixed with "vol_", a create for action "Create" and an
// upsert for any other; a file without an id is left out (and logged unless
// it is a deletion). doc is a buffer reused from file to file.
void AddFilesToBulk(std::vector<FileJSON>& files, search_store::OSBulkRequest& bulk,
                    std::string& doc);

// The script parameters of a status update: the decoded record's fields
// under their own keys, however the payload spelled them (keys match without
// regard to letter case), so that the script finds params.status,
// params.endTime and params.description. A field whose key the payload
// lacks is left out, one it named without a value (null) is null: the script
// stores null for both. Keys that name no field are dropped.
std::string StatusUpdateParams(const VolumeScanStatusUpdate& update, PayloadKeys keys);

// The body of the status update-by-query: filters on agent (when named),
// scanner run and the states running/queued, and the script with the
// parameters above. Fails rather than coming back empty: an update-by-query
// without a body would rewrite every document of the index.
std::expected<std::string, errors::Err> StatusUpdateBody(const VolumeScanStatusUpdate& update,
                                                         PayloadKeys keys);

// The body of the status upsert: a new document is the status record as it
// is; an existing one takes every key of the record, unless it is in a
// final state (anything but "running" or "queued") and the record would
// move it back to "running" or "queued": then it stays as it is. `doc` is
// the record's compact JSON.
std::string StatusUpsertBody(std::string_view doc);

// ---- Volume statistics refresh ----------------------------------------------
// The scheduling (debounce, retries, completion) is RefreshScheduler's
// (refresh_scheduler.h); the handlers ask it through their RefreshRequest.

// The requests a recount answers: the latest was made at `latest` (after
// what asked for it was written), on the clock `now` reads.
struct RecountRequests {
  std::chrono::steady_clock::time_point latest;
  SteadyNow now;
};

// Makes the written file documents searchable, recounts the volume's files
// and used size from the file index, takes the names from its latest full
// run, and upserts the summary of the requested run. Failures are not logged
// here (the scheduler logs them); the outcome says whether trying again may
// help. The summary is written under locks.volumeSummary.
// With `requests`, the indices are refreshed only when no refresh sent after
// the latest request has succeeded yet (another recount's, a moment ago,
// makes this one's documents searchable just as well); without, always.
RefreshOutcome updateVolumeSummary(search_store::Store& os, IndexLocks& locks,
                                   VolMetadataUpdate update,
                                   const std::optional<RecountRequests>& requests = std::nullopt);

// Makes everything written to the file and summary indices before `since`
// searchable: at once when a refresh sent after it has succeeded; once the
// refresh under way has answered when that one was sent after it; else with
// a refresh of its own, sent at now(), which callers arriving meanwhile wait
// for. So recounts and visibility passes that fall due together share one
// refresh, and a recount right after a pass sends none. `spared` (may be
// null): whether no refresh of its own was sent. The refresh's error, if it
// failed.
errors::Err MakeSearchable(search_store::Store& os, IndexLocks& locks,
                           std::chrono::steady_clock::time_point since, const SteadyNow& now,
                           bool* spared = nullptr);

// Sends a refresh of the indices req names, counted by index
// ("index_refreshes_requested_total").
search_store::ExecResult RefreshIndices(search_store::Store& os,
                                        search_store::OSIndexRefreshRequest& req);

// The two searches of a refresh (bodies exactly as sent).
std::string LatestFullRunQuery(std::string_view volumeID);
std::string VolumeStatsQuery(std::string_view volumeID, std::uint32_t fullRunID);

// The scanner runs that own file documents of a volume (the runs whose
// summaries a full run's summary has recounted), each with the highest run id
// among its files.
struct VolumeRun {
  std::uint32_t scannerRun = 0;
  std::uint32_t runID = 0;
};
struct VolumeRuns {
  std::vector<VolumeRun> runs;
  bool truncated = false;  // more runs than kVolumeRunsLimit
};
inline constexpr std::uint64_t kVolumeRunsLimit = 10000;
// The search over the file index (body exactly as sent) and its answer.
std::string VolumeRunsQuery(std::string_view volumeID);

// The reason a refused document is counted under (documents_refused_total):
// the store's error type when it is one a refusal is known to carry, else
// "other".
std::string_view RefusalReason(std::string_view type);
std::expected<VolumeRuns, errors::Err> DecodeVolumeRuns(std::string_view body);

}  // namespace pipeline
