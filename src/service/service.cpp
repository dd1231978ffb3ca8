#include "service/service.h"

#include <optional>
#include <stop_token>
#include <thread>

#include "kafka/kafka.h"
#include "kafka/producer.h"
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
#include "sync/mutex.h"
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
  ServiceHooks hooks;
  ConsumerSlot consumer;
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
    if (hooks.readiness) return hooks.readiness(consumer.Get().get());
    return Consuming() ? Readiness{true, "consuming"} : Readiness{false, "consumer not started"};
  }
};

namespace {

// The service's gauges, exposed while the returned handles live; they read
// `state` (and, through its hooks, the configuration store).
void RegisterMetrics(const std::shared_ptr<Service::Live>& state,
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
  if (state->hooks.configStoreReachable) {
    gauges.push_back(m.GaugeFunc(
        "config_store_reachable", "1 while the configuration store is connected, else 0", {},
        [state] { return state->hooks.configStoreReachable() ? 1.0 : 0.0; }));
  }
  if (state->hooks.configStoreStale) {
    gauges.push_back(m.GaugeFunc("config_store_stale_settings",
                                 "1 while settings are answered from the values last read from the "
                                 "configuration store because it cannot answer, else 0",
                                 {},
                                 [state] { return state->hooks.configStoreStale() ? 1.0 : 0.0; }));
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

// The daemon's parts; the hooks of its Service reach them through this.
struct Service::Wiring {
  Settings settings;
  std::shared_ptr<config_store::ConfigStore> config;
  std::shared_ptr<search_store::OpenSearch> store;
  std::shared_ptr<pipeline::Aggregation> aggregation;
  // Built with the event path; closed at the orderly stop once the pools
  // have stopped.
  std::shared_ptr<kafka::Producer> deadLetters;
  // Set once the gate returned: aborts the store's requests still waiting
  // after kStopGrace. Last, so stopped and joined first.
  std::optional<AbortTimer> abortTimer;
};

Service::Service(ServiceConfig config, ServiceHooks hooks)
    : config_(std::move(config)), live_(std::make_shared<Live>()) {
  live_->hooks = std::move(hooks);
}

Service::~Service() = default;

std::unique_ptr<Service> Service::FromSettings(const Settings& settings,
                                               std::shared_ptr<config_store::ConfigStore> config) {
  auto w = std::make_shared<Wiring>();
  w->settings = settings;
  w->config = std::move(config);
  // The search store client reads its settings from the configuration store.
  search_store::Deps storeDeps = search_store::Deps::Default();
  storeDeps.readParam = [config = w->config](std::string_view name) {
    return config->GetConfigParam(name);
  };
  storeDeps.storeConfigured = [config = w->config] { return config->Configured(); };
  storeDeps.requireTLS = settings.requireTLS;
  w->store = std::make_shared<search_store::OpenSearch>(std::move(storeDeps));
  w->store->SetStoreSettings(settings.store);

  // The hooks hold the parts weakly: they live in the state the service
  // shares, which may outlast it; the service holds them strongly.
  Wiring* wp = w.get();
  ServiceHooks hooks;
  hooks.announce = [wp] { AnnounceSettings(wp->settings, std::getenv); };
  hooks.shareStopWait = [wp](const Pause& pause) {
    wp->config->SetPause(pause);
    wp->store->SetPause(pause);
  };
  hooks.waitConfigStore = [wp](SignalChannel& signals) {
    return WaitForConfigStore(*wp->config, signals);
  };
  hooks.checkTrust = [wp] { return CheckTrustAtStart(wp->settings, *wp->config, std::getenv); };
  hooks.initSearchStore = [wp] { return wp->store->Init(); };
  hooks.setAggregatorPool = [wp](const Pools& pools) {
    pipeline::Aggregation::Options options;
    options.refresh = wp->settings.refresh;
    options.maxBytes = wp->settings.maxInflightBytes;
    options.maxUnfinished = wp->settings.maxUnfinished;
    options.bounds = wp->settings.bounds;
    wp->deadLetters = NewDeadLetterProducer(wp->settings, wp->config);
    options.deadLetter = DeadLetter(wp->deadLetters, wp->settings.consumer.topic);
    options.bulkSenders = pools.bulkSenders;
    wp->aggregation =
        std::make_shared<pipeline::Aggregation>(*wp->store, pools.workers, std::move(options));
  };
  // The dead letters still queued get their budget to reach the broker; what
  // is left then is given up (those events were not committed: they come
  // back at the next start).
  hooks.flushOutgoing = [wp] {
    if (wp->deadLetters) wp->deadLetters->Close(kDeadLetterFlush);
  };
  hooks.runGate = [wp](const Pools& pools, ConsumerSlot& consumer,
                       SignalChannel& signals) -> errors::Err {
    if (!wp->aggregation) {
      return errors::New(errors::ErrInvalidInput, "the event path was not built", nullptr);
    }
    auto& events = *wp->aggregation;
    auto deps = GateDeps::Default(events.DeliveryEngine(), wp->settings, *wp->store, wp->config);
    // Bulk requests in flight follow the store's write threads unless set.
    if (wp->settings.BulkInFlightAuto() && pools.bulkSenders) {
      deps.storeAnswered = [senders = pools.bulkSenders, store = wp->store] {
        pipeline::SizeBulkSenders(*senders, *store);
      };
    }
    auto err = RunGate(consumer, signals, deps);
    // Order matters: the gate has closed the consumer, so no new event or
    // refresh request arrives; the pool stops after this, so no refresh is
    // handed to a stopped pool. Refresh requests still pending are dropped
    // without their completions running (their chunks were not committed).
    events.Stop();
    // The pool stops next and lets running events finish; a store that does
    // not answer must not hold the stop up: what is still waiting for it
    // then is abandoned (its events are not committed, so they come back).
    // The timer is the service's: it ends with it, without waiting out the
    // grace when the stop was quicker.
    wp->abortTimer.emplace(kStopGrace, [store = wp->store] { store->AbortRequests(); });
    return err;
  };
  hooks.readiness = [store = std::weak_ptr(w->store),
                     group = settings.consumer.mode ==
                             ConsumerMode::kGroup](const kafka::Consumer* consumer) -> Readiness {
    auto os = store.lock();
    if (!os) return {false, "stopping"};
    if (errors::Err down = os->LastVerdict()) {
      return {false, "search store down: " + errors::Text(down)};
    }
    if (consumer == nullptr || !consumer->Consuming()) return {false, "consumer not started"};
    // A member the group gives no partition is ready to take some over.
    if (group && consumer->Assigned().empty()) return {true, "standby"};
    return {true, "consuming"};
  };
  hooks.configStoreReachable = [config = std::weak_ptr(w->config)] {
    auto c = config.lock();
    return c && c->Reachable();
  };
  hooks.configStoreStale = [config = std::weak_ptr(w->config)] {
    auto c = config.lock();
    return c && c->AnsweringFromKept();
  };
  auto svc = std::make_unique<Service>(settings.service, std::move(hooks));
  svc->gauges_.push_back(metrics::Registry().GaugeFunc(
      "search_store_up", "1 while a host of the search store answered the last probe, else 0", {},
      [store = std::weak_ptr(w->store)] {
        auto os = store.lock();
        return os && !os->Host().empty() && os->LastVerdict() == nullptr ? 1.0 : 0.0;
      }));
  svc->wiring_ = std::move(w);
  return svc;
}

int Service::Run() {
  const ServiceConfig& config = config_;
  const ServiceHooks& hooks = live_->hooks;
  SignalChannel& signals = live_->signals;
  logging::Info("Starting VORN aggregator");
  if (hooks.announce) hooks.announce();
  // A private key others can read is a leak waiting to happen; the service
  // still starts (the operator owns the file), but says so.
  if (auto exposed = tls::KeyFileExposure(tls::ResolveCertFiles().keyFile)) {
    Log().WarnAlwaysf("%s", *exposed);
  }

  RegisterMetrics(live_, gauges_);
  if (hooks.shareStopWait) {
    // The subsystems keep the stop wait beyond the service's run.
    hooks.shareStopWait(
        [live = live_](std::chrono::nanoseconds d) { return live->signals.SleepFor(d); });
  }
  if (config.subscribeSignals) {
    listener_ = std::make_unique<SignalListener>(signals);
    if (auto err = listener_->Status()) {
      Log(err).Errorf("Unable to subscribe to stop signals: %v", err);
    }
  }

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

  if (hooks.waitConfigStore && !hooks.waitConfigStore(signals)) {
    Log().Debug("Stop requested during start-up");
    Stop(false);
    return 0;
  }
  if (hooks.checkTrust) {
    if (const std::string refused = hooks.checkTrust(); !refused.empty()) {
      Log().Fatalf("Plain connection refused (AGGREGATOR_REQUIRE_TLS=yes), exiting: %s", refused);
      // Only at level panic does the fatal call return; the start still failed.
      Stop(false);
      return 1;
    }
  }
  errors::Err initErr;
  for (int attempt = 1; attempt <= config.initAttempts; ++attempt) {
    initErr = hooks.initSearchStore ? hooks.initSearchStore() : nullptr;
    if (!initErr || !signals.SleepFor(config.initPause)) break;
  }
  // A stop request during the initialisation: nothing more is started.
  if (signals.StopRequested()) {
    Log().Debug("Stop requested during start-up");
    Stop(false);
    return 0;
  }
  if (initErr) {
    Log(initErr).Fatalf("Error initializing ES, exiting, err: %v\n", initErr);
    // Only at level panic does the fatal call return; the start still failed.
    Stop(false);
    return 1;
  }

  const Pools pools = Pools::Start(config.workers, config.bulkSenders);
  {
    locking::MutexLock lk(live_->mu);
    live_->pools = pools;
  }
  if (hooks.setAggregatorPool) hooks.setAggregatorPool(pools);

  errors::Err gateErr;
  if (hooks.runGate) {
    gateErr = hooks.runGate(pools, live_->consumer, signals);
  } else {
    signals.Receive();
  }

  Stop(true);
  return gateErr ? 1 : 0;
}

void Service::Stop(bool started) {
  const ServiceHooks& hooks = live_->hooks;
  if (started) {
    // The gate has closed the consumer by then, so no late task reaches a
    // stopped pool through it.
    if (auto pools = live_->CurrentPools()) pools->Stop();
    // What is outgoing goes after the pools stopped, so that no event still
    // running adds to it.
    if (hooks.flushOutgoing) hooks.flushOutgoing();
  }
  // Once a stop signal came, the manager learns the service is stopping.
  NotifyServiceManager("STOPPING=1");
  if (health_) {
    if (auto err = health_->Shutdown()) {
      Log(err)
          .With({.address = config_.healthAddr})
          .Errorf("Unable to Shutdown Health server on PORT 8087 : %v", err);
    }
  }
  if (debug_) {
    if (auto err = debug_->Shutdown()) {
      Log()
          .With({.address = config_.debugAddr})
          .Infof("Unable to Shutdown Debug server on port 6060: %s", err);
    }
  }
  logging::Info("VORN aggregator stopped gracefully.");
}

}  // namespace service
