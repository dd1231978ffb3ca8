// The event handlers: volume summaries, file chunks, scanner states and
// scanner state updates, each writing to its index through the shared
// search-store client; and the debounced volume statistics refresh.
//
// Handlers run on any worker of the aggregator pool. Lock rules:
// volSummaryMu and statusSummaryMu are never held together; each is held
// across one whole request to the store (so writes to one index are one at a
// time across the process). Scheduling a refresh takes volUpdateMu, never
// while either of the others is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "aggrest/records.h"
#include "analytics/bulk.h"
#include "errors/errors.h"
#include "pool/pool.h"

namespace aggrest {

// The only writer of volume summary documents in the process holds this.
extern std::mutex volSummaryMu;
// The only writer to the status summary index in the process holds this.
extern std::mutex statusSummaryMu;

// The pool that runs refresh tasks: the aggregator pool, set by the service
// entry before consumption starts.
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
// the script's parameters. Fails when the payload cannot be written as the
// parameters (text that is not strict JSON, such as bytes that are not UTF-8,
// which the record decoder itself accepts): an update-by-query without a body
// would rewrite every document of the index.
std::expected<std::string, errors::Err> StatusUpdateBody(const VolumeScanStatusUpdate& update,
                                                         std::string_view payload);

// ---- Volume statistics refresh ----------------------------------------------

// How long a refresh waits for a newer request for the same volume.
inline constexpr std::chrono::seconds kRefreshDebounce{2};

// A debounced refresh of one volume summary document.
class VolUpdateTask final : public pool::Task {
 public:
  struct Signal;  // one-time cancellation signal
  VolUpdateTask(std::shared_ptr<Signal> ctx, std::chrono::steady_clock::time_point due,
                VolMetadataUpdate volUpdate);
  void Execute() override;
  std::string String() const override;
  const VolMetadataUpdate& Update() const { return volUpdate; }

 private:
  std::shared_ptr<Signal> ctx;
  std::chrono::steady_clock::time_point tick;
  VolMetadataUpdate volUpdate;
};

// Builds a refresh and registers it as the pending one: a waiting refresh of
// the same volume (when it is the most recent one) is cancelled.
std::shared_ptr<pool::Task> ConstructVolUpdateTask(std::string ID, std::string ServerName,
                                                   std::string Name, std::string PoolName,
                                                   std::uint64_t Files, std::uint64_t Size,
                                                   std::uint32_t ScannerRunID, std::uint32_t RunID);

// Recounts the volume's files and used size from the file index, takes the
// names from its latest full run, and upserts the summary of the requested
// run. Every failure is logged and ends the refresh.
void updateVolumeSummary(VolMetadataUpdate update);

// The two searches of a refresh (bodies exactly as sent).
std::string LatestFullRunQuery(std::string_view volumeID);
std::string VolumeStatsQuery(std::string_view volumeID, std::uint32_t fullRunID);

// For tests: replaces the refresh that a task runs when its wait ends
// (nullptr restores updateVolumeSummary), and the debounce period.
void SetRefreshForTest(void (*refresh)(VolMetadataUpdate), std::chrono::nanoseconds debounce);

}  // namespace aggrest
