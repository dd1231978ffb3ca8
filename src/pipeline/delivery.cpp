#include "pipeline/delivery.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <set>

#include "logging/logging.h"
#include "metrics/metrics.h"
#include "pipeline/dispatch.h"
#include "pipeline/records.h"

namespace pipeline {

using namespace std::chrono_literals;

namespace {

const logging::LogFields kLog{logging::mod::AGGREST, logging::op::HANDLER};

// The delivery's figures, by event kind. Registered once; updating them is a
// relaxed atomic add.
struct KindMetrics {
  metrics::Histogram& latency;
  metrics::Counter& consumed;
  metrics::Counter& finished;
  metrics::Counter& failed;
  metrics::Counter& refused;
  metrics::Counter& retries;
  metrics::Counter& exceptions;
};

const KindMetrics& MetricsOf(std::string_view kind) {
  static const auto make = [](std::string_view k) {
    auto& m = metrics::Registry();
    const metrics::Labels l = {{"kind", std::string(k)}};
    return KindMetrics{
        m.Histogram("event_latency_seconds",
                    "Time from the message's timestamp on the broker to its event finished",
                    metrics::ExponentialBuckets(0.01, 2.5, 14), l),
        m.Counter("events_consumed_total", "Events taken from the topic", l),
        m.Counter("events_finished_total",
                  "Events finished: written, refused for good or of an ignored kind", l),
        m.Counter("events_failed_total", "Events that started failing for a passing reason", l),
        m.Counter("events_refused_total", "Events refused for good (undecodable, 4xx)", l),
        m.Counter("retries_total", "Attempts scheduled again after a passing failure", l),
        m.Counter("attempt_exceptions_total",
                  "Attempts that ended in an exception (retried like a passing failure)", l),
    };
  };
  static const KindMetrics volumeSummary = make(kVolumeSummary), fileInfo = make(kFileInfo),
                           status = make(kStatus), statusUpdate = make(kStatusUpdate),
                           other = make("other");
  if (kind == kVolumeSummary) return volumeSummary;
  if (kind == kFileInfo) return fileInfo;
  if (kind == kStatus) return status;
  if (kind == kStatusUpdate) return statusUpdate;
  return other;
}

metrics::Gauge& HeldEventsGauge() {
  static metrics::Gauge& g =
      metrics::Registry().Gauge("held_events", "Events held in memory: queued, running, retrying");
  return g;
}
metrics::Gauge& HeldBytesGauge() {
  static metrics::Gauge& g = metrics::Registry().Gauge(
      "held_bytes",
      "Bytes of the events held in memory with their retry state (capped by held_limit_bytes)");
  return g;
}
metrics::Gauge& HeldLimitGauge() {
  static metrics::Gauge& g = metrics::Registry().Gauge(
      "held_limit_bytes",
      "The cap on the bytes held in memory (AGGREGATOR_MAX_INFLIGHT_MB); at it the intake pauses");
  return g;
}
metrics::Counter& DeadLetters(bool produced) {
  static metrics::Counter& ok = metrics::Registry().Counter(
      "dead_letters_total", "Dead letters of events refused for good, by outcome",
      {{"outcome", "produced"}});
  static metrics::Counter& failed = metrics::Registry().Counter(
      "dead_letters_total", "Dead letters of events refused for good, by outcome",
      {{"outcome", "failed"}});
  return produced ? ok : failed;
}
metrics::Counter& DeliveredAgain() {
  static metrics::Counter& c = metrics::Registry().Counter(
      "events_delivered_again_total",
      "Messages the Kafka client delivered a second time within one assignment (it fetches some "
      "again after a leader change), skipped: the first delivery's outcome stands");
  return c;
}

// Every figure of the engine, registered when the program starts so that
// each kind and outcome reads 0 until it happens.
[[maybe_unused]] const bool kDeliverySeries = [] {
  for (std::string_view k : {kVolumeSummary, kFileInfo, kStatus, kStatusUpdate}) MetricsOf(k);
  MetricsOf("other");
  HeldEventsGauge();
  HeldBytesGauge();
  HeldLimitGauge();
  DeadLetters(true);
  DeadLetters(false);
  DeliveredAgain();
  return true;
}();

// Every engine of the process, for the age gauge, which shows the oldest
// unfinished event of any of them. The gauge takes this lock, then only the
// leaf locks of an engine (its list of generations, theirs, their
// trackers'); an engine leaves the list under it before it is destroyed, so
// a read under way finishes first.
struct Engines {
  locking::Mutex mu;
  std::vector<const Delivery*> all AGG_GUARDED_BY(mu);
  // Reads `all`; never destroyed, like the list.
  metrics::FuncSeries age;
};
Engines& AllEngines() {
  static Engines* engines = [] {
    auto* e = new Engines;
    e->age = metrics::Registry().GaugeFunc(
        "oldest_unfinished_event_age_seconds",
        "Age of the oldest event taken and not finished (its offset not committable), 0 when none",
        {}, [e] {
          locking::MutexLock lk(e->mu);
          std::chrono::milliseconds oldest{0};
          for (const Delivery* d : e->all) oldest = std::max(oldest, d->OldestUnfinishedAge());
          return std::chrono::duration<double>(oldest).count();
        });
    return e;
  }();
  return *engines;
}

void Unhold(std::size_t bytes) {
  HeldEventsGauge().Dec();
  HeldBytesGauge().Add(-static_cast<double>(bytes));
}

// One attempt, run by a worker of the pool.
class AttemptTask final : public pool::Task {
 public:
  AttemptTask(std::shared_ptr<Delivery> d, std::shared_ptr<Delivery::Generation> g,
              std::shared_ptr<Event> e)
      : delivery_(std::move(d)), gen_(std::move(g)), ev_(std::move(e)) {}
  void Execute() override { delivery_->Run(gen_, ev_); }
  std::string String() const override {
    return logging::Sprintf("{eventType: %s, partition: %d, offset: %d}", ev_->kind, ev_->partition,
                            ev_->offset);
  }
  // Not lost when the pool drops it: its offset is not committed, so it is
  // consumed again.
  bool Replayable() const override { return true; }

