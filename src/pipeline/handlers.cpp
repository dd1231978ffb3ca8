#include "pipeline/handlers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>

#include "logging/logging.h"
#include "metrics/metrics.h"
#include "pipeline/event_kinds.h"
#include "pipeline/indices.h"
#include "pipeline/record_fields.h"
#include "pipeline/refresh_scheduler.h"
#include "pipeline/scratch_pool.h"
#include "search_store/jsontext.h"
#include "search_store/query/query.h"
#include "search_store/search_store.h"

namespace pipeline {

namespace {

constexpr std::string_view kPrefix = "vol_";
constexpr std::string_view kMaxEventBytesSetting = "AGGREGATOR_MAX_EVENT_BYTES";
constexpr std::string_view kMaxChunkFilesSetting = "AGGREGATOR_MAX_CHUNK_FILES";
// A document buffer larger than this (one huge record) is given back.
constexpr std::size_t kKeptDocBytes = 64 << 10;

// Logs a failure with its cause attached.
void Fail(std::string_view operation, logging::Level level, std::string_view message,
          const errors::Err& cause) {
  logging::LogFields lf{logging::mod::AGGREST, operation, cause};
  if (level == logging::DebugLevel) {
    lf.Debugf("%s", message);
  } else {
    lf.Errorf("%s", message);
  }
}

// The store's own words for a refused request: its error type and reason
// when the answer carries them, else the error's text.
std::string StoreReason(const search_store::ExecResult& res) {
  search_store::MaybeInternalResponse answer;
  if (!res.body.empty() && !search_store::DecodeMaybeInternalResponse(res.body, answer) &&
      answer.Error) {
    return answer.Error->Type + ": " + answer.Error->Reason;
  }
  return res.err ? res.err->Error() : std::string();
}

// The verdict on a failed single request, by the kind its error carries
// (the status and the store's error type of the answer, or no answer).
Attempt Judge(const search_store::ExecResult& res) {
  std::string reason = StoreReason(res);
  switch (errors::KindOf(res.err)) {
    case errors::Kind::kTransient:
    // Given up by the engine (hand-over): not written, not refused; the
    // engine decides whether another attempt comes.
    case errors::Kind::kCancelled: return Attempt::Retry(std::move(reason));
    case errors::Kind::kPermanent: return Attempt::Refused(std::move(reason));
    case errors::Kind::kExists: return Attempt::Done();  // what the request wanted holds
  }
  return Attempt::Retry(std::move(reason));
}

// Decodes the event's payload into out; on failure logs `message` with the
// cause at `level` and gives the refusal (a payload never becomes valid).
template <class R>
std::optional<Attempt> DecodePayload(const Event& ev, R& out, logging::Level level,
                                     std::string_view message) {
  if (auto err = Decode(PaddedJSON::Of(ev.data), out)) {
    Fail(logging::op::PROCESSVOLSUM, level, message, err);
    return Attempt::Refused(std::string(message) + ": " + err->Error());
  }
  return std::nullopt;
}

// The bulk lines of a file chunk still to be written, kept between attempts.
struct ChunkLines {
  std::string lines;
  std::vector<std::size_t> starts;  // where each item's two lines begin
  VolMetadataUpdate refresh;        // the run to recount once written
  bool refreshWanted = false;
  // Documents refused for good by earlier attempts: reported once, when the
  // chunk is finished.
  std::vector<Refusal> refused;

  // What this state holds in memory, for the engine's cap.
  std::size_t Bytes() const {
    std::size_t n = sizeof(*this) + lines.capacity() + starts.capacity() * sizeof(std::size_t) +
                    refresh.ID.capacity() + refused.capacity() * sizeof(Refusal);
    for (const auto& r : refused) n += r.docID.capacity() + r.reason.capacity();
    return n;
  }

  std::string_view Item(std::size_t i) const {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : lines.size();
    return std::string_view(lines).substr(starts[i], end - starts[i]);
  }
};

// A bulk request over lines the caller keeps (they are sent again on retry).
class LinesRequest final : public search_store::OSRequest {
 public:
  LinesRequest(const std::string& lines, std::stop_token stop) : lines_(lines) {
    cancel = std::move(stop);
  }
  std::string Body() override { return lines_; }
  const std::string* KeptBody() const override { return &lines_; }
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(search_store::URI& uri) const override {
    uri.Path = "_bulk";
    uri.RawQuery.clear();
  }

