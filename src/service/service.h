// The aggregator service: one Service object owns everything long-lived --
// the configuration store, the search store client, the pools, the event
// path, the gate's consumer, the dead-letter producer and the HTTP servers --
// and runs the start and the orderly stop.
//
// Start: the debug and liveness servers (first up, last down, so liveness
// and metrics answer through a drain), the search store client's
// initialisation, the pools and the event path, then the consumption gate.
// When the gate returns, the stop runs in this order: stop the pools,
// deliver what is still outgoing (dead letters), tell the service manager,
// shut down the liveness server, shut down the debug server, write the final
// line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "metrics/metrics.h"
#include "service/gate.h"
#include "service/liveness.h"
#include "service/pools.h"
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
  // The debug server switch: off unless AGGREGATOR_DEBUG_ADDR names an
  // address ("off", unset or empty: no debug server, nothing listens).
  bool debugServer = false;
  // Whether SIGINT, SIGTERM and SIGHUP feed the signal channel (tests feed it
  // themselves). The signals must already be blocked in every thread.
  bool subscribeSignals = true;
  // Search store client initialisation: attempts and the pause after each
  // failed one (the last included).
  int initAttempts = 3;
  std::chrono::milliseconds initPause = std::chrono::seconds(3);
  // Workers of the aggregator pool (AGGREGATOR_THREADS).
  std::int64_t workers = kDefaultWorkers;
  // The bulk senders (AGGREGATOR_BULK_IN_FLIGHT); no threads: file chunks
  // run on the aggregator pool.
  BulkSenderSize bulkSenders;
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
  // store client) pause through it. It stays usable after Run returns.
  // Default: nothing.
  std::function<void(Pause)> shareStopWait;
  // Before the search store client: waits until the configuration store
  // answers, when one is configured; false when a stop request ended the
  // wait. Default: nothing to wait for.
  std::function<bool(SignalChannel&)> waitConfigStore;
  // Once the configuration store answered, before the search store client:
  // looks at who may change the tree's parameters and at the secrets' file
  // modes (warnings), and at plain connections that AGGREGATOR_REQUIRE_TLS
  // refuses: their text, joined; empty when the start goes on. Default: none.
  std::function<std::string()> checkTrust;
  // One attempt to initialise the search store client. Default: nothing to do.
  std::function<errors::Err()> initSearchStore;
  // Builds the event path (handlers, refresh, delivery) on the pools (the
  // aggregator pool and the bulk senders), before the gate runs.
  // Default: nothing.
  std::function<void(const Pools&)> setAggregatorPool;
  // The consumption gate: runs until a stop signal arrives or consumption
  // cannot be started, keeping the consumer it runs in the slot. An error
  // return ends the process with status 1 after the orderly stop. Default:
  // wait for a stop signal.
  std::function<errors::Err(const Pools&, ConsumerSlot&, SignalChannel&)> runGate;
  // At the orderly stop, once the pool has stopped (no event sends anything
  // after that) and before the servers shut down: delivers, within its own
  // budget, what the service still has to send elsewhere (the dead letters).
  // Runs only when the pool was built. Default: nothing.
  std::function<void()> flushOutgoing;
  // Whether events are being consumed, asked by GET /ready once the pool
  // exists (before: "starting"; once a stop signal came: "stopping"), given
  // the gate's current consumer (nullptr before the first).
  // Default: ready while that consumer is consuming.
  std::function<Readiness(const kafka::Consumer*)> readiness;
  // Whether the configuration store is connected, for the metrics.
  // Default: the gauge is not registered.
  std::function<bool()> configStoreReachable;
  // Whether settings are answered from the values last read from the tree
  // because the store cannot answer, for the metrics. Default: the gauge is
  // not registered.
  std::function<bool()> configStoreStale;
};

struct Settings;
class ServerRunner;

class Service {
 public:
  // A service whose parts come from `hooks` (tests, and FromSettings).
  Service(ServiceConfig config, ServiceHooks hooks);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The daemon: on the configuration store (built first, since the log
  // level follows it), the search store client, the event path, the
  // dead-letter producer and the gate, as the settings say.
  static std::unique_ptr<Service> FromSettings(const Settings& settings,
                                               std::shared_ptr<config_store::ConfigStore> config);

  // Runs the service once; returns the process exit status: 0 after an
  // orderly stop, 1 when the gate failed or the search store client could
  // not be initialised (in that last case the fatal log call normally ends
  // the process itself). A stop signal during the initialisation ends its
  // attempts and pauses at once; the stop then runs and the status is 0.
  int Run();

  // What the readiness probe and the metrics read (defined with the service).
  struct Live;

 private:
  struct Wiring;

  // The orderly stop, in its order; `started` says whether the pools and
  // the event path were.
  void Stop(bool started);

  ServiceConfig config_;
  // What the readiness probe and the metrics read; shared with the stop
  // wait the subsystems keep.
  std::shared_ptr<Live> live_;
  // The daemon's parts (FromSettings); nullptr for a service built on hooks.
  std::shared_ptr<Wiring> wiring_;
  std::unique_ptr<SignalListener> listener_;
  std::unique_ptr<ServerRunner> debug_;
  std::unique_ptr<ServerRunner> health_;
  // The service's gauges, which read live_ and the wiring's store: declared
  // after them, so destroyed first (a scrape under way is waited for).
  std::vector<metrics::FuncSeries> gauges_;
};

}  // namespace service