 private:
  std::shared_ptr<Delivery> delivery_;
  std::shared_ptr<Delivery::Generation> gen_;
  std::shared_ptr<Event> ev_;
};

std::string VolumeOf(const Event& ev) {
  return ev.claim.none || ev.claim.noVolume ? "" : ev.claim.volume;
}

// What a line about one event carries besides its message.
logging::Fields EventFields(const Event& ev, std::string_view volume, std::string_view reason) {
  return {.partition = ev.partition,
          .offset = ev.offset,
          .kind = ev.kind,
          .volume = volume,
          .reason = reason};
}

std::int64_t Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Document ids named in the line of an event's refused documents.
constexpr std::size_t kRefusedIdsShown = 5;

// The lines of an event refused for good (as a whole, or some of its
// documents), written once, when it finishes: one line for the event however
// many of its documents were refused (a closed index refuses every one).
void LogRefusals(const Event& ev, bool whole, const std::string& reason,
                 const std::vector<Refusal>& refusals) {
  const std::string volume = VolumeOf(ev);
  if (whole) {
    kLog.With({.partition = ev.partition,
               .offset = ev.offset,
               .kind = ev.kind,
               .volume = volume,
               .reason = reason})
        .Errorf("Event refused for good: partition %d offset %d kind %s volume %s: %s",
                ev.partition, ev.offset, ev.kind, volume, reason);
  }
  if (refusals.empty()) return;
  const Refusal& first = refusals.front();
  std::size_t otherReasons = 0;
  std::string ids;
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    if (refusals[i].reason != first.reason) ++otherReasons;
    if (i < kRefusedIdsShown) {
      if (i > 0) ids += ", ";
      ids += refusals[i].docID.empty() ? std::string("(no id)") : refusals[i].docID;
    }
  }
  if (refusals.size() > kRefusedIdsShown) ids += ", ...";
  const std::string others = otherReasons == 0
                                 ? std::string()
                                 : logging::Sprintf(" (%d with other reasons)", otherReasons);
  const std::string index =
      first.index.empty() ? std::string() : ", index " + std::string(first.index);
  kLog.With({.partition = ev.partition,
             .offset = ev.offset,
             .kind = ev.kind,
             .volume = volume,
             .index = first.index,
             .reason = first.reason})
      .Errorf(
          "Documents refused for good: %d of partition %d offset %d kind %s volume %s%s: %s%s; "
          "first: %s",
          refusals.size(), ev.partition, ev.offset, ev.kind, volume, index, first.reason, others,
          ids);
}

// Makes one attempt at an event. An exception is a passing failure of the
// attempt.
Attempt MakeAttempt(const std::function<Attempt(Event&)>& attempt, Event& ev,
                    const KindMetrics& figures) {
  try {
    return attempt ? attempt(ev) : Attempt::Done();
  } catch (const std::exception& e) {
    figures.exceptions.Inc();
    return Attempt::Retry(std::string("the attempt threw: ") + e.what());
  } catch (...) {
    figures.exceptions.Inc();
    return Attempt::Retry("the attempt threw");
  }
}

// Hands `finished` to the follow-up of a written event. A follow-up that
// throws makes the attempt a passing failure.
void AskFollowUp(Attempt& a, std::function<void()> finished, const KindMetrics& figures) {
  try {
    a.after(std::move(finished));
  } catch (const std::exception& e) {
    figures.exceptions.Inc();
    a = Attempt::Retry(std::string("the follow-up threw: ") + e.what());
  } catch (...) {
    figures.exceptions.Inc();
    a = Attempt::Retry("the follow-up threw");
  }
}

}  // namespace

struct Delivery::HandOver {
  std::weak_ptr<Generation> gen;
  std::vector<std::shared_ptr<Partition>> parts;  // null: never taken
  std::vector<PartitionClose> out;
  std::function<void(std::vector<PartitionClose>)> done;
  std::atomic<bool> ended{false};
};

struct Delivery::Partition {
  OffsetTracker tracker;
  std::atomic<bool> closing{false};  // handed over: takes nothing, starts no attempt

  // Lock order: the engine's mu_ before this one, never the other way; the
  // mark is called under it, so that no mark follows the end of the tenure.
  locking::Mutex mu;
  std::atomic<bool> closed{false};                      // written under mu; marks nothing more
  std::size_t unfinished AGG_GUARDED_BY(mu) = 0;        // taken, not finished
  std::size_t dropped AGG_GUARDED_BY(mu) = 0;           // of those, dropped
  std::weak_ptr<HandOver> handOver AGG_GUARDED_BY(mu);  // while being handed over
  bool deliveredAgain AGG_GUARDED_BY(mu) = false;       // a repeat logged this tenure

  // The hand-over to end now that every event taken has finished or been
  // dropped (mu held); null when there is none or something is under way.
  std::shared_ptr<HandOver> SettledLocked() const AGG_REQUIRES(mu) {
    return unfinished == dropped ? handOver.lock() : nullptr;
  }
};

class Delivery::Generation {
 public:
  explicit Generation(Mark m) : mark(std::move(m)) {}