 private:
  const std::string& lines_;
};

// The status upsert (POST <index>/_update/<id>) with the body of
// StatusUpsertBody.
class StatusUpsertRequest final : public search_store::OSRequest {
 public:
  std::string index;
  std::string id;
  std::string doc;

  std::string Body() override { return StatusUpsertBody(doc); }
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(search_store::URI& uri) const override {
    uri.Path.clear();
    search_store::AppendPathSegment(uri.Path, index);
    search_store::AppendPathSegment(uri.Path, "_update");
    search_store::AppendPathSegment(uri.Path, id);
    uri.RawQuery.clear();
  }
};

// A record as a log line shows it (%v, %+v), cut to logging::kExcerptBytes:
// one record may hold up to the byte bound of an event.
struct RecordExcerpt {
  const FileJSON& f;
};
void FormatValue(logging::Out& out, const RecordExcerpt& r, bool plus) {
  logging::Out whole;
  logging::WriteValue(whole, r.f, plus);
  logging::WriteValue(out, logging::Excerpt{whole}, plus);
}

template <class Fn>
void ForEachFileDoc(std::vector<FileJSON>& files, std::string& doc, Fn&& add) {
  const logging::LogFields lf{logging::mod::AGGREST, logging::op::PROCESSVOLSUM};
  search_store::OSIndexRequest create;
  search_store::OSUpsertRequest upsert;
  create.Index = FileInfoIndex;
  upsert.Index = FileInfoIndex;
  // Records without an id (deletions aside): one line for the chunk, about
  // the first of them, with the number of the others.
  const FileJSON* firstMissing = nullptr;
  std::int64_t missing = 0;
  for (auto& f : files) {
    if (!f.VolumeID.empty()) f.VolumeID.insert(0, kPrefix);
    if (f.FileID.empty()) {
      if (f.Action != "Delete" && missing++ == 0) firstMissing = &f;
      continue;
    }
    doc.clear();
    AppendJSON(doc, f);  // cannot fail: every value has a JSON form
    if (f.Action == "Create") {
      create.ID = f.FileID;
      create.DocView = doc;
      add(static_cast<const search_store::BulkRequest&>(create));
    } else {
      upsert.ID = f.FileID;
      upsert.DocView = doc;
      add(static_cast<const search_store::BulkRequest&>(upsert));
    }
  }
  if (firstMissing != nullptr) {
    logging::Fields extra;
    if (missing > 1) extra.others = missing - 1;
    lf.With(extra).Infof("FileID is missing!!! couldn't update : %+v",
                         RecordExcerpt{*firstMissing});
  }
}

// Between the attempts of a volume summary event: its document is written.
struct SummaryWritten {};

// The scanner runs that own file documents of a volume, once what was
// written so far is searchable; or the verdict on a failed request.
std::expected<VolumeRuns, Attempt> FindRuns(search_store::Store& os, const std::string& volumeID,
                                            const Event& ev) {
  const bool quiet = ev.attempts > 0;
  auto failed = [&](const search_store::ExecResult& res, std::string_view message) {
    if (!quiet) Fail(logging::op::PROCESSVOLSUM, logging::ErrorLevel, message, res.err);
    return std::unexpected(Judge(res));
  };
  search_store::OSIndexRefreshRequest visible;
  visible.Index = FileInfoIndex;
  visible.cancel = ev.cancel;
  visible.QuietFailures = quiet;
  if (auto res = RefreshIndices(os, visible); res.err) {
    return failed(res, "Error refreshing the file index before looking for its runs");
  }
  search_store::OSSearchRequest search;
  search.Index = FileInfoIndex;
  search.QuietFailures = quiet;
  search.cancel = ev.cancel;
  search.Filterpath =
      "aggregations.runs.sum_other_doc_count,aggregations.runs.buckets.key,"
      "aggregations.runs.buckets.runid.value";
  search.Query = VolumeRunsQuery(volumeID);
  auto res = os.Exec(search);
  if (res.err) return failed(res, "Error getting the runs of " + volumeID + " from fileinfo");
  auto runs = DecodeVolumeRuns(res.body);
  if (!runs) {
    // An answer that cannot be read says nothing about the runs.
    if (!quiet) {
      Fail(logging::op::PROCESSVOLSUM, logging::ErrorLevel, "Error reading the runs", runs.error());
    }
    return std::unexpected(Attempt::Retry(runs.error()->Error()));
  }
  return std::move(*runs);
}

// Documents by index and what became of them; refusals also by the store's
// error type, kept to the types a refusal is known to carry so that a store
// inventing new ones cannot grow the series without bound.
constexpr std::array<std::string_view, 3> kIndices = {VolumeSummaryIndex, FileInfoIndex,
                                                      StatusSummaryIndex};
constexpr std::array<std::string_view, 2> kDocumentOutcomes = {"written", "exists"};
constexpr std::array<std::string_view, 11> kRefusalReasons = {
    "mapper_parsing_exception",
    "document_parsing_exception",
    "illegal_argument_exception",
    "strict_dynamic_mapping_exception",
    "version_conflict_engine_exception",
    "index_closed_exception",
    "cluster_block_exception",
    "es_rejected_execution_exception",
    "action_request_validation_exception",
    "undecodable",
    "other",
};

metrics::Counter& Documents(std::string_view index, std::string_view outcome) {
  return metrics::Registry().Counter(
      "documents_total", "Documents sent to the store, by index and outcome",
      {{"index", std::string(index)}, {"outcome", std::string(outcome)}});
}
metrics::Counter& Refused(std::string_view index, std::string_view type) {
  return metrics::Registry().Counter(
      "documents_refused_total", "Documents the store refused for good, by index and error type",
      {{"index", std::string(index)}, {"reason", std::string(RefusalReason(type))}});
}

// Every series at 0 from the start, so that the first refusal of a kind is
// an increase a rule sees.
[[maybe_unused]] const bool kDocumentSeries = [] {
  for (std::string_view index : kIndices) {
    for (std::string_view outcome : kDocumentOutcomes) Documents(index, outcome);
    for (std::string_view reason : kRefusalReasons) Refused(index, reason);
  }
  return true;
}();

}  // namespace

std::string_view RefusalReason(std::string_view type) {
  for (std::string_view known : kRefusalReasons) {
    if (type == known) return known;
  }
  return "other";
}

std::size_t RetainedBytes(const fileChunks& chunk) {
  std::size_t n = chunk.Files.capacity() * sizeof(FileJSON) + chunk.VolumeID.capacity();
  for (const FileJSON& f : chunk.Files) {
    n += f.FileID.capacity() + f.ParentID.capacity() + f.VolumeID.capacity() + f.Name.capacity() +
         f.UID.capacity() + f.UserName.capacity() + f.Type.capacity() + f.Action.capacity();
  }
  return n;
}

std::size_t DecodedEstimate(const Event& ev, const ChunkBounds& bounds) {
  if (ev.kind != kFileInfo || ev.data.size() > bounds.maxBytes) return 0;
  // memchr skips the text between two objects at the machine's best speed:
  // a byte-by-byte count was a tenth of the intake thread's time.
  std::size_t opens = 0;
  const char* p = ev.data.data();
  const char* const end = p + ev.data.size();
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '{', static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    ++opens;
    ++p;
  }
  return std::min(opens, bounds.maxFiles) * sizeof(FileJSON) + ev.data.size();
}

