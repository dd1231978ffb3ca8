#include "aggrest/delivery.h"

#include <simdjson.h>

#include <algorithm>
#include <atomic>

#include "aggrest/dispatch.h"
#include "aggrest/records.h"
#include "clog/clog.h"
#include "metrics/metrics.h"

namespace aggrest {

using namespace std::chrono_literals;

// ---- OffsetTracker ---------------------------------------------------------------

void OffsetTracker::Begin(std::int64_t offset, Clock::time_point taken) {
  std::lock_guard lk(mu_);
  inflight_.push_back({offset, false, taken});
}

std::optional<std::int64_t> OffsetTracker::Finish(std::int64_t offset) {
  std::lock_guard lk(mu_);
  auto it = std::lower_bound(inflight_.begin(), inflight_.end(), offset,
                             [](const Entry& e, std::int64_t o) { return e.offset < o; });
  if (it == inflight_.end() || it->offset != offset || it->finished) return std::nullopt;
  it->finished = true;
  if (it != inflight_.begin()) return std::nullopt;  // an earlier one is still open
  std::int64_t last = offset;
  while (!inflight_.empty() && inflight_.front().finished) {
    last = inflight_.front().offset;
    inflight_.pop_front();
  }
  // The committable position is the first unfinished offset; when none is
  // tracked it is one past the last finished.
  next_ = inflight_.empty() ? last + 1 : inflight_.front().offset;
  return next_;
}

std::optional<std::int64_t> OffsetTracker::Committable() const {
  std::lock_guard lk(mu_);
  return next_;
}

std::size_t OffsetTracker::Unfinished() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(inflight_.begin(), inflight_.end(), [](const Entry& e) { return !e.finished; }));
}

std::size_t OffsetTracker::Span() const {
  std::lock_guard lk(mu_);
  return inflight_.size();
}

auto OffsetTracker::OldestUnfinished() const -> std::optional<Clock::time_point> {
  std::lock_guard lk(mu_);
  // The front is always unfinished: finished ones leave it at once.
  if (inflight_.empty()) return std::nullopt;
  return inflight_.front().taken;
}

// ---- Sequencer ---------------------------------------------------------------------

namespace {

}  // namespace

bool Sequencer::Enqueue(Ticket ticket, const Claim& claim) {
  Waiting& w = tickets_[ticket];
  if (!claim.none) {
    // Volume lanes start with "v", scanner run lanes with "s": the names of
    // one kind never meet the other's.
    if (!claim.noVolume) w.lanes.push_back("v" + claim.volume);
    if (claim.statusLane) w.lanes.push_back("s" + claim.run);
  }
  for (const std::string& name : w.lanes) {
    std::deque<Entry>& lane = lanes_[name];
    // Admitted when nothing is ahead, or everything ahead is running and
    // shares this event's group (admitted entries always form a prefix).
    bool admitted = lane.empty() || (claim.shared != 0 && lane.back().admitted &&
                                     lane.back().shared == claim.shared);
    lane.push_back({ticket, claim.shared, admitted});
    if (!admitted) ++w.blocked;
  }
  return w.blocked == 0;
}

void Sequencer::Admit(std::deque<Entry>& lane, std::vector<Ticket>& ready) {
  if (lane.empty()) return;
  const std::uint64_t group = lane.front().shared;
  for (std::size_t i = 0; i < lane.size(); ++i) {
    Entry& e = lane[i];
    if (i > 0 && (group == 0 || e.shared != group)) break;
    if (e.admitted) continue;
    e.admitted = true;
    Waiting& w = tickets_[e.ticket];
    if (--w.blocked == 0) ready.push_back(e.ticket);
  }
}

std::vector<Sequencer::Ticket> Sequencer::Release(Ticket ticket) {
  std::vector<Ticket> ready;
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return ready;
  const std::vector<std::string> names = std::move(it->second.lanes);
  tickets_.erase(it);
  for (const std::string& name : names) {
    auto lit = lanes_.find(name);
    if (lit == lanes_.end()) continue;
    std::deque<Entry>& lane = lit->second;
    auto e =
        std::find_if(lane.begin(), lane.end(), [&](const Entry& x) { return x.ticket == ticket; });
    if (e != lane.end()) lane.erase(e);
    if (lane.empty()) {
      lanes_.erase(lit);
    } else {
      Admit(lane, ready);
    }
  }
  std::sort(ready.begin(), ready.end());
  return ready;
}

