// Partitions handed over to another member of the group and generations
// closed: what is not under way is dropped at once, what is gets the grace,
// and at the tenure's end nothing of it is marked any more.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>

#include "pipeline/delivery_internal.h"

namespace pipeline {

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
}  // namespace pipeline