EventHandlers::EventHandlers(search_store::Store& os, RefreshRequest refresh,
                             std::shared_ptr<IndexLocks> locks, SteadyNow now, ChunkBounds bounds)
    : os_(os),
      refresh_(std::move(refresh)),
      locks_(locks ? std::move(locks) : std::make_shared<IndexLocks>()),
      now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })),
      bounds_(bounds) {}

Attempt EventHandlers::Handle(Event& ev) {
  struct Route {
    std::string_view kind;
    std::string_view message;
    std::string_view operation;
    Attempt (EventHandlers::*handler)(Event&);
  };
  static constexpr Route kRoutes[] = {
      {kVolumeSummary, "Processing Volume Summary request", logging::op::PROCESSVOLSUM,
       &EventHandlers::processVolumeSummary},
      {kFileInfo, "Processing File info request", logging::op::PROCESSFILEINFO,
       &EventHandlers::processFileInfo},
      {kStatus, "Processing scanner status info request", logging::op::PROCESSFILEINFO,
       &EventHandlers::processStatusInfo},
      {kStatusUpdate, "Processing update scanner status request", logging::op::PROCESSFILEINFO,
       &EventHandlers::updateStatusInfo},
  };
  for (const auto& r : kRoutes) {
    if (ev.kind != r.kind) continue;
    if (ev.data.size() > bounds_.maxBytes) {
      // Refused before a byte of it is read; the engine's line names the
      // event and this reason.
      return Attempt::Refused(logging::Sprintf("the event's %d bytes are over the bound of %d (%s)",
                                               ev.data.size(), bounds_.maxBytes,
                                               kMaxEventBytesSetting));
    }
    if (ev.attempts == 0) logging::LogFields{logging::mod::AGGREST, r.operation}.Debug(r.message);
    Attempt a = (this->*r.handler)(ev);
    if (a.verdict == Attempt::Verdict::kDone) {
      logging::LogFields{logging::mod::AGGREST, logging::op::PROCESSFILEINFO}.Debugf(
          "Processed %s request successfully, commiting offset %d", ev.kind, ev.offset);
    }
    return a;
  }
  return Attempt::Done();  // other kinds are acknowledged and ignored
}