// ---- Backoff, RetryTimer -------------------------------------------------------

std::chrono::milliseconds Backoff::Delay(int failedAttempts) const {
  double ms = static_cast<double>(base.count());
  for (int i = 1; i < failedAttempts && ms < static_cast<double>(cap.count()); ++i) ms *= 2;
  ms = std::min(ms, static_cast<double>(cap.count()));
  double r;
  if (random) {
    r = random();
  } else {
    thread_local std::minstd_rand gen{std::random_device{}()};
    r = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms / 2 + ms / 2 * r));
}

RetryTimer::RetryTimer() : thread_([this](std::stop_token st) { Run(st); }) {}

RetryTimer::~RetryTimer() { Stop(); }

void RetryTimer::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    due_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  cv_.notify_all();
}

void RetryTimer::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    due_.clear();
  }
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t RetryTimer::Pending() const {
  std::lock_guard lk(mu_);
  return due_.size();
}

void RetryTimer::Run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lk, stop, [&] { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin()->first;
    if (std::chrono::steady_clock::now() < first) {
      cv_.wait_until(lk, stop, first, [&] { return !due_.empty() && due_.begin()->first < first; });
      continue;
    }
    auto fn = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lk.unlock();
    fn();
    lk.lock();
  }
}

// ---- Delivery ------------------------------------------------------------------

struct Delivery::Partition {
  OffsetTracker tracker;
  std::atomic<bool> closing{false};  // handed over: no new attempts

  // Lock order: the engine's mu_ before this one, never the other way; the
  // mark is called under it, so that no mark follows the hand-over.
  std::mutex mu;
  std::condition_variable settled;  // unfinished or dropped changed
  bool closed = false;              // guarded by mu; marks nothing more
  std::size_t unfinished = 0;       // guarded by mu; taken, not finished
  std::size_t dropped = 0;          // guarded by mu; of those, dropped
};

class Delivery::Generation {
 public:
  explicit Generation(Mark m) : mark(std::move(m)) {}

  // The partition's current tenure, begun on first use.
  std::shared_ptr<Partition> Current(std::int32_t partition) {
    std::lock_guard lk(mu);
    auto& p = partitions[partition];
    if (!p) p = std::make_shared<Partition>();
    return p;
  }
  // The partitions whose tenure is under way.
  std::vector<std::int32_t> Partitions() {
    std::lock_guard lk(mu);
    std::vector<std::int32_t> out;
    for (const auto& [p, _] : partitions) out.push_back(p);
    return out;
  }
  // Ends the partition's tenure: the next Current begins a new one.
  std::shared_ptr<Partition> Detach(std::int32_t partition) {
    std::lock_guard lk(mu);
    auto it = partitions.find(partition);
    if (it == partitions.end()) return nullptr;
    auto p = std::move(it->second);
    partitions.erase(it);
    return p;
  }

  // An event of `part` is finished: the committable position may move, and
  // is marked when it does.
  void Finish(Partition& part, std::int32_t partition, std::int64_t offset) {
    std::lock_guard lk(part.mu);
    if (part.closed || closed) return;
    if (auto next = part.tracker.Finish(offset)) {
      if (mark) mark(partition, *next);
    }
    --part.unfinished;
    unfinished.fetch_sub(1);
    part.settled.notify_all();
  }
  static void Drop(Partition& part) {
    std::lock_guard lk(part.mu);
    ++part.dropped;
    part.settled.notify_all();
  }

  const Mark mark;
  std::atomic<bool> draining{false};  // being closed: takes nothing new
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> unfinished{0};

 private:
  std::mutex mu;
  std::map<std::int32_t, std::shared_ptr<Partition>> partitions;  // guarded by mu
};