  // The partition's current tenure, begun on first use.
  std::shared_ptr<Partition> Current(std::int32_t partition) {
    locking::MutexLock lk(mu);
    auto& p = partitions[partition];
    if (!p) p = std::make_shared<Partition>();
    return p;
  }
  // The partition's current tenure, if one is under way.
  std::shared_ptr<Partition> Find(std::int32_t partition) {
    locking::MutexLock lk(mu);
    auto it = partitions.find(partition);
    return it == partitions.end() ? nullptr : it->second;
  }
  // The partitions whose tenure is under way.
  std::vector<std::int32_t> Partitions() {
    locking::MutexLock lk(mu);
    std::vector<std::int32_t> out;
    for (const auto& [p, _] : partitions) out.push_back(p);
    return out;
  }
  // When the first unfinished event of its tenures was taken.
  std::optional<std::chrono::steady_clock::time_point> OldestUnfinished() {
    locking::MutexLock lk(mu);
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (const auto& [_, p] : partitions) {
      auto t = p->tracker.OldestUnfinished();
      if (t && (!oldest || *t < *oldest)) oldest = t;
    }
    return oldest;
  }
  // Ends the partition's tenure: the next Current begins a new one.
  std::shared_ptr<Partition> Detach(std::int32_t partition) {
    locking::MutexLock lk(mu);
    auto it = partitions.find(partition);
    if (it == partitions.end()) return nullptr;
    auto p = std::move(it->second);
    partitions.erase(it);
    return p;
  }
  void AddHandOver(std::shared_ptr<HandOver> h) {
    locking::MutexLock lk(mu);
    handOvers.push_back(std::move(h));
  }
  void RemoveHandOver(const std::shared_ptr<HandOver>& h) {
    locking::MutexLock lk(mu);
    std::erase(handOvers, h);
  }
  std::vector<std::shared_ptr<HandOver>> TakeHandOvers() {
    locking::MutexLock lk(mu);
    return std::move(handOvers);
  }

  // An event of `part` is finished: the committable position may move, and
  // is marked when it does. Returns the partition's hand-over when this
  // settled it.
  std::shared_ptr<HandOver> Finish(Partition& part, std::int32_t partition, std::int64_t offset) {
    locking::MutexLock lk(part.mu);
    if (part.closed || closed) return nullptr;
    if (auto next = part.tracker.Finish(offset)) {
      if (mark) mark(partition, *next);
    }
    --part.unfinished;
    unfinished.fetch_sub(1);
    return part.SettledLocked();
  }
  static std::shared_ptr<HandOver> Drop(Partition& part, std::size_t n = 1) {
    locking::MutexLock lk(part.mu);
    part.dropped += n;
    return part.SettledLocked();
  }

  const Mark mark;
  std::atomic<bool> draining{false};  // being closed: takes nothing new
  std::atomic<bool> closed{false};
  // Its partitions still under way at the close were told to handedOver.
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> unfinished{0};

 private:
  locking::Mutex mu;
  std::map<std::int32_t, std::shared_ptr<Partition>> partitions AGG_GUARDED_BY(mu);
  std::vector<std::shared_ptr<HandOver>> handOvers AGG_GUARDED_BY(mu);
};

struct Delivery::Held {
  enum class State {
    kWaiting,     // behind earlier events of its lanes
    kQueued,      // handed to the pool
    kExecuting,   // an attempt is under way: only it touches the event
    kRetryWait,   // waiting for its next attempt
    kDeadLetter,  // refused for good: waiting for its dead letter's acknowledgement
  };
  std::shared_ptr<Generation> gen;
  std::shared_ptr<Partition> part;
  std::shared_ptr<Event> ev;
  State state = State::kWaiting;
  std::uint64_t wake = 0;   // which scheduled retry may still start it
  std::size_t counted = 0;  // bytes counted against the cap: the event's and its state's
  std::stop_source cancel;  // stopped when its tenure ends while an attempt is under way
  std::chrono::steady_clock::time_point firstFailure{};
  std::string failure;       // the reason of the first failure, while failing
  bool longFailing = false;  // failing for longer than Deps::failingTooLong: logged

  // Refused for good, waiting for the dead letter.
  bool refusedWhole = false;
  std::string reason;
  std::vector<Refusal> refusals;
  bool producing = false;  // a dead letter is out, its answer not back
  int deadLetterFailures = 0;
  std::chrono::steady_clock::time_point firstDeadLetterFailure{};
  std::shared_ptr<Completion> completion;
};

// What finishes a written event: the engine's own word, and the follow-up's
// when there is one. The last of them marks it.
struct Delivery::Completion {
  std::weak_ptr<Delivery> engine;
  std::weak_ptr<Generation> gen;
  std::weak_ptr<Partition> part;
  std::int32_t partition = 0;
  std::int64_t offset = 0;
  std::int64_t timestampMs = -1;  // Event::timestampMs
  const KindMetrics* figures = nullptr;
  std::atomic<int> left{1};

  void Done() {
    if (left.fetch_sub(1) != 1) return;
    auto g = gen.lock();
    auto p = part.lock();
    if (!g || !p) return;
    auto settled = g->Finish(*p, partition, offset);
    figures->finished.Inc();
    if (timestampMs >= 0) {
      // Wall-clock times of two machines: a producer's clock ahead of ours
      // would give a negative latency, which is counted as 0.
      const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
      figures->latency.Observe(static_cast<double>(std::max<std::int64_t>(0, nowMs - timestampMs)) /
                               1000.0);
    }
    if (settled) {
      if (auto d = engine.lock()) d->EndHandOver(settled);
    }
  }
};