Attempt EventHandlers::processVolumeSummary(Event& ev) {
  const logging::LogFields lf{logging::mod::AGGREST, logging::op::PROCESSVOLSUM};
  volumeInfo v;
  if (auto refused =
          DecodePayload(ev, v, logging::ErrorLevel, "Error unmarshalling volume summary JSON")) {
    return *refused;
  }
  v.ID.insert(0, kPrefix);
  // Kept between attempts: once the summary is written, a retry only looks
  // for the runs to recount again.
  if (ev.state == nullptr) {
    search_store::OSUpsertRequest req;
    req.Index = VolumeSummaryIndex;
    req.QuietFailures = ev.attempts > 0;
    req.cancel = ev.cancel;
    AppendJSON(req.Doc, v);
    if (ev.attempts == 0) {
      lf.Infof("Processing Volume Summary for Volume: %s, from pool: %s", v.Name, v.PoolName);
    }
    lf.Debugf("Sending volume summary to open search");

    locking::MutexLock lk(locks_->volumeSummary);
    req.ID = logging::Sprintf("%s_%d", v.ID, v.ScannerRunID);
    auto res = os_.Exec(req);
    if (res.err) {
      if (ev.attempts == 0) {
        Fail(logging::op::PROCESSVOLSUM, logging::ErrorLevel, "Error upserting volume summary JSON",
             res.err);
      }
      return Judge(res);
    }
    static metrics::Counter& written = Documents(VolumeSummaryIndex, "written");
    written.Inc();
    ev.state = std::make_shared<SummaryWritten>();
  }
  // An incremental run's summary changes no volume's latest full run.
  if (v.IsIncr || !refresh_) return Attempt::Done();

  // A full run's summary is what every refresh of its volume takes the names
  // and the run to count from; until it was written, refreshes of the
  // volume's runs found no full run and wrote nothing (their chunks were
  // finished all the same). So it asks for the recount of every run that
  // may have had chunks before it, and counts as finished only once those
  // recounts ran: if the service stops first, the summary is consumed again
  // and asks again.
  //
  // Those runs are taken from the file index, the one durable record of
  // which runs wrote chunks: it survives restarts and holds what every
  // instance wrote. A chunk of the volume consumed before this summary in
  // the same partition was written before this attempt started (the summary
  // waits for the volume's earlier events); a chunk anywhere whose refresh
  // found no full run was written before this summary became searchable,
  // so before the _refresh that precedes the search. The summary's own run
  // is among them when it has chunks already; chunks that come after it
  // find it themselves. A run without files is not recounted: nothing asked
  // for its recount before, and a recount would replace what its scanner
  // reported (and, without a run id, the stored run id). A run all of whose
  // files a later run has rewritten is not found either; its summary keeps
  // what its scanner reported.
  auto found = FindRuns(os_, v.ID, ev);
  if (!found) return std::move(found.error());
  std::vector<VolMetadataUpdate> keys;
  for (const VolumeRun& r : found->runs) {
    VolMetadataUpdate k;
    k.ID = v.ID;
    k.ScannerRunID = r.scannerRun;
    // The files' run id, as their chunks' refreshes wrote; the summary's own
    // when it names one.
    k.RunID = r.scannerRun == v.ScannerRunID && v.RunID != 0 ? v.RunID : r.runID;
    keys.push_back(std::move(k));
  }
  if (found->truncated) {
    lf.Warnf("%s has more than %d scanner runs in the file index: only those are recounted", v.ID,
             kVolumeRunsLimit);
  }
  lf.Infof("Full run %d of %s written: asking for the recount of %d runs", v.ScannerRunID, v.ID,
           keys.size());
  if (keys.empty()) return Attempt::Done();
  Attempt result = Attempt::Done();
  result.after = [refresh = refresh_, keys = std::move(keys),
                  from = RefreshAsker{ev.partition, ev.cancel}](std::function<void()> finished) {
    // Finished once every recount ran; a stop or a hand-over before leaves
    // it unfinished.
    auto left = std::make_shared<std::atomic<std::size_t>>(keys.size());
    auto done = std::make_shared<std::function<void()>>(std::move(finished));
    for (const auto& k : keys) {
      refresh(
          k,
          [left, done] {
            if (left->fetch_sub(1) == 1) (*done)();
          },
          from);
    }
  };
  return result;
}

