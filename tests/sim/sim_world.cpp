#include "sim_world.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "kafka/kafka.h"
#include "logging/logging.h"
#include "pipeline/delivery.h"
#include "pipeline/handlers.h"
#include "pipeline/records.h"
#include "pipeline/refresh_scheduler.h"
#include "pool/task.h"
#include "service/consumption.h"
#include "sim_clock.h"
#include "sim_store.h"

namespace sim {

namespace {

using pipeline::Attempt;

// ---- the scanners' events ----------------------------------------------------------

// One generated event and what the simulation expects of it.
struct GenEvent {
  std::string kind;
  std::string payload;
  std::string volume;  // the volume it concerns ("" none)
  std::uint32_t run = 0;
  std::string agent;
  bool hasVolume = false;   // ordered with its volume's other events
  bool statusLane = false;  // ordered with its run's status events
  bool chunk = false;
  // The payload was cut in half. Such an event changes no expectation and must end refused and
  // dead-lettered.
  bool undecodable = false;
  bool poison = false;            // holds a document the store refuses for good
  // Empty for a status update, which writes by query, and for a chunk without files. FaultStep
  // picks ids to hold up from here, and CheckProgress excuses an event while one of them is stuck.
  std::vector<std::string> docs;  // the ids it writes (a fault may hold them up)
  std::string Text() const {
    std::string t = kind;
    if (!volume.empty()) t += " vol " + volume;
    if (run != 0) t += " run " + std::to_string(run);
    if (undecodable) t += " (undecodable)";
    if (poison) t += " (poison doc)";
    return t;
  }
};

// True when the writer must wait until the earlier event has ended. An undecodable earlier event
// writes nothing, so it holds nobody up. Two chunks of volume 100 and run 4 that both have files
// may overlap, but a chunk and the summary of that run may not.
bool Conflicts(const GenEvent& earlier, const GenEvent& writer) {
  if (earlier.undecodable) return false;
  if (earlier.hasVolume && writer.hasVolume && earlier.volume == writer.volume &&
      // Chunks of one run go side by side; one without files names no run.
      !(earlier.chunk && writer.chunk && earlier.run == writer.run && !earlier.docs.empty() &&
        !writer.docs.empty())) {
    return true;
  }
  // Needed beside the volume rule because a status update does not set hasVolume: agent and run
  // alone tie it to the statuses of its run.
  return earlier.statusLane && writer.statusLane && earlier.agent == writer.agent &&
         earlier.run == writer.run;
}

struct FileExpect {
  std::uint32_t run = 0;  // the scanner run of the last write
  std::string action;
};

struct RunExpect {
  std::string agent;
  std::string status;  // the status its last status event leaves ("": unknown)
  // Stays false when the run's status events were unreadable. An update by query creates no
  // document, so CheckEnd then expects none.
  bool statusWritten = false;
};

// The scanners: volumes with runs (full and incremental), each run a
// status, a summary, chunks and an end (a "completed" status or an update).
class Scanners {
 public:
  // Volumes are numbered from 100, so three of them are "100", "101" and "102". A last full run of
  // 0 makes the first run of each a full one.
  Scanners(std::mt19937_64& rng, int volumes, int partitions) : rng_(rng), partitions_(partitions) {
    for (int v = 0; v < volumes; ++v) vols_.push_back(Volume{std::to_string(100 + v), {}, 0, {}});
  }

  int Partitions() const { return partitions_; }

  // The next event of a random volume, and its partition.
  std::pair<int, GenEvent> Next() {
    // A volume stays on one partition, so log order is also the order of its events. With 5
    // volumes on 3 partitions, the first and the fourth share partition 0.
    const auto v = Uniform(0, static_cast<int>(vols_.size()) - 1);
    if (Chance(0.02)) {
      // A kind the service does not know: acknowledged, nothing written.
      GenEvent other;
      other.kind = "heartbeat";
      other.payload = R"({"agentName":"a"})";
      return {v % partitions_, std::move(other)};
    }
    Volume& vol = vols_[static_cast<std::size_t>(v)];
    // The next run is planned once the queue is empty, so the events of two runs of a volume never
    // mix in the log.
    if (vol.queue.empty()) PlanRun(vol);
    GenEvent e = std::move(vol.queue.front());
    vol.queue.pop_front();
    // Half a JSON object cannot be decoded, so Expect is skipped. The poison flag is cleared
    // because the document it stood for never reaches the store.
    if (Chance(0.03)) {
      // An event the scanner got wrong: unreadable, refused for good.
      e.payload = e.payload.substr(0, e.payload.size() / 2);
      e.undecodable = true;
      e.poison = false;
    } else {
      // Expectations are updated in the order events are produced. This matches the order of
      // writes because conflicting events share a partition and must be written in log order.
      Expect(e);
    }
    return {v % partitions_, std::move(e)};
  }

  std::map<std::string, FileExpect> files;  // by file id
  std::set<std::string> poisonFiles;        // never written
  std::map<std::string, bool> summaries;    // vol_<v>_<run> -> incremental
  std::map<std::string, RunExpect> runs;    // vol_<v>_<run>
  std::set<std::string> fullRunVolumes;     // vol_<v> with a readable full-run summary

 private:
  struct Volume {
    std::string id;
    std::deque<GenEvent> queue;
    // 0 until a run is planned. It is set at planning time, even if that run's summary event is
    // damaged later.
    std::uint32_t lastFull;
    std::vector<std::string> liveFiles;  // ids of the last full run, not deleted
  };