Delivery::Delivery(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.after) {
    timer_ = std::make_unique<RetryTimer>();
    deps_.after = [t = timer_.get()](std::chrono::milliseconds d, std::function<void()> fn) {
      t->After(d, std::move(fn));
    };
  }
  if (!deps_.now) deps_.now = [] { return std::chrono::steady_clock::now(); };
  // Every figure registered here, so that each is exposed from the engine's
  // start and the event path only updates them.
  for (std::string_view k : {kVolumeSummary, kFileInfo, kStatus, kStatusUpdate}) MetricsOf(k);
  HeldEventsGauge();
  HeldBytesGauge();
  HeldLimitGauge().Set(static_cast<double>(deps_.maxBytes));
  DeadLetters(true);
  DeadLetters(false);
  DeliveredAgain();
  Engines& engines = AllEngines();
  locking::MutexLock lk(engines.mu);
  engines.all.push_back(this);
}

Delivery::~Delivery() {
  {
    Engines& engines = AllEngines();
    locking::MutexLock lk(engines.mu);
    std::erase(engines.all, this);
  }
  Stop();
}

std::shared_ptr<Delivery::Generation> Delivery::Open(Mark mark) {
  auto gen = std::make_shared<Generation>(std::move(mark));
  locking::MutexLock lk(mu_);
  {
    locking::MutexLock glk(gensMu_);
    std::erase_if(generations_, [](const auto& w) { return w.expired(); });
    generations_.push_back(gen);
  }
  if (stopped_) gen->closed = true;
  return gen;
}

errors::Err Delivery::Submit(const std::shared_ptr<Generation>& gen, std::string kind,
                             std::string_view value, std::int32_t partition, std::int64_t offset,
                             std::int64_t timestampMs) {
  auto ev = std::make_shared<Event>();
  ev->timestampMs = timestampMs;
  ev->kind = std::move(kind);
  // Room behind the text lets the JSON reader work on it in place.
  ev->data.reserve(value.size() + kJSONPadding);
  ev->data.append(value);
  ev->partition = partition;
  ev->offset = offset;
  ev->bytes = ev->data.capacity() + ev->kind.size() + sizeof(Event);
  ev->claim = ClaimOf(ev->kind, ev->data);
  if (deps_.decodedBytes) ev->decodedBytes = deps_.decodedBytes(*ev);

  const std::shared_ptr<Partition> part = gen->Current(partition);
  const auto taken = deps_.now();
  bool runnable;
  {
    locking::MutexLock lk(mu_);
    // Never waits for room: the intake pauses the partition while Full says
    // so, and what still arrives is taken.
    if (gen->draining || gen->closed || part->closing || stopped_) {
      return errors::Plain("event intake closed");
    }
    {
      locking::MutexLock plk(part->mu);
      if (!part->tracker.Begin(offset, taken)) {
        DeliveredAgain().Inc();
        if (!part->deliveredAgain) {
          part->deliveredAgain = true;
          kLog.With({.partition = partition, .offset = offset, .kind = ev->kind})
              .Infof(
                  "Partition %d offset %d delivered again by the consumer client within this "
                  "assignment; skipped, its first delivery stands (further repeats are counted in "
                  "events_delivered_again_total)",
                  partition, offset);
        }
        return nullptr;
      }
      ++part->unfinished;
    }
    gen->unfinished.fetch_add(1);
    const Sequencer::Ticket ticket = nextTicket_++;
    ev->ticket = ticket;
    Held& h = held_[ticket];
    h.gen = gen;
    h.part = part;
    h.ev = ev;
    ev->cancel = h.cancel.get_token();
    h.counted = ev->bytes + ev->decodedBytes;
    heldBytes_ += h.counted;
    MetricsOf(ev->kind).consumed.Inc();
    HeldEventsGauge().Inc();
    HeldBytesGauge().Add(static_cast<double>(h.counted));
    runnable = sequencer_.Enqueue(ticket, ev->claim);
    if (runnable) h.state = Held::State::kQueued;
  }
  if (runnable) Dispatch(gen, ev);
  return nullptr;
}

bool Delivery::Full(const std::shared_ptr<Generation>& gen, std::int32_t partition) const {
  {
    locking::MutexLock lk(mu_);
    if (heldBytes_ >= deps_.maxBytes) return true;
  }
  // The span, not the count of unfinished events: one slow event keeps every
  // later offset in the tracker until it finishes.
  auto part = gen->Find(partition);
  return part && part->tracker.Span() >= deps_.maxUnfinished;
}

void Delivery::Dispatch(const std::shared_ptr<Generation>& gen, const std::shared_ptr<Event>& ev) {
  // No owner left: the engine is being destroyed (its Stop runs from the
  // destructor) and starts nothing more.
  auto self = weak_from_this().lock();
  const auto& submit = deps_.submitBulk && ev->kind == kFileInfo ? deps_.submitBulk : deps_.submit;
  if (self && submit && submit(std::make_shared<AttemptTask>(self, gen, ev))) return;
  // The pool refused (it is stopping): the event stays unfinished and is
  // consumed again.
  Release(ev, Outcome::kDropped);
}

void Delivery::StartReady(std::vector<Sequencer::Ticket> tickets) {
  for (Sequencer::Ticket t : tickets) {
    std::shared_ptr<Generation> gen;
    std::shared_ptr<Event> ev;
    {
      locking::MutexLock lk(mu_);
      auto it = held_.find(t);
      if (it == held_.end() || it->second.state != Held::State::kWaiting) continue;
      it->second.state = Held::State::kQueued;
      gen = it->second.gen;
      ev = it->second.ev;
    }
    Dispatch(gen, ev);
  }
}

void Delivery::RecountLocked(Held& h) {
  const std::size_t now = h.ev->bytes + h.ev->decodedBytes + h.ev->stateBytes;
  heldBytes_ = heldBytes_ - h.counted + now;
  HeldBytesGauge().Add(static_cast<double>(now) - static_cast<double>(h.counted));
  h.counted = now;
}

