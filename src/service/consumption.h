// The consumption joint: where a consumer's messages become the delivery's
// events and the delivery's finished offsets become the consumer's commits.
//
// For every consumer started it opens a generation of the delivery (marks go
// to that consumer only, never to a successor), hands each message to it,
// pauses a partition while the delivery is full for it, hands partitions the
// group takes away over with the grace (lost ones without: another member
// may consume them already), and at the end closes the generation before
// the consumer. It talks to Kafka only through kafka::MessageSource.
//
// Threads: Start and Close are called by the consumer's owner (the gate);
// what Start hands the consumer runs on its intake thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "errors/errors.h"
#include "kafka/kafka.h"
#include "kafka/lag.h"
#include "pipeline/delivery.h"

namespace service {

class Consumption {
 public:
  using Generation = std::shared_ptr<pipeline::Delivery::Generation>;
  using Partitions = std::vector<std::int32_t>;

  // One thread on simulated time (tests/sim) cannot wait for a grace: nothing
  // else would run meanwhile. There a hand-over is begun
  // (Delivery::BeginHandOver) and ends on the delivery's clock, and the
  // consumer's side hears of it through these.
  struct Unwaited {
    // The partitions are being handed over with this grace (before the
    // delivery hears of it).
    std::function<void(const Partitions&, std::chrono::milliseconds grace)> begun;
    // Their tenure ended: nothing of them is marked any more.
    std::function<void(const Partitions&)> ended;
    // Runs what follows a close's hand-over from the caller's own loop
    // rather than from inside the delivery.
    std::function<void(std::function<void()>)> later;
  };

  struct Deps {
    // Where consumed messages go.
    std::shared_ptr<pipeline::Delivery> delivery;
    // The consumer is a group member: its group events are followed.
    bool group = false;
    // How long events of a revoked partition may still finish.
    std::chrono::milliseconds handOverGrace{10000};
    // Told which partitions this instance holds. Empty: not measured.
    std::shared_ptr<kafka::LagMonitor> lag;
    // Empty: every hand-over is waited for on the thread that asks for it
    // (the consumer's intake thread, or the owner's at Close), as the
    // consumer's group protocol wants.
    std::optional<Unwaited> unwaited;
  };

  explicit Consumption(Deps deps);

  // Opens a generation for `consumer` (kept in `gen`, the caller's, so that
  // whoever closes consumption finds it) and starts its intake. An error when
  // there is no consumer or delivery, or when the intake cannot start; `gen`
  // is then set all the same when it was opened (see Abandon).
  errors::Err Start(const std::shared_ptr<kafka::MessageSource>& consumer, Generation& gen) const;

  // Ends consumption: the events of `gen` under way get `grace` to finish,
  // the rest is dropped (consumed again from the committed offset), then the
  // consumer commits what is finished and closes. `stopping`: the service
  // stops (the log says so). Unwaited, a stop closes at once and any other
  // close ends after the grace, on the delivery's clock.
  void Close(const std::shared_ptr<kafka::MessageSource>& consumer, Generation& gen,
             std::chrono::milliseconds grace, bool stopping) const;

  // A start that failed: the generation closed at once, the consumer closed
  // (a partly built one holds broker connections).
  void Abandon(const std::shared_ptr<kafka::MessageSource>& consumer, Generation& gen) const;

 private:
  // Hands `partitions` of `gen` over with `grace` and logs what became of
  // them; `lost` ones get no grace.
  void HandOver(const Generation& gen, const Partitions& partitions, bool lost) const;
  // Logs what was left unfinished, then closes the consumer.
  static void Closed(const std::shared_ptr<kafka::MessageSource>& consumer, std::size_t unfinished,
                     bool stopping);

  Deps deps_;
};

// The consumer's message handler: hands the message to the delivery, within
// the generation of the consumer that delivered it, so that its offset is
// marked on that consumer only (never on a successor). Never waits: the
// consumer pauses a partition while the delivery is full for it (see
// Intake::full) and keeps serving the group. An error when the generation is
// closed.
errors::Err HandleEvent(pipeline::Delivery& delivery,
                        const std::shared_ptr<pipeline::Delivery::Generation>& gen,
                        const kafka::Message& message);

}  // namespace service
