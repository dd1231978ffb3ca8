// The event handlers: volume summaries, file chunks, scanner states and
// scanner state updates, each writing to its index through the shared
// search-store client; and the volume statistics refresh.
//
// Handlers run on any worker of the aggregator pool. Lock rules:
// volSummaryMu and statusSummaryMu are never held together; each is held
// across one whole request to the store (so writes to one index are one at a
// time across the process). Asking for a refresh takes the scheduler's lock,
// never while either of the others is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "aggrest/records.h"
#include "aggrest/refresh_scheduler.h"
#include "analytics/bulk.h"
#include "errors/errors.h"
#include "pool/pool.h"

namespace aggrest {

// The only writer of volume summary documents in the process holds this.
extern std::mutex volSummaryMu;
// The only writer to the status summary index in the process holds this.
extern std::mutex statusSummaryMu;

// The aggregator pool, set by the service entry before consumption starts.
void SetAggregatorPool(std::shared_ptr<pool::WorkerPool> p);
std::shared_ptr<pool::WorkerPool> AggregatorPool();

// Each handler takes the event's payload. A string with kJSONPadding bytes of
// spare capacity is read in place; any other is copied first.

// "volumeSummary": upserts vol_<id>_<scanner run> in the volume summary index.
errors::Err processVolumeSummary(const std::string& data);
// "fileInfo": one bulk request for the chunk's files, then a refresh of the
// volume's statistics.
errors::Err processFileInfo(const std::string& data);
// The documents of processFileInfo's bulk request: for each file with an id,
// its volume id prefixed with "vol_", a create for action "Create" and an
// upsert for any other; a file without an id is left out (and logged unless
// it is a deletion). doc is a buffer reused from file to file.
void AddFilesToBulk(std::vector<FileJSON>& files, analytics::OSBulkRequest& bulk, std::string& doc);
// "status": upserts the run's status document; "completed" schedules a refresh.
errors::Err processStatusInfo(const std::string& data);
// "statusUpdate": applies end time, status and description to the run's
// running and queued status documents.
errors::Err updateStatusInfo(const std::string& data);

// The body of the status update-by-query: filters on agent (when named),
// scanner run and the states running/queued; the payload, compacted, becomes
// the script's parameters. Empty when the payload is not valid JSON.
std::string StatusUpdateBody(const VolumeScanStatusUpdate& update, std::string_view payload);

// ---- Volume statistics refresh ----------------------------------------------
// The scheduling (debounce, retries, completion) is RefreshScheduler's
// (refresh_scheduler.h); the handlers ask the process's scheduler.

// Makes the written file documents searchable, recounts the volume's files
// and used size from the file index, takes the names from its latest full
// run, and upserts the summary of the requested run. Every failure but the
// missing full run is logged here; the outcome says whether trying again may
// help.
RefreshOutcome updateVolumeSummary(VolMetadataUpdate update);

// The two searches of a refresh (bodies exactly as sent).
std::string LatestFullRunQuery(std::string_view volumeID);
std::string VolumeStatsQuery(std::string_view volumeID, std::uint32_t fullRunID);

}  // namespace aggrest
