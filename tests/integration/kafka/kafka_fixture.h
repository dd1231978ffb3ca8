// Helpers of the consumer's tests against the local stack's Kafka broker:
// topics, producing, the group's committed offset, deleting records, and a
// handler that collects what it receives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kafka/kafka.h"
#include "kafka_test_util.h"

namespace kafka_it {

// The stack must answer; outside the CTest fixture a missing stack skips.
#define MQIT_REQUIRE_STACK()                                                  \
  do {                                                                        \
    if (!::kafka_it::StackReady()) {                                          \
      if (::kafka_it::StackRequired()) FAIL() << "the local stack is not up"; \
      GTEST_SKIP() << "the local stack is not up (scripts/stack up)";         \
    }                                                                         \
  } while (0)

bool StackReady();
bool StackRequired();
std::string Stack(const std::string& name);

// Points the consumer's settings at the broker (environment; no
// configuration store) and moves into the folder with the service's
// certificate files.
class UseBroker {
 public:
  explicit UseBroker(bool secure);

 private:
  kafka_test::ScopedEnv env_;
  kafka_test::ScopedCwd cwd_;
};

// Short pauses for tests: the counts stay, the waiting goes.
kafka::ClientSetup FastSetup();

// A new topic with one partition (created on the plain listener).
std::string NewTopic(const std::string& prefix = "mq");
std::string NewGroup();

// Produces `n` messages keyed "<prefix>-key-i" with value "<prefix>-i";
// returns the offset of the last.
std::int64_t Produce(const std::string& topic, int n, const std::string& prefix);

// The group's committed offset of partition 0 (-1001 when none).
std::int64_t Committed(const std::string& group, const std::string& topic);
// Commits `offset` for the group, as an earlier consumer would have.
void CommitFor(const std::string& group, const std::string& topic, std::int64_t offset);
// Deletes the records before `offset`: the low watermark moves there.
void DeleteRecordsBefore(const std::string& topic, std::int64_t offset);

// A handler that records the messages it receives. `fail` makes it return
// an error for that offset.
class Collector {
 public:
  kafka::MessageHandler Handler(std::int64_t failAt = -100);
  // Waits until `n` messages arrived (bounded, so a broken consumer fails
  // the test instead of hanging it).
  bool WaitFor(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30));
  std::vector<kafka::Message> Messages();
  int MaxInFlight() const { return maxInFlight_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<kafka::Message> got_;  // guarded by mu_
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

}  // namespace kafka_it
