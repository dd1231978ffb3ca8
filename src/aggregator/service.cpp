#include "aggregator/service.h"

#include <cstdlib>
#include <thread>

#include "aggregator/debug_server.h"
#include "aggregator/http_server.h"
#include "aggregator/liveness.h"
#include "clog/clog.h"
#include "tlscipher/pem.h"
#include "tlscipher/tlscipher.h"

namespace aggregator {
namespace {

clog::LogFields Log(errors::Err err = nullptr) {
  return clog::LogFields{clog::mod::AGGREGATOR, clog::op::INIT, std::move(err)};
}

}  // namespace

ServiceConfig ConfigFromEnv() {
  ServiceConfig config;
  if (const char* v = std::getenv("AGGREGATOR_HEALTH_ADDR"); v != nullptr && *v != '\0') {
    config.healthAddr = v;
  }
  if (const char* v = std::getenv("AGGREGATOR_DEBUG_ADDR"); v != nullptr && *v != '\0') {
    config.debugAddr = v;
  }
  return config;
}

int RunService(const ServiceConfig& config, const ServiceHooks& hooks) {
  clog::Info("Starting VORN aggregator");
  // A private key others can read is a leak waiting to happen; the service
  // still starts (the operator owns the file), but says so.
  if (auto exposed = tlscipher::KeyFileExposure(tlscipher::ResolveCertFiles().keyFile)) {
    Log().Warnf("%s", *exposed);
  }
  ExitSteps exit;
  // A: the final line.
  exit.Register([] { clog::Info("VORN aggregator stopped gracefully."); });

  SignalChannel signals;
  std::unique_ptr<SignalListener> listener;
  if (config.subscribeSignals) {
    listener = std::make_unique<SignalListener>(signals);
    if (auto err = listener->Status()) {
      Log(err).Errorf("Unable to subscribe to stop signals: %v", err);
    }
  }

  std::unique_ptr<ServerRunner> debug;
  if (config.debugServer) {
    DebugServer d = NewDebugServer();
    debug = std::make_unique<ServerRunner>(std::move(d.server), std::move(d.interrupt));
    debug->Start(config.debugAddr, [](const errors::Err& err) {
      Log().Infof("Unable to Start Debug HTTP server on PORT 6060: %s", err);
    });
    // B: shut the debug server down.
    exit.Register([&debug] {
      if (auto err = debug->Shutdown()) {
        Log().Infof("Unable to Shutdown Debug server on port 6060: %s", err);
      }
    });
  }

  auto health = std::make_unique<ServerRunner>(NewLivenessServer());
  health->Start(config.healthAddr, [](const errors::Err& err) {
    Log(err).Errorf("Unable to Start Health server on PORT 8087 : %v", err);
  });
  // C: shut the liveness server down.
  exit.Register([&health] {
    if (auto err = health->Shutdown()) {
      Log(err).Errorf("Unable to Shutdown Health server on PORT 8087 : %v", err);
    }
  });

  errors::Err initErr;
  for (int attempt = 1; attempt <= config.initAttempts; ++attempt) {
    initErr = hooks.initSearchStore ? hooks.initSearchStore() : nullptr;
    if (!initErr) break;
    std::this_thread::sleep_for(config.initPause);
  }
  if (initErr) {
    Log(initErr).Fatalf("Error initializing ES, exiting, err: %v\n", initErr);
    // Only at level panic does the fatal call return; the start still failed.
    exit.Run();
    return 1;
  }

  auto cal = aggcal::NewCAL();
  // D: stop the pool. The gate has closed the consumer by then, so no late
  // task reaches a stopped pool through it.
  exit.Register([cal] { cal->Stop(); });
  if (hooks.setAggregatorPool) hooks.setAggregatorPool(cal->AggregatorBrokers);

  errors::Err gateErr;
  if (hooks.runGate) {
    gateErr = hooks.runGate(cal, signals);
  } else {
    signals.Receive();
  }

  exit.Run();
  return gateErr ? 1 : 0;
}

}  // namespace aggregator
