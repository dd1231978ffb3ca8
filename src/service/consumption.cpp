#include "service/consumption.h"

#include <utility>

#include "logging/logging.h"

namespace service {
namespace {

// What became of partitions handed over, one line each.
void LogHandOver(const std::vector<pipeline::Delivery::PartitionClose>& results, bool lost) {
  const logging::LogFields lf{logging::mod::AGGREGATOR, logging::op::READ};
  for (const auto& r : results) {
    const long long position = r.position ? *r.position : -1;
    logging::Fields fields{.partition = r.partition};
    if (r.position) fields.offset = *r.position;
    if (!r.position && r.unfinished == 0) {
      lf.With(fields).Infof("Partition %d handed over; none of its events had been taken",
                            r.partition);
    } else if (lost) {
      lf.With(fields).Errorf(
          "Partition %d lost with %d events not written; position marked last %d", r.partition,
          r.unfinished, position);
    } else {
      lf.With(fields).Infof(
          "Partition %d handed over: position %d marked, %d events not finished are consumed "
          "again by its next owner",
          r.partition, position, r.unfinished);
    }
  }
}

}  // namespace

Consumption::Consumption(Deps deps) : deps_(std::move(deps)) {}

errors::Err Consumption::Start(const std::shared_ptr<kafka::MessageSource>& consumer,
                               Generation& gen) const {
  if (!consumer || !deps_.delivery) return errors::Plain("no consumer");
  // Marks go to the consumer that delivered the events, held weakly: the
  // consumer owns its handler.
  gen = deps_.delivery->Open([self = std::weak_ptr<kafka::MessageSource>(consumer)](
                                 std::int32_t partition, std::int64_t next) {
    if (auto c = self.lock()) c->CommitOffset(partition, next - 1);
  });
  kafka::Intake intake;
  intake.handler = [d = deps_.delivery, g = gen](const kafka::Message& m) {
    return HandleEvent(*d, g, m);
  };
  // The intake never waits for room: a partition the delivery is full
  // for is paused at the client while the consumer keeps polling, so
  // the group's protocol and the hand-overs are served meanwhile.
  intake.full = [d = deps_.delivery, g = gen](std::int32_t partition) {
    return d->Full(g, partition);
  };
  if (deps_.group) {
    // The lag is measured for the partitions the group gives this
    // member; those of an earlier membership may be another's now.
    if (deps_.lag) deps_.lag->ReleaseAll();
    kafka::GroupEvents events;
    events.assigned = [lag = deps_.lag](const Partitions& ps) {
      if (lag) lag->Hold(ps);
    };
    // The events hold the generation, not this object: the consumer's
    // intake may outlive the gate's loop by a little.
    events.revoked = [self = *this, g = gen](const Partitions& ps) { self.HandOver(g, ps, false); };
    events.lost = [self = *this, g = gen](const Partitions& ps) { self.HandOver(g, ps, true); };
    intake.events = std::move(events);
  }
  return consumer->Handle(std::move(intake));
}

void Consumption::HandOver(const Generation& gen, const Partitions& partitions, bool lost) const {
  const std::chrono::milliseconds grace = lost ? std::chrono::milliseconds(0) : deps_.handOverGrace;
  if (!deps_.unwaited) {
    LogHandOver(deps_.delivery->ClosePartitions(gen, partitions, grace), lost);
    if (deps_.lag) deps_.lag->Release(partitions);
    return;
  }
  const Unwaited& u = *deps_.unwaited;
  if (u.begun) u.begun(partitions, grace);
  deps_.delivery->BeginHandOver(gen, partitions, grace,
                                [lag = deps_.lag, ended = u.ended, partitions,
                                 lost](std::vector<pipeline::Delivery::PartitionClose> results) {
                                  LogHandOver(results, lost);
                                  if (lag) lag->Release(partitions);
                                  if (ended) ended(partitions);
                                });
}

void Consumption::Close(const std::shared_ptr<kafka::MessageSource>& consumer, Generation& gen,
                        std::chrono::milliseconds grace, bool stopping) const {
  if (!gen || !deps_.delivery) {
    gen.reset();
    Closed(consumer, 0, stopping);
    return;
  }
  if (!deps_.unwaited || stopping) {
    const std::size_t unfinished = deps_.delivery->Close(gen, grace);
    gen.reset();
    Closed(consumer, unfinished, stopping);
    return;
  }
  // Unwaited: what the consumer holds is handed over with the grace, then
  // the generation and the consumer close. The delivery is held weakly: an
  // engine that goes meanwhile has closed the generation itself.
  const Unwaited& u = *deps_.unwaited;
  const Partitions partitions = consumer ? consumer->Assigned() : Partitions{};
  if (u.begun) u.begun(partitions, grace);
  auto g = std::move(gen);
  gen.reset();
  deps_.delivery->BeginHandOver(
      g, partitions, grace,
      [d = std::weak_ptr<pipeline::Delivery>(deps_.delivery), later = u.later, ended = u.ended,
       consumer, g, partitions](std::vector<pipeline::Delivery::PartitionClose> rs) {
        std::size_t unfinished = 0;
        for (const auto& r : rs) unfinished += r.unfinished;
        auto rest = [d, consumer, g, unfinished] {
          std::size_t left = unfinished;
          if (auto delivery = d.lock()) left += delivery->Close(g);
          Closed(consumer, left, false);
        };
        // Queued before the partitions' end is told, so that the close
        // comes first: a consumer being closed takes nothing back.
        if (later) {
          later(std::move(rest));
        } else {
          rest();
        }
        if (ended) ended(partitions);
      });
}

void Consumption::Closed(const std::shared_ptr<kafka::MessageSource>& consumer,
                         std::size_t unfinished, bool stopping) {
  if (unfinished > 0) {
    const logging::LogFields lf{logging::mod::AGGREGATOR, logging::op::STOP};
    if (stopping) {
      lf.Errorf("DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
                unfinished, "Aggregator Brokers");
    } else {
      lf.Errorf(
          "Consumption stopped with %d events not written; they are consumed again from "
          "the committed offset",
          unfinished);
    }
  }
  // Closing a consumer fails only in ways nobody can act on here; consumption
  // counts as off either way.
  if (consumer) consumer->Close();
}

void Consumption::Abandon(const std::shared_ptr<kafka::MessageSource>& consumer,
                          Generation& gen) const {
  if (gen && deps_.delivery) deps_.delivery->Close(gen);
  gen.reset();
  if (consumer) consumer->Close();
}

errors::Err HandleEvent(pipeline::Delivery& delivery,
                        const std::shared_ptr<pipeline::Delivery::Generation>& gen,
                        const kafka::Message& message) {
  if (auto err = delivery.Submit(gen, message.Key, message.Value, message.Partition, message.Offset,
                                 message.TimestampMs)) {
    return err;
  }
  logging::LogFields{logging::mod::AGGREST, logging::op::HANDLER}.Debugf(
      "Added %s request to aggregator pool for processing", message.Key);
  return nullptr;
}

}  // namespace service
