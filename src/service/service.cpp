#include "service/service.h"

#include <optional>
#include <stop_token>
#include <thread>

#include "kafka/kafka.h"
#include "kafka/producer.h"
#include "locking/mutex.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "pipeline/aggregation.h"
#include "pipeline/bulk_senders.h"
#include "search_store/search_store.h"
#include "service/abort_timer.h"
#include "service/command_line.h"
#include "service/debug_server.h"
#include "service/http_server.h"
#include "service/liveness.h"
#include "service/notify.h"
#include "service/settings.h"
#include "service/tree_trust.h"
#include "tls/pem.h"
#include "tls/tls.h"

namespace service {
namespace {

logging::LogFields Log(errors::Err err = nullptr) {
  return logging::LogFields{logging::mod::AGGREGATOR, logging::op::INIT, std::move(err)};
}

}  // namespace

// What the readiness probe and the metrics read while the service runs;
// shared, since the stop wait handed to the subsystems may outlive the
// service.
struct Service::Live {
  SignalChannel signals;
  ConsumerSlot consumer;
  // Set by the service's constructor, before any reader exists. Held
  // weakly: the registry keeps its readers beyond the service.
  std::weak_ptr<search_store::OpenSearch> store;
  bool group = false;  // a member of the consumer group
  mutable locking::Mutex mu;
  std::optional<Pools> pools AGG_GUARDED_BY(mu);  // set once the pools exist