struct Delivery::Held {
  enum class State {
    kWaiting,    // behind earlier events of its lanes
    kQueued,     // handed to the pool
    kExecuting,  // an attempt is under way
    kRetryWait,  // waiting for its next attempt
  };
  std::shared_ptr<Generation> gen;
  std::shared_ptr<Partition> part;
  std::shared_ptr<Event> ev;
  State state = State::kWaiting;
  std::uint64_t wake = 0;  // which scheduled retry may still start it
  std::chrono::steady_clock::time_point firstFailure{};
  std::string failure;  // the reason of the first failure, while failing
};

namespace {

const clog::LogFields kLog{clog::mod::AGGREST, clog::op::HANDLER};

// The delivery's figures, by event kind. Registered once; updating them is a
// relaxed atomic add.
struct KindMetrics {
  metrics::Counter& consumed;
  metrics::Counter& finished;
  metrics::Counter& failed;
  metrics::Counter& refused;
  metrics::Counter& retries;
};

const KindMetrics& MetricsOf(std::string_view kind) {
  static const auto make = [](std::string_view k) {
    auto& m = metrics::Registry();
    const metrics::Labels l = {{"kind", std::string(k)}};
    return KindMetrics{
        m.Counter("events_consumed_total", "Events taken from the topic", l),
        m.Counter("events_finished_total",
                  "Events finished: written, refused for good or of an ignored kind", l),
        m.Counter("events_failed_total", "Events that started failing for a passing reason", l),
        m.Counter("events_refused_total", "Events refused for good (undecodable, 4xx)", l),
        m.Counter("retries_total", "Attempts scheduled again after a passing failure", l),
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
      metrics::Registry().Gauge("events_held", "Events held in memory: queued, running, retrying");
  return g;
}
metrics::Gauge& HeldBytesGauge() {
  static metrics::Gauge& g = metrics::Registry().Gauge(
      "bytes_held", "Bytes of the events held in memory (capped by AGGREGATOR_MAX_INFLIGHT_MB)");
  return g;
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
    return clog::Sprintf("{eventType: %s, partition: %d, offset: %d}", ev_->kind, ev_->partition,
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

std::string VolumeOf(const Event& ev) { return ev.claim.none ? "" : ev.claim.volume; }

}  // namespace

Delivery::Delivery(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.after) {
    timer_ = std::make_unique<RetryTimer>();
    deps_.after = [t = timer_.get()](std::chrono::milliseconds d, std::function<void()> fn) {
      t->After(d, std::move(fn));
    };
  }
  if (!deps_.now) deps_.now = [] { return std::chrono::steady_clock::now(); };
}

Delivery::~Delivery() { Stop(); }

std::shared_ptr<Delivery::Generation> Delivery::Open(Mark mark) {
  auto gen = std::make_shared<Generation>(std::move(mark));
  std::lock_guard lk(mu_);
  std::erase_if(generations_, [](const auto& w) { return w.expired(); });
  generations_.push_back(gen);
  if (stopped_) gen->closed = true;
  return gen;
}

errors::Err Delivery::Submit(const std::shared_ptr<Generation>& gen, std::string kind,
                             std::string_view value, std::int32_t partition, std::int64_t offset) {
  auto ev = std::make_shared<Event>();
  ev->kind = std::move(kind);
  // Room behind the text lets the JSON reader work on it in place.
  ev->data.reserve(value.size() + kJSONPadding);
  ev->data.append(value);
  ev->partition = partition;
  ev->offset = offset;
  ev->bytes = ev->data.capacity() + ev->kind.size() + sizeof(Event);
  ev->claim = ClaimOf(ev->kind, ev->data);

  const std::shared_ptr<Partition> part = gen->Current(partition);
  bool runnable;
  {
    std::unique_lock lk(mu_);
    // Waits for room; a single event larger than the cap passes alone.
    while (!gen->draining && !gen->closed && !part->closing && !stopped_ && heldBytes_ > 0 &&
           heldBytes_ + ev->bytes > deps_.maxBytes) {
      room_.wait_for(lk, std::chrono::milliseconds(200));
    }
    if (gen->draining || gen->closed || part->closing || stopped_) {
      return errors::Plain("event intake closed");
    }
    {
      std::lock_guard plk(part->mu);
      part->tracker.Begin(offset);
      ++part->unfinished;
    }
    gen->unfinished.fetch_add(1);
    ev->attempts = 0;
    const Sequencer::Ticket ticket = nextTicket_++;
    ev->state = nullptr;
    Held& h = held_[ticket];
    h.gen = gen;
    h.part = part;
    h.ev = ev;
    heldBytes_ += ev->bytes;
    MetricsOf(ev->kind).consumed.Inc();
    HeldEventsGauge().Inc();
    HeldBytesGauge().Add(static_cast<double>(ev->bytes));
    runnable = sequencer_.Enqueue(ticket, ev->claim);
    if (runnable) held_[ticket].state = Held::State::kQueued;
    ev->ticket = ticket;
  }
  if (runnable) Dispatch(gen, ev);
  return nullptr;
}

void Delivery::Dispatch(const std::shared_ptr<Generation>& gen, const std::shared_ptr<Event>& ev) {
  if (deps_.submit && deps_.submit(std::make_shared<AttemptTask>(shared_from_this(), gen, ev)))
    return;
  // The pool refused (it is stopping): the event stays unfinished and is
  // consumed again.
  Release(gen, ev, Outcome::kDropped);
}

void Delivery::StartReady(std::vector<Sequencer::Ticket> tickets) {
  for (Sequencer::Ticket t : tickets) {
    std::shared_ptr<Generation> gen;
    std::shared_ptr<Event> ev;
    {
      std::lock_guard lk(mu_);
      auto it = held_.find(t);
      if (it == held_.end()) continue;
      it->second.state = Held::State::kQueued;
      gen = it->second.gen;
      ev = it->second.ev;
    }
    Dispatch(gen, ev);
  }
}

void Delivery::Release(const std::shared_ptr<Generation>& gen, const std::shared_ptr<Event>& ev,
                       Outcome outcome) {
  std::vector<Sequencer::Ticket> ready;
  std::shared_ptr<Partition> part;
  {
    std::lock_guard lk(mu_);
    auto it = held_.find(ev->ticket);
    if (it == held_.end()) return;  // already dropped by Close
    part = std::move(it->second.part);
    heldBytes_ -= it->second.ev->bytes;
    Unhold(it->second.ev->bytes);
    held_.erase(it);
    ready = sequencer_.Release(ev->ticket);
  }
  room_.notify_all();
  ev->state.reset();
  ev->data = std::string();
  switch (outcome) {
    case Outcome::kFinished:
      gen->Finish(*part, ev->partition, ev->offset);
      MetricsOf(ev->kind).finished.Inc();
      break;
    case Outcome::kWritten: break;
    case Outcome::kDropped: Generation::Drop(*part); break;
  }
  StartReady(std::move(ready));
}

void Delivery::Run(const std::shared_ptr<Generation>& gen, const std::shared_ptr<Event>& ev) {
  std::shared_ptr<Partition> part;
  {
    std::lock_guard lk(mu_);
    auto it = held_.find(ev->ticket);
    if (it == held_.end()) return;  // dropped while it waited
    it->second.state = Held::State::kExecuting;
    part = it->second.part;
  }
  if (gen->closed || part->closing) return Release(gen, ev, Outcome::kDropped);

  Attempt a = deps_.attempt ? deps_.attempt(*ev) : Attempt::Done();
  ++ev->attempts;

  std::chrono::steady_clock::time_point firstFailure;
  std::string failure;
  std::uint64_t wake = 0;
  {
    std::lock_guard lk(mu_);
    auto it = held_.find(ev->ticket);
    if (it == held_.end()) return;
    Held& h = it->second;
    if (a.verdict == Attempt::Verdict::kRetry && h.failure.empty()) {
      h.failure = a.reason.empty() ? "unknown failure" : a.reason;
      h.firstFailure = deps_.now();
      firstFailure = h.firstFailure;
    } else {
      failure = h.failure;
      firstFailure = h.firstFailure;
    }
    if (a.verdict == Attempt::Verdict::kRetry) {
      h.state = Held::State::kRetryWait;
      wake = ++h.wake;
    }
  }

  const std::string volume = VolumeOf(*ev);
  switch (a.verdict) {
    case Attempt::Verdict::kRetry: {
      MetricsOf(ev->kind).retries.Inc();
      if (ev->attempts == 1 || failure.empty()) {
        MetricsOf(ev->kind).failed.Inc();
        kLog.Errorf(
            "Event failed, retrying until it is written: partition %d offset %d kind %s volume %s: "
            "%s",
            ev->partition, ev->offset, ev->kind, volume, a.reason);
      }
      if (gen->closed || part->closing) return Release(gen, ev, Outcome::kDropped);
      auto delay = deps_.backoff.Delay(ev->attempts);
      deps_.after(delay, [this, gen, ev, wake] {
        {
          std::lock_guard lk(mu_);
          auto it = held_.find(ev->ticket);
          // Gone, or started early by a recovery of the store.
          if (it == held_.end() || it->second.wake != wake ||
              it->second.state != Held::State::kRetryWait) {
            return;
          }
          it->second.state = Held::State::kQueued;
        }
        Dispatch(gen, ev);
      });
      return;
    }
    case Attempt::Verdict::kRefused: {
      MetricsOf(ev->kind).refused.Inc();
      kLog.Errorf("Event refused for good: partition %d offset %d kind %s volume %s: %s",
                  ev->partition, ev->offset, ev->kind, volume, a.reason);
      if (deps_.deadLetter) deps_.deadLetter(*ev, Refusal{"", a.reason}, [](errors::Err) {});
      break;
    }
    case Attempt::Verdict::kDone: {
      for (const Refusal& r : a.refusals) {
        kLog.Errorf("Document refused for good: partition %d offset %d kind %s document %s: %s",
                    ev->partition, ev->offset, ev->kind, r.docID, r.reason);
      }
      if (!a.refusals.empty() && deps_.deadLetter)
        deps_.deadLetter(*ev, a.refusals.front(), [](errors::Err) {});
      break;
    }
  }
  if (!failure.empty()) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(deps_.now() - firstFailure);
    kLog.Errorf(
        "Event recovered after %d attempts in %dms: partition %d offset %d kind %s volume %s",
        ev->attempts, took.count(), ev->partition, ev->offset, ev->kind, volume);
    if (a.verdict == Attempt::Verdict::kDone) WakeRetries(ev->kind);
  }
  if (!a.after) return Release(gen, ev, Outcome::kFinished);

  // Written: the volume's later events may go on and the memory is free;
  // the offset finishes when the follow-up says so.
  Release(gen, ev, Outcome::kWritten);
  std::weak_ptr<Generation> weakGen = gen;
  std::weak_ptr<Partition> weakPart = part;
  const std::int32_t partition = ev->partition;
  const std::int64_t offset = ev->offset;
  metrics::Counter* finishedCount = &MetricsOf(ev->kind).finished;
  a.after([weakGen, weakPart, partition, offset, finishedCount] {
    auto g = weakGen.lock();
    auto p = weakPart.lock();
    if (g && p) {
      g->Finish(*p, partition, offset);
      finishedCount->Inc();
    }
  });
}

// Lets a held event go (mu_ held): its bytes, its lanes; the events its
// lanes now admit are added to `ready`.
auto Delivery::DropHeldLocked(HeldMap::iterator it, std::vector<Sequencer::Ticket>& ready)
    -> HeldMap::iterator {
  heldBytes_ -= it->second.ev->bytes;
  Unhold(it->second.ev->bytes);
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
  std::vector<Sequencer::Ticket> ready;
  {
    std::lock_guard lk(mu_);
    // Whatever of it is still held and not under way goes (an attempt under
    // way ends at its next look at the generation).
    for (auto it = held_.begin(); it != held_.end();) {
      const Held::State st = it->second.state;
      if (it->second.gen == gen && st != Held::State::kExecuting) {
        it = DropHeldLocked(it, ready);
      } else {
        ++it;
      }
    }
  }
  room_.notify_all();
  std::sort(ready.begin(), ready.end());
  StartReady(std::move(ready));
  return handedOver + gen->unfinished.load();
}

void Delivery::WakeRetries(const std::string& kind) {
  // An event that failed has just been written: the outage is most likely
  // over, and the events of its kind (the same index) waiting out a long
  // backoff start now rather than up to 30 s later. At most once per
  // kRecoveryWakeGap, so that a store refusing only some requests is not
  // answered with every waiting event at once, again and again.
  std::vector<std::pair<std::shared_ptr<Generation>, std::shared_ptr<Event>>> woken;
  {
    std::lock_guard lk(mu_);
    const auto now = deps_.now();
    if (lastWake_ && now - *lastWake_ < kRecoveryWakeGap) return;
    lastWake_ = now;
    for (auto& [ticket, h] : held_) {
      if (h.state != Held::State::kRetryWait || h.ev->kind != kind || h.gen->closed ||
          (h.part && h.part->closing)) {
        continue;
      }
      h.state = Held::State::kQueued;
      ++h.wake;
      woken.emplace_back(h.gen, h.ev);
    }
  }
  for (auto& [gen, ev] : woken) Dispatch(gen, ev);
}

std::vector<Delivery::PartitionClose> Delivery::ClosePartitions(
    const std::shared_ptr<Generation>& gen, const std::vector<std::int32_t>& partitions,
    std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<PartitionClose> out(partitions.size());
  std::vector<std::shared_ptr<Partition>> parts(partitions.size());
  std::map<Partition*, std::size_t> dropped;  // the partitions closed now
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    out[i].partition = partitions[i];
    parts[i] = gen->Detach(partitions[i]);  // null: nothing of it was ever taken
    if (!parts[i]) continue;
    parts[i]->closing = true;
    dropped[parts[i].get()] = 0;
  }

  // Drop what is not under way: waiting, queued and retrying events (a
  // queued one finds itself gone when the pool runs it).
  std::vector<Sequencer::Ticket> ready;
  {
    std::lock_guard lk(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      Partition* part = it->second.part.get();
      if (dropped.contains(part) && it->second.state != Held::State::kExecuting) {
        it = DropHeldLocked(it, ready);
        ++dropped[part];
      } else {
        ++it;
      }
    }
  }
  room_.notify_all();
  for (auto& [part, n] : dropped) {
    std::lock_guard lk(part->mu);
    part->dropped += n;
  }
  // Events of other partitions that waited for the dropped ones go on.
  std::sort(ready.begin(), ready.end());
  StartReady(std::move(ready));

  // The attempts under way and the follow-ups of written events get the
  // grace; whatever has not finished by then is forgotten.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Partition* part = parts[i].get();
    if (part == nullptr) continue;
    std::unique_lock lk(part->mu);
    // Looks at the generation now and then: once it is closed (the consumer
    // stops) nothing can finish any more, and the wait ends.
    while (part->unfinished != part->dropped && !gen->closed &&
           std::chrono::steady_clock::now() < deadline) {
      part->settled.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + 100ms));
    }
    part->closed = true;
    out[i].unfinished = part->unfinished;
    out[i].position = part->tracker.Committable();
    gen->unfinished.fetch_sub(part->unfinished);
  }
  return out;
}