  int Uniform(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  GenEvent Base(const Volume& vol, std::string kind, std::uint32_t run) {
    GenEvent e;
    e.kind = std::move(kind);
    e.volume = vol.id;
    e.run = run;
    // The agent follows from the volume's parity: 100 gives agent-0 and 101 gives agent-1. Events
    // of one run therefore agree on it, as the status rule in Conflicts needs.
    e.agent = "agent-" + std::to_string(std::stoi(vol.id) % 2);
    return e;
  }

  // Queues one whole run: the running status, the summary, up to four chunks and the end. In about
  // 30% of runs the summary comes after the chunks, so chunks reach a run whose summary is not
  // there yet.
  void PlanRun(Volume& vol) {
    const std::uint32_t run = nextRun_++;
    const bool full = vol.lastFull == 0 || Chance(0.3);
    std::vector<GenEvent> chunks;
    // A full run starts with no known files and only creates. An incremental run may change files
    // of the last full run, picked from this copy.
    std::vector<std::string> live = full ? std::vector<std::string>{} : vol.liveFiles;
    const int nChunks = Uniform(0, 4);
    int fileNo = 0;
    for (int c = 0; c < nChunks; ++c) {
      pipeline::fileChunks chunk;
      chunk.VolumeID = vol.id;
      chunk.ChunkNo = c;
      GenEvent e = Base(vol, "fileInfo", run);
      e.hasVolume = true;
      e.chunk = true;
      // A chunk may have no files. Its docs list is then empty, and Conflicts orders it like any
      // other event of the volume.
      const int n = Uniform(0, 5);
      for (int i = 0; i < n; ++i) {
        pipeline::FileJSON f;
        f.VolumeID = vol.id;
        f.ScannerRunID = run;
        f.RunID = run;
        f.LastFullRunID = full ? run : vol.lastFull;
        f.Size = Uniform(1, 5000);
        f.IsDir = Chance(0.1);
        if (!full && !live.empty() && Chance(0.5)) {
          f.FileID = live[static_cast<std::size_t>(Uniform(0, static_cast<int>(live.size()) - 1))];
          f.Action = Chance(0.3) ? "Delete" : "Modify";
          f.Name = "changed";
        } else {
          // Volume, run and a number counted across the run's chunks make the id unique, so a
          // Create never meets a document of another run.
          f.FileID = "f" + vol.id + "-" + std::to_string(run) + "-" + std::to_string(fileNo++);
          f.Action = "Create";
          f.Name = "file";
          // The name makes the store refuse the document. The id is not added to liveFiles, or a
          // later run could modify it and it would be expected both present and absent.
          if (Chance(0.03)) {
            f.Name = "poison-" + f.FileID;
            e.poison = true;
          } else if (full) {
            vol.liveFiles.push_back(f.FileID);
          }
        }
        e.docs.push_back(f.FileID);
        chunk.Files.push_back(std::move(f));
      }
      e.payload = pipeline::ToJSON(chunk);
      chunks.push_back(std::move(e));
    }
    // After a full run only its own files can be changed by later ones. The trailing dash matters:
    // "f100-3-" must not match "f100-30-0".
    if (full) {
      vol.lastFull = run;
      std::erase_if(vol.liveFiles, [&](const std::string& id) {
        return !id.starts_with("f" + vol.id + "-" + std::to_string(run) + "-");
      });
    }

    pipeline::ScannerStatus st;
    st.AgentName = Base(vol, "", run).agent;
    st.VolumeID = vol.id;
    st.VolumeName = "volume " + vol.id;
    st.RunID = run;
    st.ScannerRunID = run;
    st.StartTime = 1700000000 + run;
    st.Status = "running";
    GenEvent running = Base(vol, "status", run);
    running.hasVolume = true;
    running.statusLane = true;
    running.payload = pipeline::ToJSON(st);
    // The status and summary documents share this id in two indices, for example "vol_100_7".
    // Expect builds the same string as its key.
    running.docs = {"vol_" + vol.id + "_" + std::to_string(run)};

    pipeline::volumeInfo sum;
    sum.ID = vol.id;
    sum.Name = "volume " + vol.id;
    sum.ServerName = "server";
    sum.PoolName = "pool";
    sum.IsIncr = !full;
    sum.ScannerRunID = run;
    sum.RunID = run;
    GenEvent summary = Base(vol, "volumeSummary", run);
    summary.hasVolume = true;
    summary.payload = pipeline::ToJSON(sum);
    summary.docs = running.docs;

    GenEvent end;
    if (Chance(0.5)) {
      st.Status = "completed";
      st.EndTime = st.StartTime + 60;
      end = Base(vol, "status", run);
      end.hasVolume = true;
      end.payload = pipeline::ToJSON(st);
      end.docs = running.docs;
    } else {
      pipeline::VolumeScanStatusUpdate u;
      u.AgentName = st.AgentName;
      u.ScannerRunID = run;
      u.EndTime = st.StartTime + 60;
      u.Status = Chance(0.5) ? "completed" : "failed";
      u.Description = "done";
      // No hasVolume and no docs here: the update is ordered by agent and run alone, and names no
      // single document that could be stuck.
      end = Base(vol, "statusUpdate", run);
      end.payload = pipeline::ToJSON(u);
    }
    end.statusLane = true;

    vol.queue.push_back(std::move(running));
    const bool summaryLate = Chance(0.3);
    // The summary is copied rather than moved because one of two places queues it, depending on
    // the draw.
    if (!summaryLate) vol.queue.push_back(summary);
    for (auto& c : chunks) vol.queue.push_back(std::move(c));
    if (summaryLate) vol.queue.push_back(summary);
    vol.queue.push_back(std::move(end));
  }

  // What the store must hold once the event is written.
  void Expect(const GenEvent& e) {
    const std::string doc = "vol_" + e.volume + "_" + std::to_string(e.run);
    if (e.kind == "fileInfo") {
      pipeline::fileChunks chunk;
      if (pipeline::Decode(e.payload, chunk)) return;
      // The other files of a chunk are still expected when one is poison: the refusal of one item
      // must not lose the rest. A later write of the same file replaces the earlier expectation.
      for (const auto& f : chunk.Files) {
        if (f.Name.starts_with("poison")) {
          poisonFiles.insert(f.FileID);
          continue;
        }
        files[f.FileID] = FileExpect{f.ScannerRunID, f.Action};
      }
    } else if (e.kind == "volumeSummary") {
      pipeline::volumeInfo v;
      if (pipeline::Decode(e.payload, v)) return;
      summaries[doc] = v.IsIncr;
      if (!v.IsIncr) fullRunVolumes.insert("vol_" + e.volume);
    } else if (e.kind == "status") {
      pipeline::ScannerStatus s;
      if (pipeline::Decode(e.payload, s)) return;
      RunExpect& r = runs[doc];
      r.agent = s.AgentName;
      r.statusWritten = true;
      r.status = s.Status;
    } else if (e.kind == "statusUpdate") {
      pipeline::VolumeScanStatusUpdate u;
      if (pipeline::Decode(e.payload, u)) return;
      // If the running status was damaged, this adds an entry with an empty status, which the
      // update then leaves alone, just as the query finds no document to change.
      RunExpect& r = runs[doc];
      // An update applies to a running or queued status only.
      if (r.status == "running" || r.status == "queued") r.status = u.Status;
    }
  }

  std::mt19937_64& rng_;
  int partitions_;
  std::vector<Volume> vols_;
  std::uint32_t nextRun_ = 1;
};

// ---- the simulated peers of the engine -------------------------------------------

class CallbackTask final : public pool::Task {
 public:
  explicit CallbackTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Execute() override { fn_(); }

 private:
  std::function<void()> fn_;
};

// One event within one consumption of its partition.
struct EvRec {
  std::uint64_t ticket = 0;
  Clock::time_point taken{};  // submitted
  Clock::time_point ended{};  // its terminal verdict
  int attempts = 0;
  int terminals = 0;  // attempts that ended it (written or refused)
  bool needDeadLetter = false;
  bool followUp = false;  // written; finishes once its refresh ran
  bool followUpDone = false;
  int deadLetterCalls = 0;
  int deadLettersAcked = 0;
  bool finished = false;
};

// One consumption of a partition: from its assignment to its hand-over.
struct Tenure {
  int id = 0;
  int consumer = 0;
  std::int32_t partition = 0;
  std::int64_t start = 0;  // the committed position it began at
  std::int64_t next = 0;   // the next offset to submit
  std::int64_t low = 0;    // no offset before it is unfinished
  // The position to resume at, so 5 means that offsets up to 4 are finished. Unset until the first
  // mark of this tenure.
  std::optional<std::int64_t> marked;
  bool revoked = false;
  Clock::time_point graceEnd = Clock::time_point::max();
  bool ended = false;  // the hand-over is over: nothing may be marked
  int late = 0;        // messages taken while the engine was full, this pause
  std::map<std::int64_t, EvRec> events;
};

// One recount request of an event's follow-up: which consumption of its
// partition asked, and whether its completion came.
struct AskRec {
  int tenure = -1;
  bool done = false;
};

// Replaced as a whole at a restart. The ticket table goes with it, so a ticket of an earlier
// engine is never taken for one of this engine.
struct Engine {
  std::shared_ptr<pipeline::IndexLocks> locks;
  std::shared_ptr<pipeline::RefreshScheduler> scheduler;
  std::shared_ptr<pipeline::EventHandlers> handlers;
  std::shared_ptr<pipeline::Delivery> delivery;
  // Counted here in step with the delivery's own numbering: one for each accepted Submit.
  // AttemptOf reports it if the two drift apart.
  std::uint64_t tickets = 0;
  std::map<std::uint64_t, std::pair<int, std::int64_t>> byTicket;  // tenure, offset
};

class World;

// The simulated consumer as the consumption joint sees it: what the joint
// hands it is kept (the World delivers through it), its commits are the
// World's marks, its partitions the World's tenures.
class SimConsumer final : public kafka::MessageSource {
 public:
  SimConsumer(World& world, int id) : world_(world), id_(id) {}
  errors::Err Handle(kafka::Intake intake) override {
    intake_ = std::move(intake);
    return nullptr;
  }
  void CommitOffset(std::int32_t partition, std::int64_t offset) override;
  std::vector<std::int32_t> Assigned() const override;
  bool Consuming() const override;
  errors::Err Close() override;

  const kafka::Intake& intake() const { return intake_; }
  // The intake ends (its handler goes with it), as at a close or a crash.
  void Drop() { intake_ = {}; }

