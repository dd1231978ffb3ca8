// The aggregator service: one Service object owns everything long-lived --
// the configuration store, the HTTP servers, the search store client, the
// pools, the dead-letter producer, the event path and the abort timer --
// declared in the order they depend on each other, and runs the start and
// the orderly stop.
//
// Start: the debug and liveness servers (first up, last down, so liveness
// and metrics answer through a drain), the search store client's
// initialisation, the pools and the event path, then the consumption gate.
// When the gate returns, Stop runs the whole stop in this order: stop the
// event path, arm the abort timer, stop the pools, deliver what is still
// outgoing (dead letters), tell the service manager, shut down the liveness
// server, shut down the debug server, write the final line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_store/config_store.h"
#include "errors/errors.h"
#include "kafka/producer.h"
#include "metrics/metrics.h"
#include "pipeline/aggregation.h"
#include "search_store/opensearch.h"
#include "service/abort_timer.h"
#include "service/gate.h"
#include "service/liveness.h"
#include "service/pools.h"
#include "service/service_config.h"
#include "service/settings.h"
#include "service/signals.h"

namespace service {

// What the consumption gate runs on: the parts built before it.
struct GateInputs {
  const Settings& settings;
  const std::shared_ptr<search_store::OpenSearch>& store;  // never nullptr
  // nullptr: no configuration store (tests).
  const std::shared_ptr<config_store::ConfigStore>& config;
  // nullptr when the event path was not built.
  const std::shared_ptr<pipeline::Aggregation>& events;
  const Pools& pools;
};

// Builds the parts of a Service that reach the search store and the broker,
// and runs its gate: the one place where tests replace what the service is
// made of (they derive and override what they fake). The defaults are the
// daemon's real parts. Called only from the thread that runs the service.
class ServiceParts {
 public:
  virtual ~ServiceParts() = default;

  // The search store client, reading its settings from `config` (nullptr:
  // from the environment). Built with the service, before it runs.
  virtual std::shared_ptr<search_store::OpenSearch> NewStoreClient(
      const Settings& settings, const std::shared_ptr<config_store::ConfigStore>& config);
  // One attempt to initialise the search store client.
  virtual errors::Err InitStoreClient(search_store::OpenSearch& store);
  // The producer of the dead letters (nullptr: refused events are only
  // logged); built with the event path.
  virtual std::shared_ptr<kafka::Producer> NewDeadLetterProducer(
      const Settings& settings, const std::shared_ptr<config_store::ConfigStore>& config);
  // The event path (handlers, refresh, delivery) on the pools, refused
  // events to `deadLetter`; nullptr: none.
  virtual std::shared_ptr<pipeline::Aggregation> NewEventPath(const Settings& settings,
                                                              search_store::OpenSearch& store,
                                                              const Pools& pools,
                                                              pipeline::DeadLetterSink deadLetter);
  // The consumption gate: runs until a stop signal arrives or consumption
  // cannot be started, keeping the consumer it runs in the slot; it closes
  // that consumer before it returns. An error return ends the process with
  // status 1 after the orderly stop.
  virtual errors::Err RunGate(const GateInputs& in, ConsumerSlot& consumer, SignalChannel& signals);
};

class ServerRunner;

class Service {
 public:
  // A service on `settings`, the configuration store `config` (nullptr:
  // none, nothing to wait for) and the parts `parts` builds.
  Service(Settings settings, std::shared_ptr<config_store::ConfigStore> config,
          std::unique_ptr<ServiceParts> parts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The daemon: on the configuration store (built first, since the log
  // level follows it) and the real parts, as the settings say.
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
  // The orderly stop, the whole of it, in its order. The steps of what was
  // started run only when the pools were: a start given up before them
  // (stop request, refused trust, store client not initialised) has only
  // the servers to shut down.
  void Stop();
  // The debug and liveness servers, then the service manager told the start
  // is done.
  void StartServers();
  // Waits for the configuration store, checks the trust in it and
  // initialises the search store client; the exit status when the start is
  // given up there (a stop request: 0; a refused plain connection or a
  // client that could not be initialised: 1), none when it goes on.
  std::optional<int> ReachStores();

  // The members are declared in the order they depend on each other: each
  // may use the ones above it, and is destroyed before them.
  const Settings settings_;
  // Builds the parts below that reach the stores and the broker.
  const std::unique_ptr<ServiceParts> parts_;
  // The signal channel, the gate's consumer and the pools as the readiness
  // probe and the metrics read them; shared with the stop wait handed to
  // the stores.
  const std::shared_ptr<Live> live_;
  std::unique_ptr<SignalListener> listener_;
  // First of the clients: the log level follows it, and the search store
  // client, the dead-letter producer and the gate's consumers read their
  // settings from it. Outlives them all.
  const std::shared_ptr<config_store::ConfigStore> configStore_;
  // First up, last down: liveness and metrics answer through the whole
  // start and the whole stop. Shut down by Stop, after everything below.
  std::unique_ptr<ServerRunner> debug_;
  std::unique_ptr<ServerRunner> health_;
  // The event path writes through it, the gate probes it, the abort timer
  // abandons its requests: it outlives all three.
  const std::shared_ptr<search_store::OpenSearch> store_;
  // Started once the store client is initialised; stopped after the event
  // path (no refresh is handed to a stopped pool) and before the dead
  // letters are flushed (no running event adds to them).
  std::optional<Pools> pools_;
  // Before the event path: its dead-letter sink holds the producer. Closed
  // once the pools have stopped.
  std::shared_ptr<kafka::Producer> deadLetters_;
  // Handlers, refresh and delivery, on the pools and the store client.
  std::shared_ptr<pipeline::Aggregation> events_;
  // The service's gauges, which read live_, the configuration store and the
  // store client: declared after them, so destroyed first (a scrape under
  // way is waited for).
  std::vector<metrics::FuncSeries> gauges_;
  // Armed by Stop once the gate returned: abandons the store's requests
  // still waiting after kStopGrace. Last, so destroyed first: its stop
  // request ends its wait at once, so an orderly stop quicker than the
  // grace never waits for it.
  std::optional<AbortTimer> abortTimer_;
};

}  // namespace service