void Delivery::Release(const std::shared_ptr<Event>& ev, Outcome outcome) {
  std::vector<Sequencer::Ticket> ready;
  std::shared_ptr<Partition> part;
  {
    locking::MutexLock lk(mu_);
    auto it = held_.find(ev->ticket);
    if (it == held_.end()) return;  // already dropped by a close
    part = std::move(it->second.part);
    heldBytes_ -= it->second.counted;
    Unhold(it->second.counted);
    held_.erase(it);
    ready = sequencer_.Release(ev->ticket);
  }
  // The caller ran the event's last attempt or holds its dead letter's
  // answer: nobody else touches it any more.
  ev->state.reset();
  ev->stateBytes = 0;
  ev->decodedBytes = 0;
  ev->data = std::string();
  if (outcome == Outcome::kDropped) {
    if (auto settled = Generation::Drop(*part)) EndHandOver(settled);
  }
  StartReady(std::move(ready));
}

std::shared_ptr<Delivery::Partition> Delivery::BeginAttempt(const Event& ev) {
  locking::MutexLock lk(mu_);
  auto it = held_.find(ev.ticket);
  // Dropped while it waited, or already started by another wake: an event
  // has one attempt at a time, and only that attempt touches it.
  if (it == held_.end() || it->second.state != Held::State::kQueued) return nullptr;
  it->second.state = Held::State::kExecuting;
  return it->second.part;
}

// What an attempt came to, read while the event was still executing.
struct Delivery::AttemptEnd {
  bool firstFailure = false;  // failed, and the event had not been failing
  bool longFailing = false;   // failing for Deps::failingTooLong now, not logged yet
  bool drop = false;          // failed while its tenure is ending: dropped
  bool deadLetter = false;    // refused for good: waits for its dead letter
  std::chrono::steady_clock::duration failingFor{};
  std::string failure;                 // written: why it had been failing; "" when it never failed
  std::chrono::milliseconds delay{0};  // failed: the wait before the next attempt
  std::uint64_t wake = 0;              // failed: the wake that may start it again
  std::vector<Sequencer::Ticket> ready;  // dead letter: the events its lanes now admit
  std::vector<Refusal> refusals;         // no dead letter: the refusals to log
};

auto Delivery::EndAttempt(const std::shared_ptr<Generation>& gen,
                          const std::shared_ptr<Partition>& part, const std::shared_ptr<Event>& ev,
                          Attempt& a, const std::shared_ptr<Completion>& completion, int attempts)
    -> std::optional<AttemptEnd> {
  AttemptEnd end;
  locking::MutexLock lk(mu_);
  auto it = held_.find(ev->ticket);
  if (it == held_.end()) return std::nullopt;  // not reached: an executing event is never dropped
  Held& h = it->second;
  // Decoded by now: what the attempt keeps is in its state (a retry that
  // kept none decodes again and stays counted).
  if (ev->state || a.verdict != Attempt::Verdict::kRetry) ev->decodedBytes = 0;
  RecountLocked(h);
  const auto now = deps_.now();
  if (a.verdict == Attempt::Verdict::kRetry) {
    if (h.failure.empty()) {
      h.failure = a.reason.empty() ? "unknown failure" : a.reason;
      h.firstFailure = now;
      end.firstFailure = true;
    }
    end.failingFor = now - h.firstFailure;
    if (!h.longFailing && end.failingFor >= deps_.failingTooLong) {
      h.longFailing = true;
      end.longFailing = true;
    }
    if (gen->closed || part->closing) {
      end.drop = true;
    } else {
      end.delay = deps_.backoff.Delay(attempts);
      h.state = Held::State::kRetryWait;
      end.wake = ++h.wake;
    }
  } else {
    end.failure = h.failure;
    end.failingFor = now - h.firstFailure;
    const bool refused = a.verdict == Attempt::Verdict::kRefused || !a.refusals.empty();
    if (refused && deps_.deadLetter && !gen->closed && !part->closed) {
      // Written as far as it goes: the volume's later events may go on,
      // the handler's state is let go; the offset waits for the dead
      // letter's acknowledgement.
      end.deadLetter = true;
      h.state = Held::State::kDeadLetter;
      h.refusedWhole = a.verdict == Attempt::Verdict::kRefused;
      h.reason = a.reason;
      h.refusals = std::move(a.refusals);
      h.completion = completion;
      ev->state.reset();
      ev->stateBytes = 0;
      RecountLocked(h);
      end.ready = sequencer_.Release(ev->ticket);
    } else {
      end.refusals = std::move(a.refusals);
    }
  }
  return end;
}

void Delivery::RetryLater(const std::shared_ptr<Generation>& gen, const std::shared_ptr<Event>& ev,
                          std::chrono::milliseconds delay, std::uint64_t wake) {
  std::weak_ptr<Delivery> self = weak_from_this();
  deps_.after(delay, [self, gen, ev, wake] {
    auto d = self.lock();
    if (!d) return;
    {
      locking::MutexLock lk(d->mu_);
      auto it = d->held_.find(ev->ticket);
      // Gone, or started early by a recovery of the store.
      if (it == d->held_.end() || it->second.wake != wake ||
          it->second.state != Held::State::kRetryWait) {
        return;
      }
      it->second.state = Held::State::kQueued;
    }
    d->Dispatch(gen, ev);
  });
}

