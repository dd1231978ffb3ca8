// Producing to a topic of the same brokers the consumer reads: the dead
// letters of events the store refused for good.
//
// Thread-safe: Produce, Flush and Close may be called from any thread. Each
// message's outcome comes back through its own completion, on the
// producer's poll thread, once the broker acknowledged it or it failed.
//
// The client is idempotent. librdkafka 2.0.2 can turn a lost connection or a
// time-out followed by an out-of-order sequence answer into a fatal error,
// after which its handle delivers nothing more (fixed upstream in 2.1.0 and
// later). The poll thread then builds a new handle on the same settings and
// produces every message the old one had not acknowledged again through it
// (a message may so reach the topic twice, none is lost); each rebuild is
// counted (dead_letter_producer_restarts_total) and logged once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "kafka/kafka.h"

namespace kafka {

// How the producer waits for the broker.
struct ProducerOptions {
  // How long a message may wait for the broker's acknowledgement, retries
  // included, before its delivery counts as failed (also: how long a topic
  // the broker does not know is waited for).
  std::chrono::milliseconds deliveryTimeout{300000};
};

class Producer {
 public:
  // Close(kDefaultCloseBudget) when not closed yet.
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A message's outcome: nullptr once the broker acknowledged it (all
  // in-sync replicas have it), else why it was not delivered.
  using Done = std::function<void(errors::Err)>;

  static constexpr std::chrono::milliseconds kDefaultCloseBudget{5000};

  // Queues one message. `done` is called exactly once and never from within
  // Produce: on the poll thread when the broker acknowledged the message,
  // when its delivery failed for good, or when it could not even be queued
  // (e.g. the local queue is full). Once Close has begun, `done` gets an
  // error at once, on the caller's thread.
  void Produce(std::string_view key, std::string_view value, const Headers& headers, Done done);

  // Waits up to `timeout` for the queued messages to be delivered; true
  // when none is left.
  bool Flush(std::chrono::milliseconds timeout);

  // Delivers what is queued within `budget`, then gives up the rest (each
  // of their completions gets an error), ends the poll thread and releases
  // the client. Later calls do nothing. Not to be called from a completion
  // (it waits for the thread that runs them).
  void Close(std::chrono::milliseconds budget);

  const std::string& Topic() const { return topic_; }

  // Raises a fatal error on the current client handle, as an out-of-order
  // sequence answer of the broker would (tests).
  errors::Err RaiseFatalErrorForTest();

  struct Kafka;

 private:
  friend std::pair<std::unique_ptr<Producer>, errors::Err> NewProducer(std::string,
                                                                       const ClientSetup&,
                                                                       const ProducerOptions&);
  explicit Producer(std::string topic);
  std::string topic_;
  std::unique_ptr<Kafka> kafka_;
};

// A producer of `topic` with the consumer's broker settings ("kafkauri",
// "kafkasecuremode" or KAFKA_URI, KAFKA_SECURE_MODE) and TLS material. It
// does not connect yet: an unreachable broker shows in the completions.
std::pair<std::unique_ptr<Producer>, errors::Err> NewProducer(std::string topic,
                                                              const ClientSetup& setup = {},
                                                              const ProducerOptions& options = {});

}  // namespace kafka