 private:
  World& world_;
  const int id_;
  kafka::Intake intake_;
};

struct Consumer {
  int id = 0;
  std::shared_ptr<SimConsumer> source;
  // The service's joint between this consumer and the engine.
  std::unique_ptr<service::Consumption> consumption;
  std::shared_ptr<pipeline::Delivery::Generation> gen;
  std::map<std::int32_t, int> assigned;  // partition -> tenure
  std::map<std::int32_t, int> last;      // partition -> its latest tenure
  // Partitions being handed over and their tenures, until the hand-over ends.
  std::vector<std::pair<std::vector<std::int32_t>, std::vector<int>>> handing;
  bool open = true;
};

// Messages that may still arrive once a partition is paused.
constexpr int kLate = 2;

std::string Seconds(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", std::chrono::duration<double>(d).count());
  return buf;
}

class World {
 public:
  explicit World(const Options& o)
      : opt_(o),
        rng_(o.seed),
        scanners_(rng_, Uniform(2, 6), Uniform(1, 3)),
        store_(rng_, clock_, StoreHooks(), Rates()) {
    // The limits are drawn small so that queues fill and the intake pauses often. The byte cap is
    // 8 to 64 KiB, as 8 << 10 is 8192.
    workers_ = Uniform(1, 5);
    bulkInFlight_ = Uniform(1, 6);
    maxBytes_ = static_cast<std::size_t>(Uniform(8, 64)) << 10;
    maxUnfinished_ = static_cast<std::size_t>(Uniform(8, 128));
    // About half of the runs give hand-overs no grace at all, so an attempt under way must be
    // cancelled at once.
    graceMax_ = Ms(Uniform(0, 1) == 0 ? 0 : 3000);
    logs_.resize(static_cast<std::size_t>(scanners_.Partitions()));
    committed_.assign(logs_.size(), 0);
  }

  Report Run();

