// Start-up and orderly stop of the aggregator service.
//
// RunService starts the debug and liveness servers, initialises the search
// store client, builds the CAL record with its pool and hands control to the
// consumption gate. When the gate returns it runs the exit steps registered
// on the way in, in reverse order: stop the pool, deliver what is still
// outgoing (dead letters), shut down the liveness server, shut down the
// debug server, write the final line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "aggcal/aggcal.h"
#include "errors/errors.h"
#include "service/liveness.h"
#include "service/signals.h"

namespace service {

struct ServiceConfig {
  // Listen addresses: the liveness server on all interfaces, the debug
  // server on loopback only (its answers are for the machine's operator).
  // AGGREGATOR_HEALTH_ADDR and AGGREGATOR_DEBUG_ADDR override them (tests and
  // operations, e.g. "127.0.0.1:18087"; ":6060" opens the debug server on
  // every interface; see Settings).
  std::string healthAddr = ":8087";
  std::string debugAddr = "127.0.0.1:6060";  // loopback only unless overridden
  // The debug server switch, fixed when the program is built.
  bool debugServer = true;
  // Whether SIGINT, SIGTERM and SIGHUP feed the signal channel (tests feed it
  // themselves). The signals must already be blocked in every thread.
  bool subscribeSignals = true;
  // Search store client initialisation: attempts and the pause after each
  // failed one (the last included).
  int initAttempts = 3;
  std::chrono::milliseconds initPause = std::chrono::seconds(3);
  // Workers of the aggregator pool (AGGREGATOR_THREADS).
  std::int64_t workers = aggcal::kDefaultWorkers;
  // The bulk senders (AGGREGATOR_BULK_IN_FLIGHT); no threads: file chunks
  // run on the aggregator pool.
  aggcal::BulkSenderSize bulkSenders;
};

// A wait of the start-up: true when the whole wait passed, false when a stop
// signal cut it short (the waiter then gives up what it was trying).
using Pause = std::function<bool(std::chrono::nanoseconds)>;

// The parts of the start-up that other subsystems provide.
struct ServiceHooks {
  // Right after the first line: makes the version and settings in force
  // known. Default: nothing.
  std::function<void()> announce;
  // Receives, before anything else runs, the wait that the stop signals end;
  // the subsystems that retry during start-up (configuration store, search
  // store client) pause through it. It stays usable after RunService
  // returns. Default: nothing.
  std::function<void(Pause)> shareStopWait;
  // One attempt to initialise the search store client. Default: nothing to do.
  std::function<errors::Err()> initSearchStore;
  // Builds the event path (handlers, refresh, delivery) on the CAL's pools
  // (the aggregator pool and the bulk senders), before the gate runs.
  // Default: nothing.
  std::function<void(const aggcal::CAL&)> setAggregatorPool;
  // The consumption gate: runs until a stop signal arrives or consumption
  // cannot be started. An error return ends the process with status 1 after
  // the orderly stop. Default: wait for a stop signal.
  std::function<errors::Err(const std::shared_ptr<aggcal::CAL>&, SignalChannel&)> runGate;
  // At the orderly stop, once the pool has stopped (no event sends anything
  // after that) and before the servers shut down: delivers, within its own
  // budget, what the service still has to send elsewhere (the dead letters).
  // Runs only when the pool was built. Default: nothing.
  std::function<void()> flushOutgoing;
  // Whether events are being consumed, asked by GET /ready once the pool
  // exists (before: "starting"; once a stop signal came: "stopping").
  // Default: ready while the CAL's consumer is consuming.
  std::function<Readiness(const aggcal::CAL&)> readiness;
  // Whether the configuration store is connected, for the metrics.
  // Default: the gauge is not registered.
  std::function<bool()> configStoreReachable;
};

// Runs the service; returns the process exit status: 0 after an orderly
// stop, 1 when the gate failed or the search store client could not be
// initialised (in that last case the fatal log call normally ends the
// process itself). A stop signal during the initialisation ends its attempts
// and pauses at once; the exit steps then run and the status is 0.
int RunService(const ServiceConfig& config, const ServiceHooks& hooks);

// Exit steps, run in reverse order of registration, once.
class ExitSteps {
 public:
  void Register(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  ~ExitSteps() { Run(); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace service
