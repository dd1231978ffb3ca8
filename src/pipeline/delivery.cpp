#include "pipeline/delivery.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "logging/logging.h"
#include "metrics/metrics.h"
#include "pipeline/delivery_internal.h"
#include "pipeline/event_kinds.h"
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

Delivery::Held* Delivery::WaitingFor(const Event& ev, std::uint64_t wake) {
  auto it = held_.find(ev.ticket);
  return it == held_.end() || it->second.wake != wake ? nullptr : &it->second;
}

void Delivery::RetryLater(const std::shared_ptr<Generation>& gen, const std::shared_ptr<Event>& ev,
                          std::chrono::milliseconds delay, std::uint64_t wake) {
  std::weak_ptr<Delivery> self = weak_from_this();
  deps_.after(delay, [self, gen, ev, wake] {
    auto d = self.lock();
    if (!d) return;
    {
      locking::MutexLock lk(d->mu_);
      Held* h = d->WaitingFor(*ev, wake);
      // Gone, or started early by a recovery of the store.
      if (h == nullptr || h->state != Held::State::kRetryWait) return;
      h->state = Held::State::kQueued;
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
  completion->finished = &figures.finished;
  completion->latency = &figures.latency;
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

// The dead letters of events refused for good are produced in
// delivery_dead_letters.cpp, which counts them on the engine's figure.
metrics::Counter& DeadLetterCounter(bool produced) { return DeadLetters(produced); }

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