 private:
  friend class SimConsumer;
  // ---- randomness
  int Uniform(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  FaultRates Rates() { return FaultRates{}; }

  SimStore::Hooks StoreHooks() {
    SimStore::Hooks h;
    // Time moves inside a request, so timers can start a hand-over or a crash while an attempt is
    // still on the stack.
    h.work = [this](Ms d) { clock_.Advance(d); };
    h.sender = [this] { return sender_; };
    h.starting = [this](const Sender& s, std::string_view what, bool write) {
      OnRequest(s, what, write);
    };
    h.ended = [this](const Sender& s, std::string_view what) { OnRequestEnded(s, what); };
    return h;
  }

  // ---- violations
  void Fail(std::string what) {
    // Keeps the first violation, since later ones may just follow from it. The call does not
    // unwind: the current step goes on, and the loops in Run and Settle stop afterwards.
    if (report_.ok) {
      report_.ok = false;
      report_.violation = std::move(what);
    }
  }
  void Trace(std::string what) {
    std::string line =
        "t=" + Seconds(clock_.Now() - start_) + " step " + std::to_string(step_) + ": " + what;
    if (opt_.trace) std::fprintf(stderr, "%s\n", line.c_str());
    // The last 16 lines are kept even without tracing, so that a report can show what led to the
    // violation.
    trail_.push_back(std::move(line));
    if (trail_.size() > 16) trail_.pop_front();
  }

  // ---- the engine
  void StartEngine();
  void StopEngine(bool crash);
  Attempt AttemptOf(pipeline::Event& ev);
  void DeadLetter(const pipeline::Event& ev, const pipeline::Refusal& r,
                  std::function<void(errors::Err)> done);
  void ScheduleTick();
  void CommitTimer();

  // ---- the consumer
  void OpenConsumer();
  void Assign(std::int32_t p);
  bool Full(std::int32_t p) const;
  bool Poll();
  void Revoke(std::vector<std::int32_t> parts, Ms draw);
  void HandingOver(int consumer, const std::vector<std::int32_t>& parts, Ms grace);
  void HandedOver(int consumer, const std::vector<std::int32_t>& parts);
  void CloseConsumer(Ms grace);
  void ConsumerClosed(int consumer);
  void OnMark(int consumer, std::int32_t p, std::int64_t o);

  // ---- bookkeeping
  EvRec* Rec(std::uint64_t ticket, int* tenure = nullptr, std::int64_t* offset = nullptr);
  void MaybeFinished(Tenure& t, std::int64_t offset);
  void OnRequest(const Sender& s, std::string_view what, bool write);
  void OnRequestEnded(const Sender& s, std::string_view what);

  // ---- steps
  bool RunTask();
  void AdvanceTime();
  void FaultStep();
  void CheckStep();
  void CheckProgress(Tenure& t);
  void Settle();
  void CheckEnd();

  Options opt_;
  // The order of these members matters: start_ is read from clock_, while scanners_ and store_
  // keep references to rng_ and clock_ and draw on them during construction.
  std::mt19937_64 rng_;
  SimClock clock_;
  Clock::time_point start_ = clock_.Now();
  Scanners scanners_;
  SimStore store_;
  int workers_ = 1;
  int bulkInFlight_ = 1;  // the bulk senders' run limit: file chunks in flight
  std::size_t maxBytes_ = 0;
  std::size_t maxUnfinished_ = 0;
  std::size_t maxEventBytes_ = 0;  // the largest event produced
  Ms graceMax_{0};

  std::vector<std::vector<GenEvent>> logs_;  // per partition, by offset
  std::vector<std::int64_t> committed_;      // per partition
  // A deque: records stay where they are while the simulation adds more
  // (a hand-over may start while an attempt holds one).
  std::deque<Tenure> tenures_;
  std::map<int, Consumer> consumers_;
  int consumer_ = 0;  // the open consumer, 0: none
  std::unique_ptr<Engine> engine_;
  // Lets a delayed callback tell whether the engine it was made for has been replaced.
  int engineId_ = 0;
  bool crashing_ = false;
  std::deque<std::shared_ptr<pool::Task>> pool_;
  // The bulk senders: file chunks run there, beside the workers.
  std::deque<std::shared_ptr<pool::Task>> bulk_;
  // When the next scheduler tick is due. Unset while no timer is armed.
  std::optional<Clock::time_point> tickAt_;
  Sender sender_;
  Clock::time_point outageEnd_{};
  // Entries stay after the document is free again, because CheckProgress still needs the time at
  // which that happened.
  std::map<std::string, Clock::time_point> stuckEnd_;  // by document id

  int step_ = 0;
  std::deque<std::string> trail_;
  Report report_;

  // The recount requests still waiting for their completion, by summary
  // document ("vol_<v>_<run>"), and the consumption whose event's follow-up
  // is asking now (-1: none).
  std::map<std::string, std::vector<std::shared_ptr<AskRec>>> asks_;
  int asking_ = -1;
  void CheckRecountOwner(const std::string& doc);
};

// ---- the engine ---------------------------------------------------------------------

void World::StartEngine() {
  ++engineId_;
  engine_ = std::make_unique<Engine>();
  Engine& e = *engine_;
  e.locks = std::make_shared<pipeline::IndexLocks>();

  pipeline::RefreshScheduler::Deps rd;
  rd.now = [this] { return clock_.Now(); };
  rd.refresh = [this, locks = e.locks](const pipeline::VolMetadataUpdate& u,
                                       pipeline::RefreshScheduler::Clock::time_point latest) {
    CheckRecountOwner(u.ID + "_" + std::to_string(u.ScannerRunID));
    const Sender prev = sender_;
    sender_ = Sender{};
    auto out = pipeline::updateVolumeSummary(
        store_, *locks, u, pipeline::RecountRequests{latest, [this] { return clock_.Now(); }});
    sender_ = prev;
    static constexpr const char* kResults[] = {"written", "transient failure", "no full run",
                                               "permanent failure"};
    Trace("refresh " + u.ID + "_" + std::to_string(u.ScannerRunID) + ": " +
          kResults[static_cast<int>(out.result)]);
    return out;
  };
  rd.searchable = [this, locks = e.locks](pipeline::RefreshScheduler::Clock::time_point latest) {
    const Sender prev = sender_;
    sender_ = Sender{};
    const errors::Err err =
        pipeline::MakeSearchable(store_, *locks, latest, [this] { return clock_.Now(); });
    sender_ = prev;
    Trace(std::string("visibility pass: ") + (err ? "failed" : "done"));
    return err == nullptr;
  };
  rd.submit = [this](std::function<void()> fn) {
    pool_.push_back(std::make_shared<CallbackTask>(std::move(fn)));
    return true;
  };
  rd.timerThread = false;
  e.scheduler = std::make_shared<pipeline::RefreshScheduler>(std::move(rd));

  std::weak_ptr<pipeline::RefreshScheduler> weak = e.scheduler;
  auto request = [this, weak](pipeline::VolMetadataUpdate key, std::function<void()> done,
                              pipeline::RefreshAsker from) {
    auto ask = std::make_shared<AskRec>();
    ask->tenure = asking_;
    asks_[key.ID + "_" + std::to_string(key.ScannerRunID)].push_back(ask);
    done = [ask, done = std::move(done)] {
      ask->done = true;
      if (done) done();
    };
    if (auto s = weak.lock()) s->Request(std::move(key), std::move(done), std::move(from));
    ScheduleTick();
  };
  e.handlers = std::make_shared<pipeline::EventHandlers>(store_, std::move(request), e.locks,
                                                         [this] { return clock_.Now(); });

  pipeline::Delivery::Deps dd;
  dd.submit = [this](std::shared_ptr<pool::Task> t) {
    pool_.push_back(std::move(t));
    return true;
  };
  dd.submitBulk = [this](std::shared_ptr<pool::Task> t) {
    bulk_.push_back(std::move(t));
    return true;
  };
  dd.attempt = [this](pipeline::Event& ev) { return AttemptOf(ev); };
  dd.deadLetter = [this](const pipeline::Event& ev, const pipeline::Refusal& r,
                         std::function<void(errors::Err)> done) {
    DeadLetter(ev, r, std::move(done));
  };
  dd.after = [this](std::chrono::milliseconds d, std::function<void()> fn) {
    clock_.After(d, std::move(fn));
  };
  dd.backoff.random = [this] { return std::uniform_real_distribution<double>(0, 1)(rng_); };
  dd.maxBytes = maxBytes_;
  dd.maxUnfinished = maxUnfinished_;
  dd.now = [this] { return clock_.Now(); };
  // As the service wires it: a partition's recount requests go with it.
  dd.handedOver = [this, weak](const std::vector<std::int32_t>& parts) {
    auto s = weak.lock();
    if (!s) return;
    const std::size_t dropped = s->HandOver(parts);
    if (dropped > 0) Trace(std::to_string(dropped) + " recount requests handed over");
  };
  e.delivery = std::make_shared<pipeline::Delivery>(std::move(dd));
  tickAt_.reset();
  CommitTimer();
}

void World::CommitTimer() {
  // The consumer commits what was marked every second.
  clock_.After(std::chrono::seconds(1), [this] {
    if (consumer_ != 0) {
      for (const auto& [p, t] : consumers_[consumer_].assigned) {
        const Tenure& ten = tenures_[static_cast<std::size_t>(t)];
        // Commits move forward only. A partition without a mark keeps the position it started
        // from.
        if (ten.marked && *ten.marked > committed_[static_cast<std::size_t>(p)]) {
          committed_[static_cast<std::size_t>(p)] = *ten.marked;
        }
      }
    }
    CommitTimer();
  });
}

void World::StopEngine(bool crash) {
  if (crash) {
    // The process dies: its timers, queued tasks and unsent commits go.
    Trace("crash: the process dies; a new one consumes from the committed positions");
    clock_.NewEpoch();
    pool_.clear();
    bulk_.clear();
    if (consumer_ != 0) {
      Consumer& c = consumers_[consumer_];
      for (const auto& [p, t] : c.assigned) tenures_[static_cast<std::size_t>(t)].ended = true;
      c.assigned.clear();
      c.open = false;
      // Nothing of the dead process holds the engine any more.
      c.source->Drop();
      c.consumption.reset();
      consumer_ = 0;
    }
    crashing_ = true;
    engine_.reset();
    crashing_ = false;
  } else {
    Trace("stop: the consumer closes, the engine stops, a new one starts");
    if (consumer_ != 0) {
      // The gate's orderly stop: the joint closes the generation, then the
      // consumer (ConsumerClosed).
      Consumer& c = consumers_[consumer_];
      c.consumption->Close(c.source, c.gen, Ms(0), true);
      c.consumption.reset();
    }
    engine_->delivery->Stop();
    engine_->scheduler->Stop();
    engine_.reset();
  }
  StartEngine();
  OpenConsumer();
}

void World::ScheduleTick() {
  if (!engine_) return;
  const auto next = engine_->scheduler->Tick();
  if (!next) return;
  // Keeps the armed timer if it is still ahead and not later than needed. Armed for t=10 with the
  // next tick at t=12, nothing is added; with the next at t=8, another timer is set.
  if (tickAt_ && *tickAt_ <= *next && *tickAt_ > clock_.Now()) return;
  tickAt_ = *next;
  clock_.After(*next - clock_.Now(), [this] {
    tickAt_.reset();
    ScheduleTick();
  });
}

EvRec* World::Rec(std::uint64_t ticket, int* tenure, std::int64_t* offset) {
  if (!engine_) return nullptr;
  auto it = engine_->byTicket.find(ticket);
  if (it == engine_->byTicket.end()) return nullptr;
  Tenure& t = tenures_[static_cast<std::size_t>(it->second.first)];
  if (tenure) *tenure = t.id;
  if (offset) *offset = it->second.second;
  // The pointer stays valid while other records are added: neither inserting into the map nor
  // appending to the deque moves existing elements.
  return &t.events[it->second.second];
}

Attempt World::AttemptOf(pipeline::Event& ev) {
  int tid = -1;
  std::int64_t off = 0;
  EvRec* r = Rec(ev.ticket, &tid, &off);
  if (r == nullptr || off != ev.offset) {
    Fail("harness: lost track of the engine's ticket " + std::to_string(ev.ticket));
    return engine_->handlers->Handle(ev);
  }
  Tenure& t = tenures_[static_cast<std::size_t>(tid)];
  const GenEvent& g = logs_[static_cast<std::size_t>(t.partition)][static_cast<std::size_t>(off)];
  if (t.ended || (t.revoked && clock_.Now() >= t.graceEnd)) {
    Fail("an attempt at partition " + std::to_string(t.partition) + " offset " +
         std::to_string(off) + " began after its hand-over ended");
  }
  const Sender prev = sender_;
  sender_ = Sender{true, ev.ticket, tid, off, ev.cancel};
  Attempt a = engine_->handlers->Handle(ev);
  sender_ = prev;
  ++r->attempts;
  const char* verdict = a.verdict == Attempt::Verdict::kDone    ? "done"
                        : a.verdict == Attempt::Verdict::kRetry ? "retry"
                                                                : "refused";
  Trace("attempt p" + std::to_string(t.partition) + "@" + std::to_string(off) + " " + g.Text() +
        ": " + verdict + (a.refusals.empty() ? "" : " with refusals") +
        (a.reason.empty() ? "" : " (" + a.reason.substr(0, 80) + ")"));
  if (a.verdict == Attempt::Verdict::kRetry) return a;

  ++r->terminals;
  r->ended = clock_.Now();
  if (r->terminals > 1) {
    Fail("partition " + std::to_string(t.partition) + " offset " + std::to_string(off) +
         " ended twice in one consumption");
  }
  const bool refused = a.verdict == Attempt::Verdict::kRefused || !a.refusals.empty();
  if (refused && !g.undecodable && !g.poison) {
    Fail("partition " + std::to_string(t.partition) + " offset " + std::to_string(off) + " (" +
         g.Text() + ") refused for good, but the store would take it: " +
         (a.reason.empty() && !a.refusals.empty() ? a.refusals.front().reason : a.reason));
  }
  if (!refused && (g.undecodable || g.poison)) {
    Fail("partition " + std::to_string(t.partition) + " offset " + std::to_string(off) + " (" +
         g.Text() +
         ") ended as written although the store refused a document of it for good: the "
         "refusal was lost and nothing is dead-lettered");
  }
  r->needDeadLetter = refused;
  if (a.after) {
    r->followUp = true;
    auto inner = std::move(a.after);
    a.after = [this, tid, off, inner = std::move(inner)](std::function<void()> finished) {
      const int asking = asking_;
      asking_ = tid;
      inner([this, tid, off, finished = std::move(finished)] {
        Tenure& ten = tenures_[static_cast<std::size_t>(tid)];
        ten.events[off].followUpDone = true;
        MaybeFinished(ten, off);
        finished();
      });
      asking_ = asking;
    };
  }
  MaybeFinished(t, off);
  return a;
}

// Plays the broker for dead letters. It returns at once and answers through a timer, so other
// work, a hand-over or a stop can come in between.
void World::DeadLetter(const pipeline::Event& ev, const pipeline::Refusal& refusal,
                       std::function<void(errors::Err)> done) {
  int tid = -1;
  std::int64_t off = 0;
  EvRec* r = Rec(ev.ticket, &tid, &off);
  if (r == nullptr) {
    Fail("harness: a dead letter for an unknown ticket");
    return;
  }
  ++r->deadLetterCalls;
  const std::int32_t p = ev.partition;
  Trace("dead letter produced p" + std::to_string(p) + "@" + std::to_string(off) + ": " +
        refusal.reason.substr(0, 80));
  if (!r->needDeadLetter) {
    Fail("partition " + std::to_string(p) + " offset " + std::to_string(off) +
         " dead-lettered without being refused");
  }
  // The broker acknowledges after a while, or the delivery fails; an
  // acknowledgement may come late (after a hand-over or a stop).
  const bool fails = store_.faults && Chance(0.15);
  // One in ten takes 2 to 8 seconds. That can be longer than the longest grace of 3 seconds, so an
  // acknowledgement may arrive after its partition was handed over.
  const Ms delay(Chance(0.1) ? Uniform(2000, 8000) : Uniform(1, 500));
  clock_.After(delay, [this, tid, off, p, fails, done = std::move(done)] {
    if (fails) {
      Trace("dead letter of p" + std::to_string(p) + "@" + std::to_string(off) + " failed");
      // A failure leaves the acknowledgement count alone, so the event stays unfinished until a
      // later letter succeeds.
      done(errors::Plain("Local: Message timed out"));
      return;
    }
    Tenure& t = tenures_[static_cast<std::size_t>(tid)];
    EvRec& rec = t.events[off];
    ++rec.deadLettersAcked;
    Trace("dead letter of p" + std::to_string(p) + "@" + std::to_string(off) + " acknowledged");
    if (rec.deadLettersAcked > 1) {
      Fail("partition " + std::to_string(p) + " offset " + std::to_string(off) +
           " dead-lettered twice in one consumption");
    }
    // Recorded before done runs, because done may move the position past this offset.
    MaybeFinished(t, off);
    done(nullptr);
  });
}

// Called after each thing that may complete an event, in whatever order these happen. A chunk with
// a poison file needs its verdict, its dead letter and its refresh; the call that sees the last of
// them sets finished.
void World::MaybeFinished(Tenure& t, std::int64_t offset) {
  EvRec& r = t.events[offset];
  if (r.finished || r.terminals == 0) return;
  if (r.needDeadLetter && r.deadLettersAcked == 0) return;
  if (r.followUp && !r.followUpDone) return;
  r.finished = true;
}

// A recount runs where its requests' partitions are consumed: one that
// starts must answer a request of a consumption still under way (not
// handed over). One asked for only by events of partitions handed away
// recounts a volume another member now owns (and may recount at the same
// time): its write may land after the new owner's. A recount already
// under way when its partition goes may finish.
void World::CheckRecountOwner(const std::string& doc) {
  auto& asks = asks_[doc];
  std::erase_if(asks, [this](const std::shared_ptr<AskRec>& a) {
    return a->done || (a->tenure >= 0 && tenures_[static_cast<std::size_t>(a->tenure)].ended);
  });
  if (!asks.empty()) return;
  Fail("the recount of " + doc +
       " started, but every request waiting for it came from an event of a partition handed "
       "over since (its next owner recounts)");
}

// ---- the consumer -------------------------------------------------------------------

void World::OpenConsumer() {
  const int id = static_cast<int>(consumers_.size()) + 1;
  Consumer& c = consumers_[id];
  c.id = id;
  c.source = std::make_shared<SimConsumer>(*this, id);
  // As the gate wires it for a group member, on simulated time: the
  // rebalances' hand-overs end on the engine's clock, and what follows a
  // close's hand-over runs from the step loop, not from inside the engine.
  service::Consumption::Deps deps;
  deps.delivery = engine_->delivery;
  deps.group = true;
  deps.handOverGrace = graceMax_;
  deps.unwaited = service::Consumption::Unwaited{
      .begun = [this, id](const std::vector<std::int32_t>& parts,
                          Ms grace) { HandingOver(id, parts, grace); },
      .ended = [this, id](const std::vector<std::int32_t>& parts) { HandedOver(id, parts); },
      .later =
          [this, id](std::function<void()> rest) {
            clock_.After(Ms(0), [this, id, rest = std::move(rest)] {
              rest();
              consumers_[id].consumption.reset();
              // The gate starts a new consumer once the store answers again.
              clock_.After(Ms(Uniform(0, 5000)), [this] {
                if (consumer_ == 0 && engine_) OpenConsumer();
              });
            });
          },
  };
  c.consumption = std::make_unique<service::Consumption>(std::move(deps));
  if (auto err = c.consumption->Start(c.source, c.gen)) {
    Fail("harness: the consumption joint did not start: " + err->Error());
    return;
  }
  consumer_ = id;
  for (std::int32_t p = 0; p < static_cast<std::int32_t>(logs_.size()); ++p) Assign(p);
  Trace("consumer " + std::to_string(id) + " opens");
}

void SimConsumer::CommitOffset(std::int32_t partition, std::int64_t offset) {
  world_.OnMark(id_, partition, offset + 1);
}

std::vector<std::int32_t> SimConsumer::Assigned() const {
  std::vector<std::int32_t> parts;
  for (const auto& [p, t] : world_.consumers_[id_].assigned) parts.push_back(p);
  return parts;
}

bool SimConsumer::Consuming() const { return world_.consumers_[id_].open; }

errors::Err SimConsumer::Close() {
  world_.ConsumerClosed(id_);
  return nullptr;
}

void World::Assign(std::int32_t p) {
  if (consumer_ == 0) return;
  Consumer& c = consumers_[consumer_];
  if (c.assigned.contains(p)) return;
  Tenure t;
  t.id = static_cast<int>(tenures_.size());
  t.consumer = c.id;
  t.partition = p;
  t.start = committed_[static_cast<std::size_t>(p)];
  t.next = t.start;
  t.low = t.start;
  tenures_.push_back(std::move(t));
  c.assigned[p] = tenures_.back().id;
  c.last[p] = tenures_.back().id;
  if (c.source->intake().events.assigned) c.source->intake().events.assigned({p});
}

bool World::Full(std::int32_t p) const { return consumers_.at(consumer_).source->intake().full(p); }

bool World::Poll() {
  if (consumer_ == 0) return false;
  Consumer& c = consumers_[consumer_];
  std::vector<std::int32_t> ready;
  for (const auto& [p, t] : c.assigned) {
    const Tenure& ten = tenures_[static_cast<std::size_t>(t)];
    const auto& log = logs_[static_cast<std::size_t>(p)];
    if (ten.next >= static_cast<std::int64_t>(log.size())) continue;
    // Paused while the engine is full; a message fetched before the pause
    // may still arrive (a few at most).
    if (!Full(p)) {
      ready.push_back(p);
    } else if (ten.late < kLate && Chance(0.05)) {
      ready.push_back(p);
    }
  }
  if (ready.empty()) return false;
  const std::int32_t p =
      ready[static_cast<std::size_t>(Uniform(0, static_cast<int>(ready.size()) - 1))];
  Tenure& t = tenures_[static_cast<std::size_t>(c.assigned[p])];
  if (t.next > t.start && Chance(0.03)) {
    // The client delivers again a few messages it delivered in this tenure
    // already (it does after a partition's leader changed): the engine
    // skips them, and the first delivery's outcome stands.
    const std::int64_t from = std::max(t.start, t.next - Uniform(1, 4));
    for (std::int64_t o = from; o < t.next; ++o) {
      const GenEvent& again = logs_[static_cast<std::size_t>(p)][static_cast<std::size_t>(o)];
      ++report_.repeats;
      if (auto err =
              c.source->intake().handler(kafka::Message{again.kind, again.payload, "", o, p})) {
        Trace("poll p" + std::to_string(p) + "@" + std::to_string(o) +
              " again: intake refused: " + err->Error());
        return true;
      }
      Trace("poll p" + std::to_string(p) + "@" + std::to_string(o) + " again");
    }
    return true;
  }
  const std::int64_t off = t.next;
  const GenEvent& g = logs_[static_cast<std::size_t>(p)][static_cast<std::size_t>(off)];
  ++report_.deliveries;
  if (Full(p)) {
    ++t.late;
  } else {
    t.late = 0;
  }
  if (auto err = c.source->intake().handler(kafka::Message{g.kind, g.payload, "", off, p})) {
    Trace("poll p" + std::to_string(p) + "@" + std::to_string(off) +
          ": intake refused: " + err->Error());
    return true;
  }
  ++t.next;
  const std::uint64_t ticket = ++engine_->tickets;
  engine_->byTicket[ticket] = {t.id, off};
  t.events[off].ticket = ticket;
  t.events[off].taken = clock_.Now();
  Trace("poll p" + std::to_string(p) + "@" + std::to_string(off) + " " + g.Text());
  return true;
}

// Checks each position the engine reports. A mark of 5 in a tenure that began at 3 requires
// offsets 3 and 4 to be finished; what lies before the start was committed earlier.
void World::OnMark(int consumer, std::int32_t p, std::int64_t o) {
  Consumer& c = consumers_[consumer];
  auto it = c.last.find(p);
  if (it == c.last.end()) {
    Fail("partition " + std::to_string(p) + " marked by a consumer that never had it");
    return;
  }
  Tenure& t = tenures_[static_cast<std::size_t>(it->second)];
  if (t.ended) {
    Fail("partition " + std::to_string(p) + " marked at " + std::to_string(o) +
         " after its hand-over ended");
    return;
  }
  // Equal is allowed: the position after the last message taken means that everything taken is
  // finished.
  if (o > t.next) {
    Fail("partition " + std::to_string(p) + " marked at " + std::to_string(o) +
         " beyond what was consumed (" + std::to_string(t.next) + ")");
    return;
  }
  for (std::int64_t x = t.start; x < o; ++x) {
    if (!t.events[x].finished) {
      Fail("the position of partition " + std::to_string(p) + " moved to " + std::to_string(o) +
           " past offset " + std::to_string(x) + " (" +
           logs_[static_cast<std::size_t>(p)][static_cast<std::size_t>(x)].Text() +
           "), which is not finished");
      return;
    }
  }
  // A lower mark is tolerated but does not take the position back.
  if (!t.marked || o > *t.marked) t.marked = o;
}

// The group takes `parts` away: an orderly hand-over, or, for a fifth of
// the draws below the largest grace, lost (the session expired).
void World::Revoke(std::vector<std::int32_t> parts, Ms draw) {
  if (consumer_ == 0) return;
  Consumer& c = consumers_[consumer_];
  std::erase_if(parts, [&c](std::int32_t p) { return !c.assigned.contains(p); });
  if (parts.empty()) return;
  const auto& events = c.source->intake().events;
  if (draw < graceMax_ / 5) {
    events.lost(parts);
  } else {
    events.revoked(parts);
  }
}

// The joint begins a hand-over: the partitions' tenures end within the grace.
void World::HandingOver(int consumer, const std::vector<std::int32_t>& parts, Ms grace) {
  Consumer& c = consumers_[consumer];
  std::string names;
  std::vector<int> revoked;
  for (std::int32_t p : parts) {
    auto it = c.assigned.find(p);
    if (it == c.assigned.end()) {
      Fail("partition " + std::to_string(p) + " handed over by a consumer that does not hold it");
      continue;
    }
    Tenure& t = tenures_[static_cast<std::size_t>(it->second)];
    t.revoked = true;
    t.graceEnd = clock_.Now() + grace;
    revoked.push_back(t.id);
    c.assigned.erase(it);
    names += " " + std::to_string(p);
  }
  c.handing.emplace_back(parts, std::move(revoked));
  Trace("hand over partitions" + names + " with a grace of " + Seconds(grace));
}

void World::HandedOver(int consumer, const std::vector<std::int32_t>& parts) {
  Consumer& c = consumers_[consumer];
  auto h = std::find_if(c.handing.begin(), c.handing.end(),
                        [&parts](const auto& e) { return e.first == parts; });
  if (h == c.handing.end()) {
    Fail("harness: a hand-over ended that never began");
    return;
  }
  const std::vector<int> revoked = std::move(h->second);
  c.handing.erase(h);
  for (int id : revoked) {
    Tenure& t = tenures_[static_cast<std::size_t>(id)];
    t.ended = true;
    if (crashing_) continue;  // a dead process commits nothing
    // The consumer commits the last position marked before it lets
    // the partition go.
    if (t.marked && *t.marked > committed_[static_cast<std::size_t>(t.partition)]) {
      committed_[static_cast<std::size_t>(t.partition)] = *t.marked;
    }
  }
  Trace("hand-over ended");
  // What follows runs from the step loop, not from inside the engine.
  clock_.After(Ms(0), [this, revoked, consumer] {
    // The partitions come back (to this member, after the rebalance).
    for (int id : revoked) {
      if (consumer_ == consumer) Assign(tenures_[static_cast<std::size_t>(id)].partition);
    }
  });
}

// The gate closes consumption (the store looks down): through the joint,
// which hands the consumer's partitions over with the grace, then closes the
// generation and the consumer.
void World::CloseConsumer(Ms grace) {
  if (consumer_ == 0) return;
  Consumer& c = consumers_[consumer_];
  if (!c.open) return;
  Trace("the consumer closes (the store looks down) with a grace of " + Seconds(grace));
  c.consumption->Close(c.source, c.gen, grace, false);
  c.open = false;
}

// The consumer's final commit of its marks; its intake ends.
void World::ConsumerClosed(int consumer) {
  Consumer& c = consumers_[consumer];
  for (const auto& [p, t] : c.assigned) {
    Tenure& ten = tenures_[static_cast<std::size_t>(t)];
    ten.ended = true;
    if (ten.marked && *ten.marked > committed_[static_cast<std::size_t>(p)]) {
      committed_[static_cast<std::size_t>(p)] = *ten.marked;
    }
  }
  c.assigned.clear();
  c.open = false;
  c.source->Drop();
  if (consumer_ == consumer) consumer_ = 0;
}

// ---- requests ----------------------------------------------------------------------

void World::OnRequest(const Sender& s, std::string_view what, bool write) {
  if (!s.event) return;
  Tenure& t = tenures_[static_cast<std::size_t>(s.tenure)];
  if (t.ended || (t.revoked && clock_.Now() >= t.graceEnd)) {
    Fail("a request (" + std::string(what) + ") of partition " + std::to_string(t.partition) +
         " offset " + std::to_string(s.offset) + " started after its hand-over ended");
  }
  if (!write) return;
  const auto& log = logs_[static_cast<std::size_t>(t.partition)];
  const GenEvent& w = log[static_cast<std::size_t>(s.offset)];
  for (std::int64_t x = t.start; x < s.offset; ++x) {
    const EvRec& r = t.events[x];
    // Ended is enough here. Waiting for a dead letter or a refresh does not hold back later
    // writes.
    if (r.terminals > 0) continue;
    const GenEvent& e = log[static_cast<std::size_t>(x)];
    if (Conflicts(e, w)) {
      Fail("partition " + std::to_string(t.partition) + " offset " + std::to_string(s.offset) +
           " (" + w.Text() + ") writes before its earlier offset " + std::to_string(x) + " (" +
           e.Text() + ") is written");
      return;
    }
  }
}

// The store calls this for requests that were not cancelled, so one that is still running at the
// end of the grace shows that its cancellation was missed.
void World::OnRequestEnded(const Sender& s, std::string_view what) {
  if (!s.event) return;
  Tenure& t = tenures_[static_cast<std::size_t>(s.tenure)];
  if (t.revoked && clock_.Now() >= t.graceEnd) {
    Fail("a request (" + std::string(what) + ") of partition " + std::to_string(t.partition) +
         " offset " + std::to_string(s.offset) +
         " was still under way when its hand-over ended, and was not cancelled");
  }
}

// ---- steps ---------------------------------------------------------------------------

bool World::RunTask() {
  if (pool_.empty() && bulk_.empty()) return false;
  // Either pool may be the next to get to the store; up to `workers_`
  // tasks (`bulkInFlight_` chunks) run at once: any of their first ones
  // may be the next.
  const bool bulk = pool_.empty() || (!bulk_.empty() && Chance(0.5));
  auto& queue = bulk ? bulk_ : pool_;
  // Models parallel workers on one thread: with 3 workers and 5 queued tasks, one of the first 3
  // runs next. Later tasks cannot overtake further than real threads would let them.
  const int window = std::min<int>(bulk ? bulkInFlight_ : workers_, static_cast<int>(queue.size()));
  const auto i = static_cast<std::size_t>(Uniform(0, window - 1));
  auto task = queue[i];
  // Taken off the queue before it runs, because the task may add others to the same queue.
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
  task->Execute();
  return true;
}

// Often jumps exactly to a timer that is near, which hits the moments where deadlines meet.
// Otherwise it moves up to 3 seconds and may pass several timers at once.
void World::AdvanceTime() {
  const auto next = clock_.NextDue();
  if (next && *next - clock_.Now() < std::chrono::seconds(5) && Chance(0.7)) {
    clock_.AdvanceTo(*next);
  } else {
    clock_.Advance(Ms(Uniform(1, 3000)));
  }
}

void World::FaultStep() {
  switch (Uniform(0, 6)) {
    // The group's rebalances and the gate act on threads of their own: they
    // may come in the middle of an attempt, while a request is under way.
    case 0:
      clock_.After(Ms(Uniform(0, 3000)), [this] {
        if (consumer_ == 0) return;
        std::vector<std::int32_t> parts;
        for (const auto& [p, t] : consumers_[consumer_].assigned) {
          if (Chance(0.5)) parts.push_back(p);
        }
        Revoke(std::move(parts), Ms(Uniform(0, static_cast<int>(graceMax_.count()))));
      });
      return;
    case 1:
      clock_.After(Ms(Uniform(0, 3000)),
                   [this] { CloseConsumer(Ms(Uniform(0, static_cast<int>(graceMax_.count())))); });
      return;
    case 2: StopEngine(Chance(0.5)); return;
    case 3:
      if (!store_.outage && Chance(0.5)) {
        const Ms d(Uniform(500, 60000));
        Trace("store outage for " + Seconds(d));
        store_.outage = true;
        clock_.AfterAlways(d, [this] {
          store_.outage = false;
          outageEnd_ = clock_.Now();
        });
      }
      return;
    case 4: {
      // One document whose writes fail for a while (a shard not available).
      // Mostly a document of an event under way, so that it holds one up.
      std::string id =
          "vol_" + std::to_string(100 + Uniform(0, 5)) + "_" + std::to_string(Uniform(1, 20));
      std::vector<const GenEvent*> open;
      if (consumer_ != 0) {
        for (const auto& [p, tid] : consumers_[consumer_].assigned) {
          const Tenure& t = tenures_[static_cast<std::size_t>(tid)];
          for (std::int64_t o = t.low; o < t.next; ++o) {
            const GenEvent& g = logs_[static_cast<std::size_t>(p)][static_cast<std::size_t>(o)];
            // Statuses and summaries as often as chunks: one document each.
            if (!g.docs.empty() && (!g.chunk || Chance(0.3))) open.push_back(&g);
          }
        }
      }
      if (!open.empty() && Chance(0.8)) {
        const GenEvent& g =
            *open[static_cast<std::size_t>(Uniform(0, static_cast<int>(open.size()) - 1))];
        id = g.docs[static_cast<std::size_t>(Uniform(0, static_cast<int>(g.docs.size()) - 1))];
      }
      const Ms d(Uniform(5000, 600000));
      Trace("document " + id + " stuck for " + Seconds(d));
      store_.stuck.insert(id);
      stuckEnd_[id] = std::max(stuckEnd_[id], clock_.Now() + d);
      clock_.AfterAlways(d, [this, id] {
        if (clock_.Now() >= stuckEnd_[id]) store_.stuck.erase(id);
      });
      return;
    }
    default: return;
  }
}

void World::CheckStep() {
  if (!engine_) return;
  // The intake pauses at the cap; what still arrives, and what the handlers
  // keep between attempts, may go past it by a bounded amount only.
  const std::size_t held = engine_->delivery->HeldBytes();
  // For a cap of 8192 bytes, two partitions and a largest event of 1000, the slack is 16384 + 1000
  // * (1 + 2 * 2) = 21384, so the check fails above 29576 bytes.
  const std::size_t slack =
      2 * maxBytes_ + maxEventBytes_ * (1 + static_cast<std::size_t>(kLate) * logs_.size());
  // A single event may be larger than the limit and must still be accepted, so it is not reported.
  if (held > maxBytes_ + slack && engine_->delivery->HeldEvents() > 1) {
    Fail("events held take " + std::to_string(held) + " bytes, far above the cap of " +
         std::to_string(maxBytes_));
  }
  if (consumer_ == 0) return;
  for (const auto& [p, id] : consumers_[consumer_].assigned) {
    Tenure& t = tenures_[static_cast<std::size_t>(id)];
    while (t.low < t.next && t.events[t.low].finished) ++t.low;
    CheckProgress(t);
    // Counts offsets from the first unfinished one, including finished ones behind it: these
    // cannot be committed yet and would be consumed again after a crash. Messages that arrive
    // during a pause may add kLate.
    const auto span = static_cast<std::size_t>(t.next - t.low);
    if (span > maxUnfinished_ + kLate) {
      Fail("partition " + std::to_string(p) + " holds " + std::to_string(span) +
           " offsets from its first unfinished one (offset " + std::to_string(t.low) + ", " +
           logs_[static_cast<std::size_t>(p)][static_cast<std::size_t>(t.low)].Text() +
           "), above the bound of " + std::to_string(maxUnfinished_));
    }
  }
}

// An event whose earlier conflicting events have ended, whose documents are
// not held up by a fault and while the store is up, ends within the bound:
// one event held up must not hold up events it does not conflict with.
void World::CheckProgress(Tenure& t) {
  // Retries wait 30 s at most, and a recovered store wakes them at once.
  constexpr auto kBound = std::chrono::seconds(150);
  const auto now = clock_.Now();
  // An outage excuses delays, and so do the 150 seconds after it, in which the retries catch up.
  if (store_.outage || now - outageEnd_ < kBound) return;
  const auto& log = logs_[static_cast<std::size_t>(t.partition)];
  for (std::int64_t o = t.low; o < t.next; ++o) {
    const EvRec& r = t.events[o];
    if (r.terminals > 0) continue;
    const GenEvent& g = log[static_cast<std::size_t>(o)];
    // The latest time at which something else could still hold the event up. Taken at t=0, its
    // document stuck until 200 and a conflicting event ended at 260, it must end before t=410.
    auto ready = r.taken;
    for (const auto& d : g.docs) {
      auto it = stuckEnd_.find(d);
      if (it != stuckEnd_.end()) ready = std::max(ready, it->second);
    }
    // Stops early once the event is excused, since an earlier conflict can only move the time
    // further on.
    for (std::int64_t x = t.start; x < o && ready + kBound <= now; ++x) {
      const EvRec& e = t.events[x];
      if (!Conflicts(log[static_cast<std::size_t>(x)], g)) continue;
      if (e.terminals == 0) {
        ready = now;  // still waiting for an earlier one: not its own delay
      } else {
        ready = std::max(ready, e.ended);
      }
    }
    if (ready + kBound <= now) {
      Fail("partition " + std::to_string(t.partition) + " offset " + std::to_string(o) + " (" +
           g.Text() + ") has not ended " + Seconds(now - ready) +
           " after everything it waits for ended, with the store up");
      return;
    }
  }
}

// Gives the engine a quiet store and requires it to commit the end of each log within the allowed
// simulated time. Events that were lost or are held for ever show up here.
void World::Settle() {
  Trace("settle: faults end, time runs forward");
  store_.faults = false;
  store_.outage = false;
  store_.stuck.clear();
  const auto deadline = clock_.Now() + std::chrono::seconds(opt_.settleSeconds);
  auto done = [this] {
    for (std::size_t p = 0; p < logs_.size(); ++p) {
      if (committed_[p] != static_cast<std::int64_t>(logs_[p].size())) return false;
    }
    return true;
  };
  while (report_.ok && !done() && clock_.Now() < deadline) {
    ++step_;
    // Without a pending timer nothing else would reopen the consumer. Otherwise the timer set by
    // CloseConsumer may do it.
    if (consumer_ == 0 && !clock_.NextDue()) OpenConsumer();
    // Time stands still while there is a task or a message to take, and then jumps to the next
    // timer.
    if (RunTask() || Poll()) {
      ScheduleTick();
    } else if (auto next = clock_.NextDue()) {
      clock_.AdvanceTo(*next);
      ScheduleTick();
    } else {
      // No task, no message and no timer: nothing can change any more, so waiting for the deadline
      // would not help.
      break;
    }
    CheckStep();
  }
  if (report_.ok && !done()) {
    std::string where;
    for (std::size_t p = 0; p < logs_.size(); ++p) {
      where += " p" + std::to_string(p) + ": " + std::to_string(committed_[p]) + "/" +
               std::to_string(logs_[p].size());
    }
    Fail("the run did not settle: committed positions" + where);
  }
}

void World::CheckEnd() {
  if (!report_.ok) return;
  // Refusals: every event the store refuses for good was dead-lettered.
  for (std::size_t p = 0; p < logs_.size(); ++p) {
    for (std::size_t o = 0; o < logs_[p].size(); ++o) {
      const GenEvent& g = logs_[p][o];
      if (!g.undecodable && !g.poison) continue;
      bool lettered = false;
      // One acknowledged letter in some tenure is enough. An event consumed again after a crash
      // may be dead-lettered once in each.
      for (const Tenure& t : tenures_) {
        if (t.partition != static_cast<std::int32_t>(p)) continue;
        auto it = t.events.find(static_cast<std::int64_t>(o));
        if (it != t.events.end() && it->second.deadLettersAcked > 0) lettered = true;
      }
      if (!lettered) {
        Fail("partition " + std::to_string(p) + " offset " + std::to_string(o) + " (" + g.Text() +
             ") was refused for good but never dead-lettered");
        return;
      }
    }
  }
  // The documents.
  const Index& files = store_.IndexOf("insights_file_info");
  // Deleted files are looked up like the others, because a Delete is also written as a document.
  // The run number shows that the last write won and not an earlier one that came late.
  for (const auto& [id, want] : scanners_.files) {
    auto it = files.latest.find(id);
    if (it == files.latest.end()) {
      Fail("file " + id + " is missing from the store");
      return;
    }
    auto run = it->second->find("scannerrunid");
    if (run == it->second->end() || run->second.num != want.run) {
      Fail("file " + id + " holds scanner run " +
           (run == it->second->end() ? std::string("none") : run->second.raw) + ", expected " +
           std::to_string(want.run));
      return;
    }
  }
  for (const auto& id : scanners_.poisonFiles) {
    if (files.latest.contains(id)) {
      Fail("file " + id + ", refused for good, is in the store");
      return;
    }
  }
  const Index& summaries = store_.IndexOf("insights_volume_summary");
  for (const auto& [id, incr] : scanners_.summaries) {
    auto it = summaries.latest.find(id);
    if (it == summaries.latest.end()) {
      Fail("volume summary " + id + " is missing from the store");
      return;
    }
    auto f = it->second->find("is_incremental");
    if (f == it->second->end() || f->second.flag != incr) {
      Fail("volume summary " + id + " lost its is_incremental");
      return;
    }
  }
  const Index& statuses = store_.IndexOf("insights_status_summary");
  for (const auto& [id, want] : scanners_.runs) {
    // No readable status event was produced for this run, so there may be no document to compare.
    if (!want.statusWritten) continue;
    auto it = statuses.latest.find(id);
    if (it == statuses.latest.end()) {
      Fail("status " + id + " is missing from the store");
      return;
    }
    auto s = it->second->find("status");
    if (s == it->second->end() || s->second.str != want.status) {
      Fail("status " + id + " is \"" + (s == it->second->end() ? "" : s->second.str) +
           "\", its last event says \"" + want.status + "\"");
      return;
    }
  }
  // Recounts: a run that got chunks is recounted after its last chunk was
  // written, and, when its volume's first full run arrived only later, once
  // that summary arrived.
  std::set<std::string> owners;  // runs that own files in the file index
  for (const auto& [id, doc] : files.latest) {
    auto vol = doc->find("volid");
    auto run = doc->find("scannerrunid");
    if (vol != doc->end() && run != doc->end()) {
      // Has the same form as the keys of lastChunkWrite, for example "vol_100_7", so that the two
      // can be compared below.
      owners.insert(vol->second.str + "_" + run->second.raw);
    }
  }
  for (const auto& [run, chunkSeq] : store_.lastChunkWrite) {
    // Cuts at the last underscore, as the volume part contains one too: "vol_100_7" gives
    // "vol_100".
    const std::string volume = run.substr(0, run.rfind('_'));
    auto full = store_.firstFullSummary.find(volume);
    if (full == store_.firstFullSummary.end()) continue;  // nothing to count from
    const bool late = full->second > chunkSeq;
    // The recount must have seen both. With the last chunk at request 40 and the first full
    // summary at 55, a search that saw writes up to 50 is too early.
    const std::uint64_t need = std::max(chunkSeq, full->second);
    // A run whose every file a later run rewrote owns nothing left to count
    // when the full run arrives: its summary keeps what its scanner reported.
    if (late && !owners.contains(run)) continue;
    auto c = store_.counts.find(run);
    if (c == store_.counts.end() || c->second.recountSearch < need) {
      Fail("run " + run + " got chunks but was not recounted after " +
           (late ? "its volume's first full-run summary arrived" : "its last chunk was written"));
      return;
    }
    // Checked on request only: the summary event can arrive after the recount and write the
    // scanner's own counts over it.
    if (opt_.strictCounts && c->second.eventLast) {
      Fail("run " + run +
           " got chunks but its counts were last written by its summary event, "
           "not by a recount");
      return;
    }
  }
}

Report World::Run() {
  QuietLogs();
  StartEngine();
  OpenConsumer();
  // The store's own refresh, every second.
  std::function<void()> periodic;
  periodic = [this, &periodic] {
    store_.PeriodicRefresh();
    clock_.AfterAlways(std::chrono::seconds(1), periodic);
  };
  clock_.AfterAlways(std::chrono::seconds(1), periodic);

  for (step_ = 1; step_ <= opt_.steps && report_.ok; ++step_) {
    const int pick = Uniform(0, 99);
    if (pick < 20) {
      auto [p, e] = scanners_.Next();
      ++report_.events;
      maxEventBytes_ = std::max(maxEventBytes_, (e.payload.size() + 256) * 3);
      logs_[static_cast<std::size_t>(p)].push_back(std::move(e));
    } else if (pick < 45) {
      if (!Poll()) AdvanceTime();
    } else if (pick < 80) {
      if (!RunTask()) AdvanceTime();
    } else if (pick < 98) {
      AdvanceTime();
    } else {
      FaultStep();
    }
    ScheduleTick();
    CheckStep();
  }
  if (report_.ok) {
    const int faultSteps = step_;
    Settle();
    step_ = std::max(step_, faultSteps);
  }
  CheckEnd();
  report_.step = step_;
  report_.trail.assign(trail_.begin(), trail_.end());
  report_.requests = store_.requests;
  report_.simulatedSeconds = std::chrono::duration<double>(clock_.Now() - start_).count();
  report_.fileRefreshes = store_.fileRefreshes;
  report_.longestUnsearchableSeconds =
      std::chrono::duration<double>(store_.longestUnsearchable).count();
  // The engine goes before the world it calls into.
  if (engine_) {
    engine_->delivery->Stop();
    engine_->scheduler->Stop();
  }
  pool_.clear();
  bulk_.clear();
  engine_.reset();
  return report_;
}

}  // namespace

std::string Report::Repro(const Options& o) const {
  return "build/tests/sim/event_sim --seed " + std::to_string(o.seed) + " --steps " +
         std::to_string(o.steps) + (o.strictCounts ? " --strict-counts" : "");
}

std::string Report::Text(const Options& o) const {
  std::string out = "violation at step " + std::to_string(step) + ": " + violation + "\n";
  out += "reproduce: " + Repro(o) + "\n";
  for (const auto& line : trail) out += "  " + line + "\n";
  return out;
}

void QuietLogs() {
  // Opened once per process and kept open, because the logger goes on writing to it across many
  // runs.
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  logging::ResetForTest(devnull);
  (void)logging::SetLogLevel("panic");
}

Report Run(const Options& options) {
  // A new world for each call, so its queues, store and generator carry nothing over from an
  // earlier run.
  World w(options);
  return w.Run();
}

}  // namespace sim
