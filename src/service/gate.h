// The consumption gate and the event intake.
//
// The gate consumes only while the search store can take what the events turn
// into: at once, then every period (30 s), it asks the store client whether a
// host answers;
// the first time one does it makes sure the indices exist, then keeps one
// consumer of "InsightsEvents" running while the store stays up, closes it
// when the store goes down, and closes it on the stop signal. The consumer
// reads partition 0, or, in group mode, the partitions the consumer group
// "aggregator" gives this instance: a closed consumer leaves the group, and
// the other instances take its partitions over.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_store/config_store.h"
#include "errors/errors.h"
#include "kafka/kafka.h"
#include "kafka/lag.h"
#include "kafka/producer.h"
#include "locking/mutex.h"
#include "pipeline/delivery.h"
#include "search_store/opensearch.h"
#include "service/consumption.h"
#include "service/signals.h"

namespace service {

// The topic the aggregator consumes.
inline constexpr std::string_view kTopic = "InsightsEvents";
// The consumer group whose committed offset says where consumption resumes.
inline constexpr std::string_view kGroup = "aggregator";
// Pause between two health checks of the search store.
inline constexpr std::chrono::seconds kGatePeriod{30};

// Events held in memory at most (AGGREGATOR_MAX_INFLIGHT_MB, default 64 MiB).
inline constexpr std::size_t kDefaultMaxInflightMB = 64;
// Events taken from a partition and not finished at most, before the intake
// pauses the partition (AGGREGATOR_MAX_UNFINISHED).
inline constexpr std::size_t kDefaultMaxUnfinished = 50000;
inline constexpr std::size_t kMaxMaxUnfinished = 100000000;

struct Settings;

// The consumer the gate runs now, read by the readiness probe and the
// metrics; empty until the first start. Thread-safe: the gate writes it while
// the consumer's intake thread and the probes read it.
class ConsumerSlot {
 public:
  void Set(std::shared_ptr<kafka::Consumer> consumer);
  std::shared_ptr<kafka::Consumer> Get() const;

 private:
  mutable locking::Mutex mu_;
  std::shared_ptr<kafka::Consumer> consumer_ AGG_GUARDED_BY(mu_);
};

// The producer of the dead-letter topic (AGGREGATOR_DEAD_LETTER_TOPIC) on the
// consumer's brokers; nullptr without a topic, or when it cannot be built
// (logged: refused events are then only logged).
// Its broker settings come from `config`.
std::shared_ptr<kafka::Producer> NewDeadLetterProducer(
    const Settings& settings, const std::shared_ptr<config_store::ConfigStore>& config);

// With a producer, the original message of each refused event is produced
// to its topic (key and value as consumed) with headers naming the reason
// and the source topic (`sourceTopic`, the consumed one), partition and
// offset, and the document for a single document's refusal; `done` is the
// producer's completion. Without a producer nowhere (nullptr: the refusal is
// only logged).
// The value is cut to kDeadLetterValueBytes (headers value-cut "true" and
// value-bytes, the original length, then say so) and the reason to
// kDeadLetterReasonBytes, so that a dead letter always fits one message of
// the producer and never holds its partition for its size.
pipeline::DeadLetterSink DeadLetter(std::shared_ptr<kafka::Producer> producer,
                                    std::string sourceTopic);

// The producer's largest message is librdkafka's message.max.bytes
// (1,000,000 by default, and below the broker's default max.message.bytes of
// 1,048,588); what is left beside the value holds key, headers and the
// record's framing.
inline constexpr std::size_t kDeadLetterValueBytes = 960000;
inline constexpr std::size_t kDeadLetterReasonBytes = 4096;

// The headers of an event's dead letter and its value as produced.
struct DeadLetterMessage {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view value;
};
DeadLetterMessage DeadLetterOf(const pipeline::Event& ev, const pipeline::Refusal& r,
                               std::string_view sourceTopic);

// How long the dead letters still queued at the orderly stop may take to be
// acknowledged before they are given up (their events were not committed
// by then, so they are consumed and refused again at the next start).
inline constexpr std::chrono::seconds kDeadLetterFlush{10};

// How long events being written may still take to finish (and count in the
// consumer's last commit) when consumption stops.
inline constexpr std::chrono::seconds kCloseGrace{5};
// How long running events may still take once the service stops, before
// their requests to the store are abandoned.
inline constexpr std::chrono::seconds kStopGrace{10};

// How the topic is consumed (AGGREGATOR_CONSUMER_MODE): "partition0", the
// default, reads partition 0 by itself (a second instance would read it
// too); "group" joins the consumer group, whose members share the
// partitions and take over those of a member that stops or dies.
enum class ConsumerMode { kPartition0, kGroup };
// How long the group waits for a silent member before it hands the member's
// partitions to the others (AGGREGATOR_SESSION_TIMEOUT_MS).
inline constexpr std::chrono::milliseconds kDefaultSessionTimeout{30000};
// How long events of a partition taken away may still finish (their
// offsets committed) before the rest is left to the partition's next owner.
inline constexpr std::chrono::seconds kHandOverGrace{10};

// AGGREGATOR_CONSUMER_MODE, AGGREGATOR_SESSION_TIMEOUT_MS and
// AGGREGATOR_TOPIC (see Settings).
struct ConsumerSettings {
  ConsumerMode mode = ConsumerMode::kPartition0;
  std::chrono::milliseconds sessionTimeout = kDefaultSessionTimeout;
  std::string topic{kTopic};  // for tests and demos only
};

// What the gate works with; Default() gives the service's.
struct GateDeps {
  std::function<errors::Err()> storeHealth;    // ProbeHosts of the store client
  std::function<errors::Err()> createIndices;  // the three insight indices
  // Called after every health check a host answered (e.g. to size the bulk
  // senders to the store's write threads). Empty: nothing.
  std::function<void()> storeAnswered;
  // Consumer of the topic; its connection attempts pause through `pause`,
  // which a stop signal ends (the attempts are then given up).
  std::function<kafka::NewConsumerResult(const kafka::ClientSetup::Sleeper& pause)> newConsumer;
  std::chrono::nanoseconds period = kGatePeriod;
  // Group mode: the consumer is a group member; partitions it loses are
  // handed over (Delivery::ClosePartitions) with this grace.
  bool group = false;
  std::chrono::milliseconds handOverGrace = kHandOverGrace;
  // Where consumed messages go; the gate opens a generation of it for every
  // consumer it starts and closes it before the consumer.
  std::shared_ptr<pipeline::Delivery> delivery;
  // The consumer lag, measured on the broker whether a consumer runs or not;
  // told which partitions this instance holds. Empty: not measured.
  std::shared_ptr<kafka::LagMonitor> lag;

  // The service's: the given store client, the settings' topic with
  // ManageOffset ("aggregator"), Manual and Oldest, or in group mode with
  // JoinGroup ("aggregator") and Manual, the broker settings read from
  // `config` for every client, the settings' gate period, and the given
  // delivery. `store` and `config` outlive the gate.
  static GateDeps Default(std::shared_ptr<pipeline::Delivery> delivery, const Settings& settings,
                          search_store::OpenSearch& store,
                          std::shared_ptr<config_store::ConfigStore> config);
};

// Runs until a stop signal (no error) or until the indices cannot be created
// or consumption cannot be started (that error). A stop signal that arrives
// while a consumer is being started ends its attempts; the gate then returns
// no error. Closes the consumer it started before it returns.
// The consumer it runs is kept in `consumer`.
errors::Err RunGate(ConsumerSlot& consumer, SignalChannel& signals, const GateDeps& deps);

}  // namespace service