void Delivery::Stop() {
  std::vector<std::shared_ptr<Generation>> gens;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& w : generations_) {
      if (auto g = w.lock()) gens.push_back(std::move(g));
    }
  }
  for (auto& g : gens) Close(g, std::chrono::milliseconds(0));
  if (timer_) timer_->Stop();
  room_.notify_all();
}

bool Delivery::Full(const std::shared_ptr<Generation>& gen, std::int32_t partition) const {
  (void)gen;
  (void)partition;
  std::lock_guard lk(mu_);
  return heldBytes_ >= deps_.maxBytes;
}

void Delivery::BeginHandOver(const std::shared_ptr<Generation>& gen,
                             const std::vector<std::int32_t>& partitions,
                             std::chrono::milliseconds grace,
                             std::function<void(std::vector<PartitionClose>)> done) {
  auto out = ClosePartitions(gen, partitions, grace);
  if (done) done(std::move(out));
}

std::chrono::milliseconds Delivery::OldestUnfinishedAge() const { return {}; }

std::size_t Delivery::HeldBytes() const {
  std::lock_guard lk(mu_);
  return heldBytes_;
}

std::size_t Delivery::HeldEvents() const {
  std::lock_guard lk(mu_);
  return held_.size();
}

// ---- claims --------------------------------------------------------------------

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// How well a key names a field: exact beats any letter case.
int Match(std::string_view key, std::string_view name) {
  if (key == name) return 2;
  return EqualFold(key, name) ? 1 : 0;
}

}  // namespace

