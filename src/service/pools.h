// The pools that run the event tasks: the workers ("Aggregator Brokers",
// AGGREGATOR_THREADS) run every event, status, summary and recount; the bulk
// senders ("Bulk Senders") send the file chunks' bulk requests, their run
// limit the requests in flight (AGGREGATOR_BULK_IN_FLIGHT).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "pool/pool.h"

namespace service {

// Workers of the aggregator pool when AGGREGATOR_THREADS gives no usable value.
inline constexpr std::int64_t kDefaultWorkers = 5;
// Bounds of a usable AGGREGATOR_THREADS value: a pool without workers would
// accept events and never run them; thousands of threads help nobody.
inline constexpr std::int64_t kMinWorkers = 1;
inline constexpr std::int64_t kMaxWorkers = 1024;

// What the bulk senders are started with: their threads (0: none, file
// chunks run on the workers) and the requests in flight at first (0: as
// many as the workers).
struct BulkSenderSize {
  std::int64_t threads = 0;
  std::int64_t inFlight = 0;
};

struct Pools {
  // Set at the start, never replaced.
  std::shared_ptr<pool::WorkerPool> workers;
  // nullptr: file chunks run on the workers.
  std::shared_ptr<pool::WorkerPool> bulkSenders;

  // Starts `workers` workers named "Aggregator Brokers", and the bulk
  // senders ("Bulk Senders") when asked.
  static Pools Start(std::int64_t workers, BulkSenderSize bulk = {});

  // Stops both together (returns when they have shut down): neither starts
  // what it still holds while the other waits for its running tasks.
  void Stop() const;
};

// The worker count AGGREGATOR_THREADS asks for, given its value (nullptr
// when unset): none for a missing, empty or malformed value; kDefaultWorkers,
// with a warning, for a value outside kMinWorkers..kMaxWorkers.
std::optional<std::int64_t> WorkerCountSetting(const char* raw);

}  // namespace service
