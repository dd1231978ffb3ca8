// Producing to a topic of the same brokers the consumer reads: the dead
// letters of events the store refused for good.
//
// Thread-safe: Produce may be called from any thread; delivery is
// asynchronous, confirmed on the producer's own poll thread and logged when
// it fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "mq/mq.h"

namespace mq {

class Producer {
 public:
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Queues one message; an error when it cannot even be queued.
  errors::Err Produce(std::string_view key, std::string_view value, const Headers& headers);

  // Waits up to `timeout` for queued messages to be delivered.
  void Flush(std::chrono::milliseconds timeout);

  const std::string& Topic() const { return topic_; }

  struct Kafka;

 private:
  friend std::pair<std::unique_ptr<Producer>, errors::Err> NewProducer(std::string,
                                                                       const ClientSetup&);
  explicit Producer(std::string topic);
  std::string topic_;
  std::unique_ptr<Kafka> kafka_;
};

// A producer of `topic` with the consumer's broker settings ("kafkauri",
// "kafkasecuremode" or KAFKA_URI, KAFKA_SECURE_MODE) and TLS material.
std::pair<std::unique_ptr<Producer>, errors::Err> NewProducer(std::string topic,
                                                              const ClientSetup& setup = {});

}  // namespace mq