  std::optional<Pools> CurrentPools() const {
    locking::MutexLock lk(mu);
    return pools;
  }
  bool Consuming() const {
    auto c = consumer.Get();
    return c && c->Consuming();
  }
  Readiness Ready() {
    if (signals.StopRequested()) return {false, "stopping"};
    if (!CurrentPools()) return {false, "starting"};
    auto os = store.lock();
    if (!os) return {false, "stopping"};
    if (errors::Err down = os->LastVerdict()) {
      return {false, "search store down: " + errors::Text(down)};
    }
    auto c = consumer.Get();
    if (c == nullptr || !c->Consuming()) return {false, "consumer not started"};
    // A member the group gives no partition is ready to take some over.
    if (group && c->Assigned().empty()) return {true, "standby"};
    return {true, "consuming"};
  }
};

namespace {

// The service's gauges, exposed while the returned handles live; they read
// `state` and the configuration store.
void RegisterMetrics(const std::shared_ptr<Service::Live>& state,
                     const std::shared_ptr<config_store::ConfigStore>& configStore,
                     std::vector<metrics::FuncSeries>& gauges) {
  auto& m = metrics::Registry();
  // A constant: set, not read.
  m.Gauge("build_info", "Version and git commit of the running build; always 1",
          {{"version", std::string(BuildVersion())}, {"commit", std::string(BuildCommit())}})
      .Set(1);
  // In the order of logging::Level, PanicLevel (0) to TraceLevel (6).
  const char* const levels[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
  for (int value = 0; value < 7; ++value) {
    const char* level = levels[value];
    gauges.push_back(m.GaugeFunc(
        "log_level", "1 for the current log level, 0 for the others", {{"level", level}},
        [value] { return static_cast<int>(logging::CurrentLevel()) == value ? 1.0 : 0.0; }));
  }
  gauges.push_back(m.GaugeFunc(
      "gate_consuming", "1 while the consumption gate has a consumer reading events, else 0", {},
      [state] { return state->CurrentPools() && state->Consuming() ? 1.0 : 0.0; }));
  gauges.push_back(m.GaugeFunc(
      "bulk_in_flight_limit",
      "Bulk requests of file chunks the service keeps in flight at most (0 before "
      "the pool exists)",
      {}, [state] {
        auto pools = state->CurrentPools();
        const auto& p =
            pools ? (pools->bulkSenders ? pools->bulkSenders : pools->workers) : nullptr;
        return p ? static_cast<double>(p->RunLimit()) : 0.0;
      }));
  gauges.push_back(m.GaugeFunc(
      "bulk_requests_in_flight", "Attempts at file chunks (each one bulk request) being run now",
      {}, [state] {
        auto pools = state->CurrentPools();
        return pools && pools->bulkSenders ? static_cast<double>(pools->bulkSenders->Running())
                                           : 0.0;
      }));
  gauges.push_back(m.GaugeFunc("ready", "1 while GET /ready answers 200, else 0", {},
                               [state] { return state->Ready().ready ? 1.0 : 0.0; }));
  if (configStore) {
    gauges.push_back(m.GaugeFunc("config_store_reachable",
                                 "1 while the configuration store is connected, else 0", {},
                                 [config = std::weak_ptr(configStore)] {
                                   auto c = config.lock();
                                   return c && c->Reachable() ? 1.0 : 0.0;
                                 }));
    gauges.push_back(m.GaugeFunc("config_store_stale_settings",
                                 "1 while settings are answered from the values last read from the "
                                 "configuration store because it cannot answer, else 0",
                                 {}, [config = std::weak_ptr(configStore)] {
                                   auto c = config.lock();
                                   return c && c->AnsweringFromKept() ? 1.0 : 0.0;
                                 }));
  }
}

// Pause between two attempts to reach a configuration store that did not
// answer at start; a still-waiting line every kStillWaitingEvery attempts.
constexpr std::chrono::seconds kConfigStoreWaitPause{5};
constexpr int kStillWaitingEvery = 12;

// The settings live in the tree: a service started while it cannot answer
// (no quorum, unreachable) waits for it rather than run on environment
// fallbacks it may not have. A stop request ends the wait at once, also in
// the middle of a connection attempt. A definite refusal (identity missing,
// authentication refused) is not waited out: the start goes on as before.
bool WaitForConfigStore(config_store::ConfigStore& config, SignalChannel& signals) {
  if (!config.Configured()) return true;
  std::jthread stopWatch([&config, &signals](std::stop_token st) {
    while (!st.stop_requested()) {
      if (!signals.SleepFor(std::chrono::milliseconds(100))) {
        config.Interrupt();
        return;
      }
    }
  });
  config_store::ConfigStore::InitPolicy once;
  once.attempts = 1;
  once.pause = std::chrono::milliseconds::zero();
  once.pauseAfterLast = false;
  const std::string uri = config.ServerList();
  const auto started = std::chrono::steady_clock::now();
  for (int attempt = 1;; ++attempt) {
    errors::Err err = config.InitCZK(once);
    if (signals.StopRequested()) return false;
    if (!err) {
      if (attempt > 1) {
        Log().WarnAlwaysf("Configuration store (ZK_URI=%s) reached after waiting %ds", uri,
                          std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - started)
                              .count());
      }
      return true;
    }
    if (!config_store::ConfigStore::Transient(err)) return true;
    if (attempt == 1) {
      Log(err).WarnAlwaysf(
          "Waiting for the configuration store (ZK_URI=%s), which holds the service's settings: "
          "%v; trying again every %ds until it answers",
          uri, err, kConfigStoreWaitPause.count());
    } else if (attempt % kStillWaitingEvery == 0) {
      Log(err).WarnAlwaysf("Still waiting for the configuration store (ZK_URI=%s) after %ds: %v",
                           uri,
                           std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now() - started)
                               .count(),
                           err);
    }
    if (!signals.SleepFor(kConfigStoreWaitPause)) return false;
  }
}

// Where a started server listens: the configured host ("0.0.0.0" for all
// interfaces) and the port it bound (the one it was given for port 0).
std::string ListeningOn(std::string_view configured, int port) {
  auto parsed = ParseListenAddress(configured);
  std::string host = parsed ? parsed->host : std::string(configured);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace

std::shared_ptr<search_store::OpenSearch> ServiceParts::NewStoreClient(
    const Settings& settings, const std::shared_ptr<config_store::ConfigStore>& config) {
  search_store::Deps storeDeps = search_store::Deps::Default();
  if (config) {
    // The search store client reads its settings from the configuration store.
    storeDeps.readParam = [config](std::string_view name) { return config->GetConfigParam(name); };
    storeDeps.storeConfigured = [config] { return config->Configured(); };
  }
  storeDeps.requireTLS = settings.requireTLS;
  auto store = std::make_shared<search_store::OpenSearch>(std::move(storeDeps));
  store->SetStoreSettings(settings.store);
  return store;
}

errors::Err ServiceParts::InitStoreClient(search_store::OpenSearch& store) { return store.Init(); }

std::shared_ptr<kafka::Producer> ServiceParts::NewDeadLetterProducer(
    const Settings& settings, const std::shared_ptr<config_store::ConfigStore>& config) {
  return service::NewDeadLetterProducer(settings, config);
}

std::shared_ptr<pipeline::Aggregation> ServiceParts::NewEventPath(
    const Settings& settings, search_store::OpenSearch& store, const Pools& pools,
    pipeline::DeadLetterSink deadLetter) {
  pipeline::Aggregation::Options options;
  options.refresh = settings.refresh;
  options.maxBytes = settings.maxInflightBytes;
  options.maxUnfinished = settings.maxUnfinished;
  options.bounds = settings.bounds;
  options.deadLetter = std::move(deadLetter);
  options.bulkSenders = pools.bulkSenders;
  return std::make_shared<pipeline::Aggregation>(store, pools.workers, std::move(options));
}

errors::Err ServiceParts::RunGate(const GateInputs& in, ConsumerSlot& consumer,
                                  SignalChannel& signals) {
  if (!in.events) {
    return errors::New(errors::ErrInvalidInput, "the event path was not built", nullptr);
  }
  auto deps = GateDeps::Default(in.events->DeliveryEngine(), in.settings, *in.store, in.config);
  // Bulk requests in flight follow the store's write threads unless set.
  if (in.settings.BulkInFlightAuto() && in.pools.bulkSenders) {
    deps.storeAnswered = [senders = in.pools.bulkSenders, store = in.store] {
      pipeline::SizeBulkSenders(*senders, *store);
    };
  }
  return service::RunGate(consumer, signals, deps);
}

Service::Service(Settings settings, std::shared_ptr<config_store::ConfigStore> config,
                 std::unique_ptr<ServiceParts> parts)
    : settings_(std::move(settings)),
      parts_(std::move(parts)),
      live_(std::make_shared<Live>()),
      configStore_(std::move(config)),
      store_(parts_->NewStoreClient(settings_, configStore_)) {
  live_->store = store_;
  live_->group = settings_.consumer.mode == ConsumerMode::kGroup;
  gauges_.push_back(metrics::Registry().GaugeFunc(
      "search_store_up", "1 while a host of the search store answered the last probe, else 0", {},
      [store = std::weak_ptr(store_)] {
        auto os = store.lock();
        return os && !os->Host().empty() && os->LastVerdict() == nullptr ? 1.0 : 0.0;
      }));
}

Service::~Service() = default;

std::unique_ptr<Service> Service::FromSettings(const Settings& settings,
                                               std::shared_ptr<config_store::ConfigStore> config) {
  return std::make_unique<Service>(settings, std::move(config), std::make_unique<ServiceParts>());
}

int Service::Run() {
  const ServiceConfig& config = settings_.service;
  SignalChannel& signals = live_->signals;
  logging::Info("Starting VORN aggregator");
  AnnounceSettings(settings_, std::getenv);
  // A private key others can read is a leak waiting to happen; the service
  // still starts (the operator owns the file), but says so.
  if (auto exposed = tls::KeyFileExposure(tls::ResolveCertFiles().keyFile)) {
    Log().WarnAlwaysf("%s", *exposed);
  }

  RegisterMetrics(live_, configStore_, gauges_);
  {
    // The stores retry during start-up; they pause through the wait that the
    // stop signals end, and keep it beyond the service's run.
    auto pause = [live = live_](std::chrono::nanoseconds d) { return live->signals.SleepFor(d); };
    if (configStore_) configStore_->SetPause(pause);
    store_->SetPause(pause);
  }
  if (config.subscribeSignals) {
    listener_ = std::make_unique<SignalListener>(signals);
    if (auto err = listener_->Status()) {
      Log(err).Errorf("Unable to subscribe to stop signals: %v", err);
    }
  }

  StartServers();
  if (const std::optional<int> status = ReachStores()) {
    Stop();
    return *status;
  }

  pools_ = Pools::Start(config.workers, config.bulkSenders);
  {
    locking::MutexLock lk(live_->mu);
    live_->pools = pools_;
  }
  deadLetters_ = parts_->NewDeadLetterProducer(settings_, configStore_);
  events_ = parts_->NewEventPath(settings_, *store_, *pools_,
                                 DeadLetter(deadLetters_, settings_.consumer.topic));

  const errors::Err gateErr = parts_->RunGate(
      GateInputs{settings_, store_, configStore_, events_, *pools_}, live_->consumer, signals);

  Stop();
  return gateErr ? 1 : 0;
}

void Service::StartServers() {
  const ServiceConfig& config = settings_.service;
  if (config.debugServer) {
    DebugServer d = NewDebugServer();
    debug_ = std::make_unique<ServerRunner>(std::move(d.server), std::move(d.interrupt));
    // The fixed texts name the default port; the address field says which
    // address it really was.
    debug_->Start(config.debugAddr, [addr = config.debugAddr](const errors::Err& err) {
      Log()
          .With({.address = addr})
          .Infof("Unable to Start Debug HTTP server on PORT 6060: %s", err);
    });
    if (debug_->Port() > 0) {
      const std::string at = ListeningOn(config.debugAddr, debug_->Port());
      Log().With({.address = at}).Infof("Debug server listening on %s", at);
    }
  } else {
    Log().Info("Debug server off (AGGREGATOR_DEBUG_ADDR=off): nothing listens for profiles");
  }

  health_ = std::make_unique<ServerRunner>(
      NewLivenessServer(LivenessRoutes{[live = live_] { return live->Ready(); }, {}}));
  health_->Start(config.healthAddr, [addr = config.healthAddr](const errors::Err& err) {
    Log(err).With({.address = addr}).Errorf("Unable to Start Health server on PORT 8087 : %v", err);
  });
  if (health_->Port() > 0) {
    const std::string at = ListeningOn(config.healthAddr, health_->Port());
    Log().With({.address = at}).Infof("Health server listening on %s", at);
  }

  // The servers listen and the settings are read: the service manager may
  // count the start as done. The stores are not waited for: a store down at
  // boot, or a standby, is a running service that says so on /ready.
  if (auto err = NotifyServiceManager("READY=1")) {
    Log(err).Warnf("Unable to tell the service manager the start is done: %v", err);
  }
}

std::optional<int> Service::ReachStores() {
  const ServiceConfig& config = settings_.service;
  SignalChannel& signals = live_->signals;
  // Before the search store client: the configuration store holds its
  // settings.
  if (configStore_ && !WaitForConfigStore(*configStore_, signals)) {
    Log().Debug("Stop requested during start-up");
    return 0;
  }
  // Who may change the tree's parameters, the secrets' file modes
  // (warnings), and the plain connections AGGREGATOR_REQUIRE_TLS refuses.
  if (configStore_) {
    if (const std::string refused = CheckTrustAtStart(settings_, *configStore_, std::getenv);
        !refused.empty()) {
      Log().Fatalf("Plain connection refused (AGGREGATOR_REQUIRE_TLS=yes), exiting: %s", refused);
      // Only at level panic does the fatal call return; the start still failed.
      return 1;
    }
  }
  errors::Err initErr;
  for (int attempt = 1; attempt <= config.initAttempts; ++attempt) {
    initErr = parts_->InitStoreClient(*store_);
    if (!initErr || !signals.SleepFor(config.initPause)) break;
  }
  // A stop request during the initialisation: nothing more is started.
  if (signals.StopRequested()) {
    Log().Debug("Stop requested during start-up");
    return 0;
  }
  if (initErr) {
    Log(initErr).Fatalf("Error initializing ES, exiting, err: %v\n", initErr);
    // Only at level panic does the fatal call return; the start still failed.
    return 1;
  }
  return std::nullopt;
}

void Service::Stop() {
  if (pools_) {
    // Order matters: the gate has closed the consumer, so no new event or
    // refresh request arrives; the pool stops after this, so no refresh is
    // handed to a stopped pool. Refresh requests still pending are dropped
    // without their completions running (their chunks were not committed).
    if (events_) events_->Stop();
    // The pool stops next and lets running events finish; a store that does
    // not answer must not hold the stop up: what is still waiting for it
    // then is abandoned (its events are not committed, so they come back).
    // The timer is the service's: it ends with it, without waiting out the
    // grace when the stop was quicker.
    abortTimer_.emplace(kStopGrace, [store = store_] { store->AbortRequests(); });
    // The gate has closed the consumer by then, so no late task reaches a
    // stopped pool through it.
    pools_->Stop();
    // What is outgoing goes after the pools stopped, so that no event still
    // running adds to it: the dead letters still queued get their budget to
    // reach the broker; what is left then is given up (those events were not
    // committed: they come back at the next start).
    if (deadLetters_) deadLetters_->Close(settings_.service.deadLetterFlush);
  }
  // Once a stop signal came, the manager learns the service is stopping.
  NotifyServiceManager("STOPPING=1");
  if (health_) {
    if (auto err = health_->Shutdown()) {
      Log(err)
          .With({.address = settings_.service.healthAddr})
          .Errorf("Unable to Shutdown Health server on PORT 8087 : %v", err);
    }
  }
  if (debug_) {
    if (auto err = debug_->Shutdown()) {
      Log()
          .With({.address = settings_.service.debugAddr})
          .Infof("Unable to Shutdown Debug server on port 6060: %s", err);
    }
  }
  logging::Info("VORN aggregator stopped gracefully.");
}

}  // namespace service
