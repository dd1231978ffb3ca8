// The aggregator's central record: the worker pool that runs every event
// task and the message-queue consumer most recently started.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "pool/pool.h"

namespace kafka {
class Consumer;
}  // namespace kafka

namespace aggcal {

// Workers of the aggregator pool when AGGREGATOR_THREADS gives no usable value.
inline constexpr std::int64_t kDefaultWorkers = 5;
// Bounds of a usable AGGREGATOR_THREADS value: a pool without workers would
// accept events and never run them; thousands of threads help nobody.
inline constexpr std::int64_t kMinWorkers = 1;
inline constexpr std::int64_t kMaxWorkers = 1024;

class CAL {
 public:
  explicit CAL(std::shared_ptr<pool::WorkerPool> brokers,
               std::shared_ptr<pool::WorkerPool> bulkSenders = nullptr)
      : AggregatorBrokers(std::move(brokers)), BulkSenders(std::move(bulkSenders)) {}

  // The aggregator worker pool; set at construction, never replaced.
  const std::shared_ptr<pool::WorkerPool> AggregatorBrokers;
  // The pool that sends the file chunks' bulk requests, its run limit the
  // requests in flight; nullptr: they run on AggregatorBrokers.
  const std::shared_ptr<pool::WorkerPool> BulkSenders;

  // The consumer most recently started by the consumption gate; absent until
  // the first start. Thread-safe: the gate writes it while the consumer's
  // intake thread reads it.
  void SetAggConsumer(std::shared_ptr<kafka::Consumer> consumer);
  std::shared_ptr<kafka::Consumer> GetAggConsumer() const;

  // Stops the pools (returns when they have shut down). Leaves the consumer
  // alone.
  void Stop();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<kafka::Consumer> aggConsumer_;  // guarded by mu_
};

// What the bulk senders are started with: their threads (0: none, file
// chunks run on the aggregator pool) and the requests in flight at first
// (0: as many as the aggregator pool has workers).
struct BulkSenderSize {
  std::int64_t threads = 0;
  std::int64_t inFlight = 0;
};

// Builds the record with a started pool of `workers` workers named
// "Aggregator Brokers", and the bulk senders ("Bulk Senders") when asked.
std::shared_ptr<CAL> NewCAL(std::int64_t workers, BulkSenderSize bulk = {});
// The same with the worker count of WorkerCountFromEnv.
std::shared_ptr<CAL> NewCAL();

// A whole decimal integer: optional sign, digits, nothing else, within the
// signed 64-bit range.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// The worker count AGGREGATOR_THREADS asks for, given its value (nullptr
// when unset): none for a missing, empty or malformed value; kDefaultWorkers,
// with a warning, for a value outside kMinWorkers..kMaxWorkers.
std::optional<std::int64_t> WorkerCountSetting(const char* raw);

// The process-wide worker count after reading AGGREGATOR_THREADS: a missing,
// empty or malformed value keeps the current count, any other value sets it
// (see WorkerCountSetting).
std::int64_t WorkerCountFromEnv();

}  // namespace aggcal
