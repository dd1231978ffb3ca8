// The consumption gate and the event intake.
//
// The gate consumes only while the search store can take what the events turn
// into: every period (30 s) it asks the store client whether a host answers;
// the first time one does it makes sure the indices exist, then keeps one
// consumer of partition 0 of "InsightsEvents" running while the store stays
// up, closes it when the store goes down, and closes it on the stop signal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "aggcal/aggcal.h"
#include "aggregator/signals.h"
#include "errors/errors.h"
#include "mq/mq.h"

namespace aggregator {

// The topic the aggregator consumes.
inline constexpr std::string_view kTopic = "InsightsEvents";
// The consumer group whose committed offset says where consumption resumes.
inline constexpr std::string_view kGroup = "aggregator";
// Pause between two health checks of the search store.
inline constexpr std::chrono::seconds kGatePeriod{30};

// What the gate works with; Default() gives the service's.
struct GateDeps {
  std::function<errors::Err()> storeHealth;    // SetOSURIHost of the store client
  std::function<errors::Err()> createIndices;  // the three insight indices
  // Consumer of the topic; its connection attempts pause through `pause`,
  // which a stop signal ends (the attempts are then given up).
  std::function<mq::NewConsumerResult(const mq::ClientSetup::Sleeper& pause)> newConsumer;
  std::chrono::nanoseconds period = kGatePeriod;

  // The service's: the shared store client, the topic with ManageOffset
  // ("aggregator"), Manual and Oldest. AGGREGATOR_GATE_PERIOD (a duration in
  // seconds, e.g. 0.5) shortens the period for tests and demos.
  static GateDeps Default();
};

// Runs until a stop signal (no error) or until the indices cannot be created
// or consumption cannot be started (that error). A stop signal that arrives
// while a consumer is being started ends its attempts; the gate then returns
// no error. Closes the consumer it started before it returns.
errors::Err startOrStopKafka(aggcal::CAL& cal, SignalChannel& signals, const GateDeps& deps);

// The consumer's message handler: turns a message into a task of the
// aggregator pool. Always returns no error; the offset is marked by the
// worker once the event is handled, on `consumer` — the consumer that
// delivered the message (by default the CAL's current one). The gate passes
// the delivering consumer, so that a message an ending consumer still hands
// over is never marked on its successor.
errors::Err HandleEvent(aggcal::CAL& cal, const mq::Message& message);
errors::Err HandleEvent(aggcal::CAL& cal, const mq::Message& message,
                        std::shared_ptr<mq::Consumer> consumer);

}  // namespace aggregator