void AddFilesToBulk(std::vector<FileJSON>& files, search_store::OSBulkRequest& bulk,
                    std::string& doc) {
  ForEachFileDoc(files, doc, [&bulk](const search_store::BulkRequest& r) { bulk.Add(r); });
}

Attempt EventHandlers::processFileInfo(Event& ev) {
  const logging::LogFields lf{logging::mod::AGGREST, logging::op::PROCESSVOLSUM};
  auto* state = static_cast<ChunkLines*>(ev.state.get());
  if (state == nullptr) {
    // The decoded records and the document buffer are borrowed until the
    // chunk's lines are built, then kept for the next chunk: their string
    // buffers are reused. Borrowed, not one set per thread: every bulk
    // sender runs this step, few of them at one moment, and a set that a
    // chunk larger than an ordinary one made grow is freed.
    struct Scratch {
      fileChunks chunk;
      std::string doc;
    };
    static ScratchPool<Scratch> scratches(kKeptChunkScratches, [](const Scratch& s) {
      return s.chunk.Files.capacity() <= kKeptChunkFiles &&
             RetainedBytes(s.chunk) <= kKeptChunkBytes && s.doc.capacity() <= kKeptDocBytes;
    });
    const auto scratch = scratches.Take();
    fileChunks& chunk = scratch->chunk;
    std::string& doc = scratch->doc;
    const ChunkDecode decoded = DecodeChunk(PaddedJSON::Of(ev.data), chunk, bounds_);
    switch (decoded.outcome) {
      case ChunkDecode::Outcome::kDecoded: break;
      case ChunkDecode::Outcome::kTooLarge:
        return Attempt::Refused(
            logging::Sprintf("the event's %d bytes are over the bound of %d (%s)", decoded.size,
                             bounds_.maxBytes, kMaxEventBytesSetting));
      case ChunkDecode::Outcome::kTooManyFiles:
        // Refused before its records were built; the engine's line names
        // the event and this reason.
        return Attempt::Refused(
            logging::Sprintf("the chunk's %d records are over the bound of %d (%s)", decoded.size,
                             bounds_.maxFiles, kMaxChunkFilesSetting));
      case ChunkDecode::Outcome::kMalformed: {
        constexpr std::string_view message = "Error unmarshalling file info JSON";
        Fail(logging::op::PROCESSVOLSUM, logging::ErrorLevel, message, decoded.err);
        return Attempt::Refused(std::string(message) + ": " + decoded.err->Error());
      }
    }
    lf.Infof("Processing the file chunk : %d in volume : vol_%s", chunk.ChunkNo, chunk.VolumeID);
    auto lines = std::make_shared<ChunkLines>();
    lines->lines.reserve(ev.data.size() + ev.data.size() / 2 + 128);
    ForEachFileDoc(chunk.Files, doc, [&](const search_store::BulkRequest& r) {
      lines->starts.push_back(lines->lines.size());
      r.AppendBulk(lines->lines);
    });
    // A chunk without files names no run: a refresh would write a bogus
    // summary (vol_<id>_0), so none is asked for.
    if (!chunk.Files.empty()) {
      const auto& first = chunk.Files.front();
      lines->refresh.ID = std::string(kPrefix) + chunk.VolumeID;
      lines->refresh.ScannerRunID = first.ScannerRunID;
      lines->refresh.RunID = first.RunID;
      lines->refreshWanted = true;
    }
    state = lines.get();
    ev.state = std::move(lines);
    ev.stateBytes = state->Bytes();
  }

  Attempt result = Attempt::Done();
  // Nothing to write (no files, or none with an id): the store refuses an
  // empty bulk request, which would fail an event that holds nothing to do.
  if (!state->starts.empty()) {
    LinesRequest req(state->lines, ev.cancel);
    req.QuietFailures = ev.attempts > 0;
    auto res = os_.Exec(req);
    search_store::OSBulkResponse answer;
    errors::Err err = res.err;
    if (!err) err = search_store::DecodeBulkResponse(res.body, answer);
    if (err) {
      if (ev.attempts == 0) {
        auto wrapped =
            errors::New(errors::ErrOSUpdateFailed,
                        logging::Sprintf("Error bulk upserting file info: %v", err), err);
        logging::LogFields{logging::mod::AGGREST, logging::op::PROCESSVOLSUM, err}.Errorf("%s",
                                                                                          wrapped);
      }
      // An answer that cannot be read says nothing about what was written.
      return res.err ? Judge(res) : Attempt::Retry("unreadable bulk answer: " + err->Error());
    }
    if (answer.Error) {
      return Attempt::Retry(answer.Error->Type + ": " + answer.Error->Reason);
    }
    if (answer.Items.size() != state->starts.size()) {
      return Attempt::Retry(logging::Sprintf("bulk answer has %d items for %d documents",
                                             answer.Items.size(), state->starts.size()));
    }

    // Items refused for a passing reason are sent again, alone.
    static metrics::Counter& written = Documents(FileInfoIndex, "written");
    static metrics::Counter& existing = Documents(FileInfoIndex, "exists");
    ChunkLines again;
    std::string retryReason;
    std::uint64_t ok = 0;
    for (std::size_t i = 0; i < answer.Items.size(); ++i) {
      const search_store::OSResponse& item = answer.Items[i];
      const bool create = item.Create.has_value();
      const search_store::MaybeInternalResponse* r =
          create        ? static_cast<const search_store::MaybeInternalResponse*>(&*item.Create)
          : item.Update ? static_cast<const search_store::MaybeInternalResponse*>(&*item.Update)
                        : nullptr;
      if (r == nullptr) continue;  // an action this chunk does not send
      const std::int64_t status = r->Internal ? r->Internal->Status : 0;
      if (!r->Error && status >= 200 && status < 300) {
        ++ok;
        continue;
      }
      const std::string id = r->Internal ? r->Internal->ID : std::string();
      const std::string type = r->Error ? r->Error->Type : std::string();
      const std::string why = r->Error ? r->Error->Type + ": " + r->Error->Reason
                                       : logging::Sprintf("status %d", status);
      switch (search_store::Classify(static_cast<int>(status), type, create)) {
        case errors::Kind::kExists:
          existing.Inc();
          lf.Debugf("File %s exists already, not created again", id);
          break;
        case errors::Kind::kPermanent:
          Refused(FileInfoIndex, type).Inc();
          state->refused.push_back({id, why, FileInfoIndex});
          break;
        case errors::Kind::kTransient:
        case errors::Kind::kCancelled:  // not an item's answer; sent again like a passing one
          if (retryReason.empty()) retryReason = logging::Sprintf("document %s: %s", id, why);
          again.starts.push_back(again.lines.size());
          again.lines.append(state->Item(i));
          break;
      }
    }
    written.Inc(ok);
    if (!again.starts.empty()) {
      state->lines = std::move(again.lines);
      state->starts = std::move(again.starts);
      ev.stateBytes = state->Bytes();
      // Final refusals stay in the state until the event finishes.
      return Attempt::Retry(logging::Sprintf("%d of the chunk's documents not written, %s",
                                             state->starts.size(), retryReason));
    }
    state->starts.clear();
  }
  // Reported once, with the attempt that finishes the chunk.
  result.refusals = std::move(state->refused);
  state->refused.clear();

  if (state->refreshWanted && refresh_) {
    result.after = [refresh = refresh_, key = state->refresh,
                    from = RefreshAsker{ev.partition, ev.cancel}](std::function<void()> finished) {
      refresh(key, std::move(finished), from);
    };
  }
  return result;
}