void Delivery::Run(const std::shared_ptr<Generation>& gen, const std::shared_ptr<Event>& ev) {
  const std::shared_ptr<Partition> part = BeginAttempt(*ev);
  if (!part) return;
  if (gen->closed || part->closing) return Release(ev, Outcome::kDropped);

  const KindMetrics& figures = MetricsOf(ev->kind);
  Attempt a = MakeAttempt(deps_.attempt, *ev, figures);
  const int attempts = ++ev->attempts;

  auto completion = std::make_shared<Completion>();
  completion->engine = weak_from_this();
  completion->gen = gen;
  completion->part = part;
  completion->partition = ev->partition;
  completion->offset = ev->offset;
  completion->timestampMs = ev->timestampMs;
  completion->figures = &figures;
  if (a.verdict != Attempt::Verdict::kRetry && a.after) {
    // Written: the follow-up finishes it too. Asked now, while the attempt
    // still owns the event, so that a follow-up that throws makes the
    // attempt a passing failure.
    completion->left = 2;
    AskFollowUp(
        a, [completion] { completion->Done(); }, figures);
  }

  // Everything the rest needs is read while the event is still executing;
  // leaving that state is the last touch of it.
  std::optional<AttemptEnd> end = EndAttempt(gen, part, ev, a, completion, attempts);
  if (!end) return;

  const std::string volume = VolumeOf(*ev);
  if (a.verdict == Attempt::Verdict::kRetry) {
    figures.retries.Inc();
    if (end->firstFailure) {
      figures.failed.Inc();
      kLog.With(EventFields(*ev, volume, a.reason))
          .Errorf(
              "Event failed, retrying until it is written: partition %d offset %d kind %s volume "
              "%s: %s",
              ev->partition, ev->offset, ev->kind, volume, a.reason);
    }
    if (end->longFailing) {
      kLog.With(EventFields(*ev, volume, a.reason))
          .Errorf(
              "Event still failing after %ds and %d attempts, holding its partition's commit: "
              "partition %d offset %d kind %s volume %s: %s",
              Seconds(end->failingFor), attempts, ev->partition, ev->offset, ev->kind, volume,
              a.reason);
    }
    if (end->drop) return Release(ev, Outcome::kDropped);
    return RetryLater(gen, ev, end->delay, end->wake);
  }

  if (a.verdict == Attempt::Verdict::kRefused) figures.refused.Inc();
  if (!end->failure.empty()) {
    // The failure was an error; its end is news, not another error.
    kLog.With(EventFields(*ev, volume, {}))
        .Infof(
            "Event recovered after %d attempts in %dms: partition %d offset %d kind %s volume %s",
            attempts,
            std::chrono::duration_cast<std::chrono::milliseconds>(end->failingFor).count(),
            ev->partition, ev->offset, ev->kind, volume);
    if (a.verdict == Attempt::Verdict::kDone) WakeRetries(ev->kind);
  }
  if (end->deadLetter) {
    StartReady(std::move(end->ready));
    return ProduceDeadLetter(gen, ev);
  }
  LogRefusals(*ev, a.verdict == Attempt::Verdict::kRefused, a.reason, end->refusals);
  // Written (or refused, with nowhere to send it): the volume's later events
  // may go on and the memory is free; the offset finishes once the
  // follow-up, if any, says so too.
  Release(ev, Outcome::kWritten);
  completion->Done();
}

void Delivery::ProduceDeadLetter(const std::shared_ptr<Generation>& gen,
                                 const std::shared_ptr<Event>& ev) {
  Refusal refusal;
  {
    locking::MutexLock lk(mu_);
    auto it = held_.find(ev->ticket);
    if (it == held_.end() || it->second.state != Held::State::kDeadLetter || it->second.producing) {
      return;
    }
    Held& h = it->second;
    h.producing = true;
    // One dead letter per event: the event as a whole, or its first refused
    // document (the message carries the whole event either way).
    refusal = h.refusedWhole || h.refusals.empty() ? Refusal{"", h.reason} : h.refusals.front();
  }
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Delivery> self = weak_from_this();
  auto done = [self, gen, ev, answered](errors::Err err) {
    if (answered->exchange(true)) return;  // a second answer changes nothing
    if (auto d = self.lock()) d->DeadLetterDone(gen, ev, std::move(err));
  };
  try {
    deps_.deadLetter(*ev, refusal, done);
  } catch (const std::exception& e) {
    done(errors::Plain(std::string("producing the dead letter threw: ") + e.what()));
  } catch (...) {
    done(errors::Plain("producing the dead letter threw"));
  }
}

void Delivery::DeadLetterDone(const std::shared_ptr<Generation>& gen,
                              const std::shared_ptr<Event>& ev, errors::Err err) {
  DeadLetters(err == nullptr).Inc();
  std::shared_ptr<Completion> completion;
  bool whole = false, first = false, longFailing = false, drop = false;
  std::string reason;
  std::vector<Refusal> refusals;
  std::chrono::steady_clock::duration failingFor{};
  std::chrono::milliseconds delay{0};
  std::uint64_t wake = 0;
  int failures = 0;
  {
    locking::MutexLock lk(mu_);
    auto it = held_.find(ev->ticket);
    // Dropped meanwhile (its tenure ended, the consumer closed): consumed
    // again, refused again, produced again.
    if (it == held_.end() || it->second.state != Held::State::kDeadLetter) return;
    Held& h = it->second;
    h.producing = false;
    if (err == nullptr) {
      completion = std::move(h.completion);
      whole = h.refusedWhole;
      reason = std::move(h.reason);
      refusals = std::move(h.refusals);
    } else {
      const auto now = deps_.now();
      failures = ++h.deadLetterFailures;
      if (failures == 1) {
        h.firstDeadLetterFailure = now;
        first = true;
      }
      failingFor = now - h.firstDeadLetterFailure;
      if (!h.longFailing && failingFor >= deps_.failingTooLong) {
        h.longFailing = true;
        longFailing = true;
      }
      if (gen->closed || h.part->closed) {
        drop = true;
      } else {
        delay = deps_.backoff.Delay(failures);
        wake = ++h.wake;
      }
    }
  }
  if (err == nullptr) {
    LogRefusals(*ev, whole, reason, refusals);
    Release(ev, Outcome::kWritten);
    completion->Done();
    return;
  }
  if (first) {
    kLog.With(EventFields(*ev, VolumeOf(*ev), {}))
        .Errorf(
            "Dead letter not acknowledged, producing it again until it is (the event holds its "
            "offset): partition %d offset %d kind %s: %v",
            ev->partition, ev->offset, ev->kind, err);
  }
  if (longFailing) {
    kLog.With(EventFields(*ev, VolumeOf(*ev), {}))
        .Errorf(
            "Dead letter still not acknowledged after %ds and %d tries, holding its partition's "
            "commit: partition %d offset %d kind %s: %v",
            Seconds(failingFor), failures, ev->partition, ev->offset, ev->kind, err);
  }
  if (drop) return Release(ev, Outcome::kDropped);
  std::weak_ptr<Delivery> self = weak_from_this();
  deps_.after(delay, [self, gen, ev, wake] {
    auto d = self.lock();
    if (!d) return;
    {
      locking::MutexLock lk(d->mu_);
      auto it = d->held_.find(ev->ticket);
      if (it == d->held_.end() || it->second.wake != wake) return;
    }
    d->ProduceDeadLetter(gen, ev);
  });
}

