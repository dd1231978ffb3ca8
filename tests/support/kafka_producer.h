// Test support: a synchronous Kafka producer (librdkafka) for feeding events
// into the real broker of the local stack.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

class Producer {
 public:
  // brokers: host:port list (plain listener). Empty error text on success.
  explicit Producer(const std::string& brokers);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Produces to partition 0 and waits for delivery; returns the offset, or -1
  // with `error` set.
  long long Send(const std::string& topic, std::string_view key, std::string_view value,
                 std::string* error = nullptr);
  // The same to the given partition.
  long long SendTo(const std::string& topic, int partition, std::string_view key,
                   std::string_view value, std::string* error = nullptr);

  // Creates a topic with one partition (no error when it exists).
  bool CreateTopic(const std::string& topic, std::string* error = nullptr);
  // The same with the given number of partitions.
  bool CreateTopic(const std::string& topic, int partitions, std::string* error);

  // Gives a topic `partitions` partitions in all (no error when it has as
  // many already); the new ones get the replication of the existing ones.
  bool GrowTopic(const std::string& topic, int partitions, std::string* error);

  // The group's committed offset of partition 0 (-1001 when none).
  long long CommittedOffset(const std::string& group, const std::string& topic);
  // The same of the given partition.
  long long CommittedOffset(const std::string& group, const std::string& topic, int partition);

  // The end of partition 0 (its high watermark: the offset the next message
  // gets), or -1 when the broker does not answer.
  long long EndOffset(const std::string& topic);
  // The same of the given partition.
  long long EndOffset(const std::string& topic, int partition);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