Attempt EventHandlers::processStatusInfo(Event& ev) {
  const logging::LogFields lf{logging::mod::AGGREST, logging::op::PROCESSVOLSUM};
  ScannerStatus s;
  if (auto refused =
          DecodePayload(ev, s, logging::DebugLevel, "Error unmarshalling status summary JSON")) {
    return *refused;
  }
  s.VolumeID.insert(0, kPrefix);
  StatusUpsertRequest req;
  req.index = StatusSummaryIndex;
  req.QuietFailures = ev.attempts > 0;
  req.cancel = ev.cancel;
  req.id = logging::Sprintf("%s_%d", s.VolumeID, s.ScannerRunID);
  AppendJSON(req.doc, s);
  if (ev.attempts == 0) lf.Infof("Sending status summary of %s to open search", req.id);
  {
    locking::MutexLock lk(locks_->statusSummary);
    auto res = os_.Exec(req);
    if (res.err) {
      if (ev.attempts == 0) {
        Fail(logging::op::PROCESSVOLSUM, logging::ErrorLevel, "Error upserting Status Summary",
             res.err);
      }
      return Judge(res);
    }
  }
  static metrics::Counter& written = Documents(StatusSummaryIndex, "written");
  written.Inc();
  Attempt result = Attempt::Done();
  if (s.Status == "completed" && refresh_) {
    VolMetadataUpdate key;
    key.ID = s.VolumeID;
    key.ScannerRunID = s.ScannerRunID;
    key.RunID = s.RunID;
    result.after = [refresh = refresh_, key, from = RefreshAsker{ev.partition, ev.cancel}](
                       std::function<void()> finished) { refresh(key, std::move(finished), from); };
  }
  return result;
}