// Lets a held event go (mu_ held): its bytes, its lanes; the events its
// lanes now admit are added to `ready`.
auto Delivery::DropHeldLocked(HeldMap::iterator it, std::vector<Sequencer::Ticket>& ready)
    -> HeldMap::iterator {
  heldBytes_ -= it->second.counted;
  Unhold(it->second.counted);
  const Sequencer::Ticket t = it->first;
  it = held_.erase(it);
  auto more = sequencer_.Release(t);
  ready.insert(ready.end(), more.begin(), more.end());
  return it;
}

std::size_t Delivery::Close(const std::shared_ptr<Generation>& gen,
                            std::chrono::milliseconds grace) {
  // Every partition is handed over at once: what is under way gets the
  // grace, the rest is dropped; then nothing of the generation is marked.
  gen->draining = true;
  std::size_t handedOver = 0;
  if (grace.count() > 0 && !gen->closed) {
    // Partitions being handed over at the same time are left to that
    // hand-over, which ends once the generation is closed below.
    for (const auto& pc : ClosePartitions(gen, gen->Partitions(), grace)) {
      handedOver += pc.unfinished;
    }
  }
  gen->closed = true;
  for (const auto& h : gen->TakeHandOvers()) EndHandOver(h);
  // Whatever of it is still held and not under way goes; an attempt under
  // way is told to give up and ends at its next look at the generation.
  ForgetHeld([&gen](const Held& h) { return h.gen == gen; });
  // The partitions not handed over above (no grace) end with the generation.
  if (deps_.handedOver && !gen->ended.exchange(true)) {
    if (auto left = gen->Partitions(); !left.empty()) deps_.handedOver(left);
  }
  return handedOver + gen->unfinished.load();
}

void Delivery::ForgetHeld(const std::function<bool(const Held&)>& forgotten) {
  std::vector<Sequencer::Ticket> ready;
  std::vector<std::stop_source> cancel;
  {
    locking::MutexLock lk(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (!forgotten(it->second)) {
        ++it;
      } else if (it->second.state == Held::State::kExecuting) {
        cancel.push_back(it->second.cancel);
        ++it;
      } else {
        it = DropHeldLocked(it, ready);
      }
    }
  }
  // Outside the lock: stopping runs the callbacks a handler registered.
  for (auto& c : cancel) c.request_stop();
  std::sort(ready.begin(), ready.end());
  StartReady(std::move(ready));
}

void Delivery::WakeRetries(const std::string& kind) {
  // An event that failed has just been written: the outage is most likely
  // over, and the events of its kind (the same index) waiting out a long
  // backoff start now rather than up to 30 s later. At most once per
  // kRecoveryWakeGap, so that a store refusing only some requests is not
  // answered with every waiting event at once, again and again.
  std::vector<std::pair<std::shared_ptr<Generation>, std::shared_ptr<Event>>> woken;
  {
    locking::MutexLock lk(mu_);
    const auto now = deps_.now();
    if (lastWake_ && now - *lastWake_ < kRecoveryWakeGap) return;
    lastWake_ = now;
    for (auto& [ticket, h] : held_) {
      if (h.state != Held::State::kRetryWait || h.ev->kind != kind || h.gen->closed ||
          h.part->closing) {
        continue;
      }
      h.state = Held::State::kQueued;
      ++h.wake;
      woken.emplace_back(h.gen, h.ev);
    }
  }
  for (auto& [gen, ev] : woken) Dispatch(gen, ev);
}

