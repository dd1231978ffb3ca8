/*
 * Turns event payloads into writes to the search store. Each handler decodes its JSON into a
 * record, builds a request from it and sends that, returning an error if any step fails so that
 * the caller can leave the event unmarked. Volume ids get their prefix here, before they reach a
 * document, a document id or a refresh. Summary and status writes are serialized by one mutex per
 * index, while file chunks go out in bulk without either. A stored file chunk or a completed scan
 * then queues a statistics refresh on the shared pool.
 */
#include "aggrest/handlers.h"

#include "aggrest/indices.h"
#include "analytics/analytics.h"
#include "analytics/query/query.h"
#include "clog/clog.h"

namespace aggrest {

std::mutex volSummaryMu;
std::mutex statusSummaryMu;

namespace {

std::mutex g_poolMu;
std::shared_ptr<pool::WorkerPool> g_pool;  // guarded by g_poolMu

constexpr std::string_view kPrefix = "vol_";

// Logs a failure with its cause attached and returns the handler's error value.
errors::Err Fail(std::string_view operation, clog::Level level, std::string_view message,
                 const errors::Err& cause) {
  // The level affects logging alone: a failure logged at debug level still returns an error, so
  // the event still counts as failed.
  clog::LogFields lf{clog::mod::AGGREST, operation, cause};
  if (level == clog::DebugLevel) {
    lf.Debugf("%s", message);
  } else {
    lf.Errorf("%s", message);
  }
  return errors::New(errors::ErrOSUpdateFailed, std::string(message), cause);
}

// Expects a volume id that already carries the prefix. Names and counts are passed empty because
// the refresh works them out itself. Building the task also registers it as the pending refresh,
// so this happens even when no pool is set.
void ScheduleRefresh(std::string volumeID, std::uint32_t scannerRunID, std::uint32_t runID) {
  auto task = ConstructVolUpdateTask(std::move(volumeID), "", "", "", 0, 0, scannerRunID, runID);
  if (auto p = AggregatorPool()) {
    // A pool that is shutting down refuses the task and logs it.
    p->AddTask(std::move(task));
  }
}

// Accepts every bulk answer: refusals of single items (a create for an
// existing id) do not fail the chunk.
errors::Err AcceptAll(const analytics::OSBulkResponse&) { return nullptr; }

}  // namespace

void SetAggregatorPool(std::shared_ptr<pool::WorkerPool> p) {
  std::lock_guard lk(g_poolMu);
  g_pool = std::move(p);
}

// Returns a shared copy, so the pool stays alive for the caller even if SetAggregatorPool replaces
// it meanwhile.
std::shared_ptr<pool::WorkerPool> AggregatorPool() {
  std::lock_guard lk(g_poolMu);
  return g_pool;
}

errors::Err processVolumeSummary(const std::string& data) {
  const clog::LogFields lf{clog::mod::AGGREST, clog::op::PROCESSVOLSUM};
  volumeInfo v;
  if (auto err = Decode(PaddedJSON::Of(data), v)) {
    return Fail(clog::op::PROCESSVOLSUM, clog::ErrorLevel,
                "Error unmarshalling volume summary JSON", err);
  }
  // The prefix goes in before serialization so that the document and its id agree: volume 42 in
  // scanner run 7 is stored under vol_42_7, and a repeated event addresses that same document.
  v.ID.insert(0, kPrefix);
  analytics::OSUpsertRequest req;
  req.Index = VolumeSummaryIndex;
  AppendJSON(req.Doc, v);
  lf.Infof("Processing Volume Summary for Volume: %s, from pool: %s", v.Name, v.PoolName);
  lf.Debugf("Sending volume summary to open search");

  // Decoding and serializing are done by now, so the lock covers little more than the request
  // itself.
  std::lock_guard lk(volSummaryMu);
  req.ID = clog::Sprintf("%s_%d", v.ID, v.ScannerRunID);
  if (auto err = analytics::OSInstance().Send(req)) {
    return Fail(clog::op::PROCESSVOLSUM, clog::ErrorLevel, "Error upserting volume summary JSON",
                err);
  }
  return nullptr;
}

void AddFilesToBulk(std::vector<FileJSON>& files, analytics::OSBulkRequest& bulk,
                    std::string& doc) {
  const clog::LogFields lf{clog::mod::AGGREST, clog::op::PROCESSVOLSUM};
  analytics::OSIndexRequest create;
  analytics::OSUpsertRequest upsert;
  create.Index = FileInfoIndex;
  upsert.Index = FileInfoIndex;
  for (auto& f : files) {
    // Changes the caller's record in place, so running the same files through here twice would
    // prefix them twice. An empty volume id stays empty instead of becoming a bare prefix.
    if (!f.VolumeID.empty()) f.VolumeID.insert(0, kPrefix);
    if (f.FileID.empty()) {
      if (f.Action != "Delete") lf.Infof("FileID is missing!!! couldn't update : %+v", f);
      continue;
    }
    doc.clear();
    AppendJSON(doc, f);  // cannot fail: every value has a JSON form
    // A create does not overwrite a document that already exists, and AcceptAll tolerates that
    // refusal. Other actions go through the upsert, including "Delete" for a file with an id. In
    // both branches doc is cleared for the next file, so Add must be finished with the text when
    // it returns.
    if (f.Action == "Create") {
      create.ID = f.FileID;
      create.DocView = doc;
      bulk.Add(create);
    } else {
      upsert.ID = f.FileID;
      upsert.DocView = doc;
      bulk.Add(upsert);
    }
  }
}

errors::Err processFileInfo(const std::string& data) {
  const clog::LogFields lf{clog::mod::AGGREST, clog::op::PROCESSVOLSUM};
  // One decoded chunk and one document buffer per worker thread: their string
  // buffers are reused from chunk to chunk.
  thread_local fileChunks chunk;
  thread_local std::string doc;
  if (auto err = Decode(PaddedJSON::Of(data), chunk)) {
    return Fail(clog::op::PROCESSVOLSUM, clog::ErrorLevel, "Error unmarshalling file info JSON",
                err);
  }
  lf.Infof("Processing the file chunk : %d in volume : vol_%s", chunk.ChunkNo, chunk.VolumeID);

  analytics::OSBulkRequest bulk;
  // An upper bound on the entries, since each file adds at most one and those without an id add
  // none.
  bulk.MaxSize = static_cast<int>(chunk.Files.size());
  bulk.ResponseProcessor = AcceptAll;
  // Room for one and a half times the payload plus 128 bytes, as the bulk body repeats the
  // documents with extra text around them: a 1000-byte payload reserves 1628.
  bulk.Reserve(data.size() + data.size() / 2 + 128);
  AddFilesToBulk(chunk.Files, bulk, doc);

  // Nothing to write (no files, or none with an id): the store refuses an
  // empty bulk request, which would fail an event that holds nothing to do.
  errors::Err flushErr = bulk.Pending() > 0 ? bulk.FlushToES() : nullptr;
  if (auto err = flushErr) {
    auto wrapped = errors::New(errors::ErrOSUpdateFailed,
                               clog::Sprintf("Error bulk upserting file info: %v", err), err);
    clog::LogFields{clog::mod::AGGREST, clog::op::PROCESSVOLSUM, err}.Errorf("%s", wrapped);
    return err;
  }

  // A chunk without files names no run: a refresh would write a bogus summary
  // (vol_<id>_0), so none is scheduled.
  if (!chunk.Files.empty()) {
    // The first file's run numbers stand for the whole chunk. The volume id comes from the chunk,
    // which is still unprefixed, whereas AddFilesToBulk has already prefixed the ids inside the
    // files.
    const auto& first = chunk.Files.front();
    ScheduleRefresh(std::string(kPrefix) + chunk.VolumeID, first.ScannerRunID, first.RunID);
  }
  return nullptr;
}

errors::Err processStatusInfo(const std::string& data) {
  const clog::LogFields lf{clog::mod::AGGREST, clog::op::PROCESSVOLSUM};
  ScannerStatus s;
  if (auto err = Decode(PaddedJSON::Of(data), s)) {
    return Fail(clog::op::PROCESSVOLSUM, clog::DebugLevel,
                "Error unmarshalling status summary JSON", err);
  }
  s.VolumeID.insert(0, kPrefix);
  analytics::OSUpsertRequest req;
  req.Index = StatusSummaryIndex;
  req.ID = clog::Sprintf("%s_%d", s.VolumeID, s.ScannerRunID);
  AppendJSON(req.Doc, s);
  lf.Infof("Sending status summary of %s to open search", req.ID);
  {
    // The enclosing block ends the lock before ScheduleRefresh runs, which keeps the lock rule
    // that a refresh is never scheduled while this mutex is held.
    std::lock_guard lk(statusSummaryMu);
    if (auto err = analytics::OSInstance().Send(req)) {
      return Fail(clog::op::PROCESSVOLSUM, clog::ErrorLevel, "Error upserting Status Summary", err);
    }
  }
  // Reached after the status document has been stored. The id was prefixed above, so it is passed
  // on unchanged.
  if (s.Status == "completed") ScheduleRefresh(s.VolumeID, s.ScannerRunID, s.RunID);
  return nullptr;
}

std::expected<std::string, errors::Err> StatusUpdateBody(const VolumeScanStatusUpdate& update,
                                                         std::string_view payload) {
  namespace q = analytics::query;
  std::string body;
  // The state filter keeps finished documents untouched: if a run has one document "running" and
  // another "completed", the first alone is changed, and an update repeated after that finds
  // neither. The whole payload becomes the script's parameters, so its keys must be named endTime,
  // status and description for the script to find them; its other keys travel along unread.
  if (auto err = q::AppendJSON(
          body,
          q::Query(
              q::Bool(q::Filter(q::Term("agentName", update.AgentName),
                                q::Term("scannerrunid", update.ScannerRunID),
                                q::Terms("status", std::string("running"), std::string("queued")))),
              q::Script(q::Lang(analytics::script::Painless),
                        q::Src("ctx._source.endTime = params.endTime;ctx._source.status = "
                               "params.status;ctx._source.description = "
                               "params.description;"),
                        q::Params(std::string(payload)))))) {
    return std::unexpected(err);
  }
  return body;
}

errors::Err updateStatusInfo(const std::string& data) {
  const clog::LogFields lf{clog::mod::AGGREST, clog::op::PROCESSVOLSUM};
  VolumeScanStatusUpdate u;
  if (auto err = Decode(PaddedJSON::Of(data), u)) {
    return Fail(clog::op::PROCESSVOLSUM, clog::DebugLevel,
                "Error unmarshalling status summary JSON", err);
  }
  lf.Infof("Updating status summary of scannerrunid %d to open search", u.ScannerRunID);
  // Built from the raw payload as well as the decoded record: the record supplies the filter
  // values, the payload the new field values. Doing this before taking the lock means a body that
  // cannot be built never holds up other status writes.
  auto body = StatusUpdateBody(u, data);
  if (!body) {
    return Fail(clog::op::PROCESSVOLSUM, clog::ErrorLevel, "Error building the status update query",
                body.error());
  }

  std::lock_guard lk(statusSummaryMu);
  analytics::OSUpdateByQueryRequest req;
  req.Index = StatusSummaryIndex;
  req.Query = std::move(*body);
  if (auto err = analytics::OSInstance().Send(req)) {
    return Fail(clog::op::PROCESSVOLSUM, clog::ErrorLevel, "Error updating Status Summary", err);
  }
  return nullptr;
}

}  // namespace aggrest