std::string StatusUpsertBody(std::string_view doc) {
  // The stored state is final unless it is "running" or "queued" (a
  // document without one is not final); only a record that would take a
  // final state back to one of those is dropped. Every key of the record
  // replaces the stored one, as a partial-document upsert would.
  static constexpr std::string_view kFence =
      "def cur = ctx._source.status; def next = params.doc.status; "
      "if (cur != null && cur != 'running' && cur != 'queued' && "
      "(next == 'running' || next == 'queued')) { ctx.op = 'none'; } "
      "else { for (e in params.doc.entrySet()) { ctx._source[e.getKey()] = e.getValue(); } }";
  std::string body;
  body.reserve(2 * doc.size() + kFence.size() + 96);
  body.append(R"({"script":{"lang":"painless","source":)");
  search_store::json::AppendString(body, kFence);
  body.append(R"(,"params":{"doc":)").append(doc).append(R"(}},"upsert":)").append(doc);
  body.push_back('}');
  return body;
}

std::string StatusUpdateParams(const VolumeScanStatusUpdate& update, PayloadKeys keys) {
  // The bits follow the record's keys.
  constexpr auto& names = fields::kKeys<VolumeScanStatusUpdate>;
  static_assert(names.size() == 5 && names[0] == "agentName" && names[1] == "scannerrunid" &&
                names[2] == "endTime" && names[3] == "status" && names[4] == "description");
  std::string out = "{";
  // Writes the key of field i when the payload named it; true when its value
  // is to follow, false when there is none (absent, or null).
  const auto key = [&](std::size_t i) {
    if (!(keys.named & (1u << i))) return false;
    if (out.size() > 1) out.push_back(',');
    AppendJSONString(out, names[i]);
    out.push_back(':');
    if (keys.valued & (1u << i)) return true;
    out.append("null");
    return false;
  };
  if (key(0)) AppendJSONString(out, update.AgentName);
  if (key(1)) search_store::json::AppendUint(out, update.ScannerRunID);
  if (key(2)) out.append(std::to_string(update.EndTime));
  if (key(3)) AppendJSONString(out, update.Status);
  if (key(4)) AppendJSONString(out, update.Description);
  out.push_back('}');
  return out;
}