std::shared_ptr<Delivery::HandOver> Delivery::StartHandOver(
    const std::shared_ptr<Generation>& gen, const std::vector<std::int32_t>& partitions,
    std::chrono::milliseconds grace, std::function<void(std::vector<PartitionClose>)> done) {
  auto ho = std::make_shared<HandOver>();
  ho->gen = gen;
  ho->done = std::move(done);
  ho->out.resize(partitions.size());
  ho->parts.resize(partitions.size());
  std::map<Partition*, std::size_t> dropped;  // the partitions closed now
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    ho->out[i].partition = partitions[i];
    auto part = gen->Detach(partitions[i]);  // null: nothing of it was ever taken
    ho->parts[i] = part;
    if (!part) continue;
    part->closing = true;
    {
      locking::MutexLock lk(part->mu);
      part->handOver = ho;
    }
    dropped[part.get()] = 0;
  }
  gen->AddHandOver(ho);

  // Drop what is not under way: waiting, queued and retrying events (a
  // queued one finds itself gone when the pool runs it). Attempts under way
  // and dead letters being produced get the grace.
  std::vector<Sequencer::Ticket> ready;
  {
    locking::MutexLock lk(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      auto d = dropped.find(it->second.part.get());
      const Held::State st = it->second.state;
      if (d != dropped.end() && st != Held::State::kExecuting && st != Held::State::kDeadLetter) {
        it = DropHeldLocked(it, ready);
        ++d->second;
      } else {
        ++it;
      }
    }
  }
  for (auto& [part, n] : dropped) Generation::Drop(*part, n);
  // Events of other partitions that waited for the dropped ones go on.
  std::sort(ready.begin(), ready.end());
  StartReady(std::move(ready));

  if (grace.count() <= 0 || gen->closed) {
    EndHandOver(ho);
    return ho;
  }
  // Nothing under way: over at once. Otherwise the grace runs on the
  // engine's clock; whatever settles first ends it.
  bool settled = true;
  for (const auto& part : ho->parts) {
    if (!part) continue;
    locking::MutexLock lk(part->mu);
    settled = settled && part->unfinished == part->dropped;
  }
  if (settled) {
    EndHandOver(ho);
    return ho;
  }
  std::weak_ptr<Delivery> self = weak_from_this();
  deps_.after(grace, [self, ho] {
    if (auto d = self.lock()) d->EndHandOver(ho);
  });
  return ho;
}

void Delivery::EndHandOver(const std::shared_ptr<HandOver>& ho) {
  if (ho->ended.exchange(true)) return;
  auto gen = ho->gen.lock();
  std::set<Partition*> ended;
  for (std::size_t i = 0; i < ho->parts.size(); ++i) {
    Partition* part = ho->parts[i].get();
    if (part == nullptr) continue;
    ended.insert(part);
    locking::MutexLock lk(part->mu);
    part->closed = true;
    ho->out[i].unfinished = part->unfinished;
    ho->out[i].position = part->tracker.Committable();
    if (gen) gen->unfinished.fetch_sub(part->unfinished);
  }
  // What is still under way is forgotten: attempts are told to give up (and
  // mark nothing when they end), dead letters not yet acknowledged go.
  ForgetHeld([&ended](const Held& h) { return ended.contains(h.part.get()); });
  if (deps_.handedOver) {
    // After the cancels: a follow-up asked from here on sees its event's
    // token stopped.
    std::vector<std::int32_t> left;
    for (std::size_t i = 0; i < ho->parts.size(); ++i) {
      if (ho->parts[i]) left.push_back(ho->out[i].partition);
    }
    if (!left.empty()) deps_.handedOver(left);
  }
  if (gen) gen->RemoveHandOver(ho);
  if (ho->done) ho->done(ho->out);
}

void Delivery::BeginHandOver(const std::shared_ptr<Generation>& gen,
                             const std::vector<std::int32_t>& partitions,
                             std::chrono::milliseconds grace,
                             std::function<void(std::vector<PartitionClose>)> done) {
  StartHandOver(gen, partitions, grace, std::move(done));
}

std::vector<Delivery::PartitionClose> Delivery::ClosePartitions(
    const std::shared_ptr<Generation>& gen, const std::vector<std::int32_t>& partitions,
    std::chrono::milliseconds grace) {
  struct Result {
    locking::Mutex mu;
    std::condition_variable cv;
    std::optional<std::vector<PartitionClose>> out AGG_GUARDED_BY(mu);
  };
  auto result = std::make_shared<Result>();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto ho = StartHandOver(gen, partitions, grace, [result](std::vector<PartitionClose> out) {
    locking::MutexLock lk(result->mu);
    result->out = std::move(out);
    result->cv.notify_all();
  });
  locking::UniqueLock lk(result->mu);
  // The engine's clock ends the grace; the real one bounds the wait too,
  // should that clock be slower.
  if (!result->cv.wait_until(lk.native(), deadline,
                             [&]() AGG_REQUIRES(result->mu) { return result->out.has_value(); })) {
    lk.unlock();
    EndHandOver(ho);
    lk.lock();
  }
  result->cv.wait(lk.native(), [&]() AGG_REQUIRES(result->mu) { return result->out.has_value(); });
  return std::move(*result->out);
}

void Delivery::Stop() {
  std::vector<std::shared_ptr<Generation>> gens;
  {
    locking::MutexLock lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    locking::MutexLock glk(gensMu_);
    for (auto& w : generations_) {
      if (auto g = w.lock()) gens.push_back(std::move(g));
    }
  }
  for (auto& g : gens) Close(g, std::chrono::milliseconds(0));
  if (timer_) timer_->Stop();
}

std::size_t Delivery::HeldBytes() const {
  locking::MutexLock lk(mu_);
  return heldBytes_;
}

std::size_t Delivery::HeldEvents() const {
  locking::MutexLock lk(mu_);
  return held_.size();
}

std::chrono::milliseconds Delivery::OldestUnfinishedAge() const {
  // Takes no lock of the engine's but gensMu_ (see there).
  std::vector<std::shared_ptr<Generation>> gens;
  {
    locking::MutexLock lk(gensMu_);
    for (const auto& w : generations_) {
      if (auto g = w.lock(); g && !g->closed) gens.push_back(std::move(g));
    }
  }
  std::optional<std::chrono::steady_clock::time_point> oldest;
  for (const auto& g : gens) {
    auto t = g->OldestUnfinished();
    if (t && (!oldest || *t < *oldest)) oldest = t;
  }
  if (!oldest) return std::chrono::milliseconds(0);
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deps_.now() - *oldest));
}

}  // namespace pipeline
