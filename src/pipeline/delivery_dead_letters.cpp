// Events refused for good: one dead letter at a time per event, produced
// again with backoff until the broker acknowledges it, the event holding its
// offset meanwhile; the lines naming what was refused, written once the
// event finishes.
#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include "logging/logging.h"
#include "pipeline/delivery_internal.h"

namespace pipeline {

namespace {

const logging::LogFields kLog{logging::mod::AGGREST, logging::op::HANDLER};

// Document ids named in the line of an event's refused documents.
constexpr std::size_t kRefusedIdsShown = 5;

}  // namespace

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
  DeadLetterCounter(err == nullptr).Inc();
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
      if (d->WaitingFor(*ev, wake) == nullptr) return;
    }
    d->ProduceDeadLetter(gen, ev);
  });
}

}  // namespace pipeline
