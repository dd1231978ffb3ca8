// The event path of the service as one object: the search-store client, the
// worker pool, the index locks and the clock it is given, and the handlers,
// the volume statistics refresh and the delivery built on them.
//
// Nothing of it is process-wide: a test builds one against a scripted store
// and a pool of its own, and two in one process do not share state (the
// store client and the pool aside, when they are given the same ones).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "pipeline/delivery.h"
#include "pipeline/handlers.h"
#include "pipeline/refresh_scheduler.h"
#include "pool/pool.h"
#include "search_store/opensearch.h"

namespace pipeline {

class Aggregation {
 public:
  struct Options {
    RefreshSettings refresh;
    RefreshBackoff refreshBackoff;
    // Bytes of the events held in memory at most; the intake pauses its
    // partitions at the cap (Delivery::Full).
    std::size_t maxBytes = 64u << 20;
    // Events of one partition taken and not yet committable at most; the
    // intake pauses the partition there.
    std::size_t maxUnfinished = 50000;
    // What one event may hold: its bytes, a chunk's records; over them it
    // is refused for good. The records of a chunk count against maxBytes
    // from the intake on (DecodedEstimate).
    ChunkBounds bounds;
    // An event failing for longer than this is logged once more.
    std::chrono::milliseconds failingTooLong = std::chrono::minutes(5);
    // Where refused events go, when anywhere (dead letters): an event refused
    // for good finishes once its dead letter is acknowledged.
    DeadLetterSink deadLetter;
    // The clock of the handlers and the delivery; empty: the steady clock.
    SteadyNow now;
    // Where the attempts at file chunks run (their bulk requests); its run
    // limit is the bulk requests in flight (see bulk_senders.h). nullptr:
    // on the pool with everything else.
    std::shared_ptr<pool::WorkerPool> bulkSenders;
  };

  // Events and refreshes run as tasks of `pool` (file chunks on
  // options.bulkSenders when given); `store` must outlive every task they
  // submit.
  Aggregation(search_store::Store& store, std::shared_ptr<pool::WorkerPool> pool, Options options);
  // Stop().
  ~Aggregation();
  Aggregation(const Aggregation&) = delete;
  Aggregation& operator=(const Aggregation&) = delete;

  // Where the consumers hand their messages (Delivery::Open per consumer).
  const std::shared_ptr<Delivery>& DeliveryEngine() const { return delivery_; }
  EventHandlers& Handlers() { return *handlers_; }
  RefreshScheduler& Scheduler() { return *refresh_; }

  // Once no consumer hands messages any more: stops the delivery (waiting
  // retries are dropped), then the refresh scheduler (pending requests are
  // dropped without their completions, so their chunks stay uncommitted and
  // come back). Tasks already in the pool still run; stop the pool after
  // this. Safe to call twice.
  void Stop();

 private:
  std::shared_ptr<IndexLocks> locks_;
  std::shared_ptr<RefreshScheduler> refresh_;
  std::shared_ptr<EventHandlers> handlers_;
  std::shared_ptr<Delivery> delivery_;
};

}  // namespace pipeline
