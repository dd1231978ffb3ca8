#include "service/service.h"

#include "kafka/kafka.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "service/command_line.h"
#include "service/debug_server.h"
#include "service/http_server.h"
#include "service/liveness.h"
#include "service/notify.h"
#include "tls/pem.h"
#include "tls/tls.h"

namespace service {
namespace {

logging::LogFields Log(errors::Err err = nullptr) {
  return logging::LogFields{logging::mod::AGGREGATOR, logging::op::INIT, std::move(err)};
}

// What the readiness probe and the metrics read while the service runs; it
// outlives RunService since the metrics registry keeps its readers.
struct LiveState {
  std::shared_ptr<SignalChannel> signals;
  ServiceHooks hooks;
  mutable std::mutex mu;
  std::shared_ptr<aggcal::CAL> cal;  // guarded by mu; set once the pool exists

  std::shared_ptr<aggcal::CAL> Cal() const {
    std::lock_guard lk(mu);
    return cal;
  }
  static bool Consuming(const aggcal::CAL& cal) {
    auto consumer = cal.GetAggConsumer();
    return consumer && consumer->Consuming();
  }
  Readiness Ready() const {
    if (signals->StopRequested()) return {false, "stopping"};
    auto c = Cal();
    if (!c) return {false, "starting"};
    if (hooks.readiness) return hooks.readiness(*c);
    return Consuming(*c) ? Readiness{true, "consuming"} : Readiness{false, "consumer not started"};
  }
};

void RegisterMetrics(const std::shared_ptr<LiveState>& state) {
  auto& m = metrics::Registry();
  m.GaugeFunc("build_info", "Version and git commit of the running build; always 1",
              {{"version", std::string(BuildVersion())}, {"commit", std::string(BuildCommit())}},
              [] { return 1.0; });
  // In the order of logging::Level, PanicLevel (0) to TraceLevel (6).
  const char* const levels[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
  for (int value = 0; value < 7; ++value) {
    const char* level = levels[value];
    m.GaugeFunc("log_level", "1 for the current log level, 0 for the others", {{"level", level}},
                [value] { return static_cast<int>(logging::CurrentLevel()) == value ? 1.0 : 0.0; });
  }
  m.GaugeFunc("gate_consuming",
              "1 while the consumption gate has a consumer reading events, else 0", {}, [state] {
                auto cal = state->Cal();
                return cal && LiveState::Consuming(*cal) ? 1.0 : 0.0;
              });
  m.GaugeFunc("bulk_in_flight_limit",
              "Bulk requests of file chunks the service keeps in flight at most (0 before "
              "the pool exists)",
              {}, [state] {
                auto cal = state->Cal();
                const auto& p =
                    cal ? (cal->BulkSenders ? cal->BulkSenders : cal->AggregatorBrokers) : nullptr;
                return p ? static_cast<double>(p->RunLimit()) : 0.0;
              });
  m.GaugeFunc("bulk_requests_in_flight",
              "Attempts at file chunks (each one bulk request) being run now", {}, [state] {
                auto cal = state->Cal();
                return cal && cal->BulkSenders ? static_cast<double>(cal->BulkSenders->Running())
                                               : 0.0;
              });
  m.GaugeFunc("ready", "1 while GET /ready answers 200, else 0", {},
              [state] { return state->Ready().ready ? 1.0 : 0.0; });
  if (state->hooks.configStoreReachable) {
    m.GaugeFunc("config_store_reachable", "1 while the configuration store is connected, else 0",
                {}, [state] { return state->hooks.configStoreReachable() ? 1.0 : 0.0; });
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

int RunService(const ServiceConfig& config, const ServiceHooks& hooks) {
  logging::Info("Starting VORN aggregator");
  if (hooks.announce) hooks.announce();
  // A private key others can read is a leak waiting to happen; the service
  // still starts (the operator owns the file), but says so.
  if (auto exposed = tls::KeyFileExposure(tls::ResolveCertFiles().keyFile)) {
    Log().WarnAlwaysf("%s", *exposed);
  }
  ExitSteps exit;
  // A: the final line.
  exit.Register([] { logging::Info("VORN aggregator stopped gracefully."); });

  // Shared: the subsystems keep the stop wait beyond this function.
  auto signals = std::make_shared<SignalChannel>();
  auto state = std::make_shared<LiveState>();
  state->signals = signals;
  state->hooks = hooks;
  RegisterMetrics(state);
  if (hooks.shareStopWait) {
    hooks.shareStopWait([signals](std::chrono::nanoseconds d) { return signals->SleepFor(d); });
  }
  std::unique_ptr<SignalListener> listener;
  if (config.subscribeSignals) {
    listener = std::make_unique<SignalListener>(*signals);
    if (auto err = listener->Status()) {
      Log(err).Errorf("Unable to subscribe to stop signals: %v", err);
    }
  }

  std::unique_ptr<ServerRunner> debug;
  if (config.debugServer) {
    DebugServer d = NewDebugServer();
    debug = std::make_unique<ServerRunner>(std::move(d.server), std::move(d.interrupt));
    // The fixed texts name the default port; the address field says which
    // address it really was.
    debug->Start(config.debugAddr, [addr = config.debugAddr](const errors::Err& err) {
      Log()
          .With({.address = addr})
          .Infof("Unable to Start Debug HTTP server on PORT 6060: %s", err);
    });
    if (debug->Port() > 0) {
      const std::string at = ListeningOn(config.debugAddr, debug->Port());
      Log().With({.address = at}).Infof("Debug server listening on %s", at);
    }
    // B: shut the debug server down.
    exit.Register([&debug, addr = config.debugAddr] {
      if (auto err = debug->Shutdown()) {
        Log()
            .With({.address = addr})
            .Infof("Unable to Shutdown Debug server on port 6060: %s", err);
      }
    });
  }

  auto health = std::make_unique<ServerRunner>(
      NewLivenessServer(LivenessRoutes{[state] { return state->Ready(); }, {}}));
  health->Start(config.healthAddr, [addr = config.healthAddr](const errors::Err& err) {
    Log(err).With({.address = addr}).Errorf("Unable to Start Health server on PORT 8087 : %v", err);
  });
  if (health->Port() > 0) {
    const std::string at = ListeningOn(config.healthAddr, health->Port());
    Log().With({.address = at}).Infof("Health server listening on %s", at);
  }
  // C: shut the liveness server down.
  exit.Register([&health, addr = config.healthAddr] {
    if (auto err = health->Shutdown()) {
      Log(err)
          .With({.address = addr})
          .Errorf("Unable to Shutdown Health server on PORT 8087 : %v", err);
    }
  });

  // The servers listen and the settings are read: the service manager may
  // count the start as done. The stores are not waited for: a store down at
  // boot, or a standby, is a running service that says so on /ready.
  if (auto err = NotifyServiceManager("READY=1")) {
    Log(err).Warnf("Unable to tell the service manager the start is done: %v", err);
  }
  // Once a stop signal came, the manager learns the service is stopping.
  exit.Register([] { NotifyServiceManager("STOPPING=1"); });

  errors::Err initErr;
  for (int attempt = 1; attempt <= config.initAttempts; ++attempt) {
    initErr = hooks.initSearchStore ? hooks.initSearchStore() : nullptr;
    if (!initErr || !signals->SleepFor(config.initPause)) break;
  }
  // A stop request during the initialisation: nothing more is started.
  if (signals->StopRequested()) {
    Log().Debug("Stop requested during start-up");
    exit.Run();
    return 0;
  }
  if (initErr) {
    Log(initErr).Fatalf("Error initializing ES, exiting, err: %v\n", initErr);
    // Only at level panic does the fatal call return; the start still failed.
    exit.Run();
    return 1;
  }

  auto cal = aggcal::NewCAL(config.workers, config.bulkSenders);
  // E: deliver what is outgoing, after the pool stopped (below), so that no
  // event still running adds to it.
  if (hooks.flushOutgoing) exit.Register(hooks.flushOutgoing);
  // D: stop the pool. The gate has closed the consumer by then, so no late
  // task reaches a stopped pool through it.
  exit.Register([cal] { cal->Stop(); });
  if (hooks.setAggregatorPool) hooks.setAggregatorPool(*cal);
  {
    std::lock_guard lk(state->mu);
    state->cal = cal;
  }

  errors::Err gateErr;
  if (hooks.runGate) {
    gateErr = hooks.runGate(cal, *signals);
  } else {
    signals->Receive();
  }

  exit.Run();
  return gateErr ? 1 : 0;
}

}  // namespace service