Claim ClaimOf(std::string_view kind, const std::string& payload) {
  const bool statusLane = kind == kStatus || kind == kStatusUpdate;
  const bool hasVolume = kind == kVolumeSummary || kind == kFileInfo || kind == kStatus;
  Claim claim;
  if (!statusLane && !hasVolume) return claim;  // unknown kinds write nothing
  claim.none = false;
  claim.statusLane = statusLane;
  // An update names no volume: it is ordered on its run's lane alone.
  claim.noVolume = !hasVolume;

  thread_local simdjson::ondemand::parser parser;
  simdjson::padded_string copy;
  const char* text = payload.data();
  std::size_t capacity = payload.capacity();
  if (capacity < payload.size() + simdjson::SIMDJSON_PADDING) {
    copy = simdjson::padded_string(payload.data(), payload.size());
    text = copy.data();
    capacity = payload.size() + simdjson::SIMDJSON_PADDING;
  }
  simdjson::ondemand::document doc;
  if (parser.iterate(text, payload.size(), capacity).get(doc)) {
    return claim;  // volume "": the handler reports the payload
  }

  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return claim;
  int volumeMatch = 0, agentMatch = 0, statusRunMatch = 0;
  std::string agent;
  std::uint64_t statusRun = 0;
  bool mixedRuns = false, sawRun = false;
  std::uint64_t run = 0;
  for (auto result : obj) {
    simdjson::ondemand::field field;
    std::string_view key;
    if (std::move(result).get(field) || field.unescaped_key().get(key)) {
      Claim unread;
      unread.none = false;
      unread.statusLane = statusLane;
      unread.noVolume = !hasVolume;
      return unread;
    }
    if (statusLane) {
      if (int m = Match(key, "agentName"); m > 0 && m >= agentMatch) {
        std::string_view v;
        if (field.value().get_string().get(v)) v = {};
        agent.assign(v);
        agentMatch = m;
        continue;
      }
      if (int m = Match(key, "scannerrunid"); m > 0 && m >= statusRunMatch) {
        std::uint64_t v = 0;
        if (field.value().get_uint64().get(v)) v = 0;
        statusRun = v;
        statusRunMatch = m;
        continue;
      }
    }
    if (hasVolume && Match(key, "volumeID") > 0) {
      const int m = Match(key, "volumeID");
      if (m < volumeMatch) continue;
      std::string_view v;
      if (field.value().get_string().get(v)) {
        claim.volume.clear();  // not a string: the handler refuses it
      } else {
        claim.volume.assign(v);
      }
      volumeMatch = m;
      continue;
    }
    if (kind != kFileInfo || Match(key, "files") == 0) continue;
    simdjson::ondemand::array files;
    if (field.value().get_array().get(files)) continue;
    sawRun = false;
    mixedRuns = false;
    for (auto f : files) {
      simdjson::ondemand::object file;
      if (f.get_object().get(file)) {
        mixedRuns = true;
        break;
      }
      std::uint64_t fileRun = 0;
      int runMatch = 0;
      for (auto fresult : file) {
        simdjson::ondemand::field ff;
        std::string_view fk;
        if (std::move(fresult).get(ff) || ff.unescaped_key().get(fk)) {
          mixedRuns = true;
          break;
        }
        if (int m = Match(fk, "scannerrunid"); m > 0 && m >= runMatch) {
          std::uint64_t v = 0;
          if (ff.value().get_uint64().get(v)) v = 0;
          fileRun = v;
          runMatch = m;
        }
      }
      if (mixedRuns) break;
      if (sawRun && fileRun != run) {
        mixedRuns = true;
        break;
      }
      sawRun = true;
      run = fileRun;
    }
  }
  // Chunks of one scanner run never list the same file twice, so they may be
  // written side by side; anything else of the volume waits its turn.
  if (kind == kFileInfo && sawRun && !mixedRuns) claim.shared = run + 1;
  // Statuses of one agent's scanner run are applied in offset order; those
  // of other runs (other volumes, other agents) never wait for them.
  if (statusLane) claim.run = agent + '\x1f' + std::to_string(statusRun);
  return claim;
}

}  // namespace aggrest