std::expected<std::string, errors::Err> StatusUpdateBody(const VolumeScanStatusUpdate& update,
                                                         PayloadKeys keys) {
  namespace q = search_store::query;
  std::string body;
  if (auto err = q::AppendJSON(
          body,
          q::Query(
              q::Bool(q::Filter(q::Term("agentName", update.AgentName),
                                q::Term("scannerrunid", update.ScannerRunID),
                                q::Terms("status", std::string("running"), std::string("queued")))),
              q::Script(q::Lang(search_store::script::Painless),
                        q::Src("ctx._source.endTime = params.endTime;ctx._source.status = "
                               "params.status;ctx._source.description = "
                               "params.description;"),
                        q::Params(StatusUpdateParams(update, keys)))))) {
    return std::unexpected(err);
  }
  return body;
}

Attempt EventHandlers::updateStatusInfo(Event& ev) {
  const logging::LogFields lf{logging::mod::AGGREST, logging::op::PROCESSVOLSUM};
  VolumeScanStatusUpdate u;
  PayloadKeys keys;
  if (auto err = Decode(PaddedJSON::Of(ev.data), u, keys)) {
    static constexpr std::string_view kMessage = "Error unmarshalling status summary JSON";
    Fail(logging::op::PROCESSVOLSUM, logging::DebugLevel, kMessage, err);
    return Attempt::Refused(std::string(kMessage) + ": " + err->Error());
  }
  if (ev.attempts == 0) {
    lf.Infof("Updating status summary of scannerrunid %d to open search", u.ScannerRunID);
  }
  auto body = StatusUpdateBody(u, keys);
  if (!body) {
    // Without a body the store would update every document of the index.
    Fail(logging::op::PROCESSVOLSUM, logging::ErrorLevel, "Error building the status update query",
         body.error());
    return Attempt::Refused("Error building the status update query: " + body.error()->Error());
  }

  locking::MutexLock lk(locks_->statusSummary);
  // A status written a moment ago (by this process or another) is not
  // searchable until the store's next refresh, and the update finds its
  // documents by search: it is made searchable first, every time.
  search_store::OSIndexRefreshRequest refresh;
  refresh.Index = StatusSummaryIndex;
  refresh.cancel = ev.cancel;
  refresh.QuietFailures = ev.attempts > 0;
  if (auto res = RefreshIndices(os_, refresh); res.err) return Judge(res);
  search_store::OSUpdateByQueryRequest req;
  req.Index = StatusSummaryIndex;
  req.QuietFailures = ev.attempts > 0;
  req.cancel = ev.cancel;
  req.Query = std::move(*body);
  auto res = os_.Exec(req);
  if (res.err) {
    if (ev.attempts == 0) {
      Fail(logging::op::PROCESSVOLSUM, logging::ErrorLevel, "Error updating Status Summary",
           res.err);
    }
    return Judge(res);
  }
  return Attempt::Done();
}

}  // namespace pipeline
