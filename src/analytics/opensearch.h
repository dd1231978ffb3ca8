// The search-store client: configuration, the HTTP client with its TLS
// material, the choice of a healthy host, and request execution.
//
// OSInstance() is the service's one client, built by the entry with the
// service's configuration store as its parameter reader (BuildOSInstance).
// Tests and tools may build their own OpenSearch values, each with its own HTTP client. Every
// method is thread-safe; Init is meant to run before other threads use the value.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/requests.h"
#include "analytics/types.h"
#include "errors/errors.h"
#include "tlscipher/tlscipher.h"

namespace analytics {

namespace detail {
class HttpClient;
}

using tlscipher::doesFileExists;

// The configured hosts (comma-separated host or host:port entries, no scheme)
// and whether they are reached over HTTPS with mutual TLS.
struct OSConfig {
  std::string URIs;
  bool IsSecure = true;
};

// The raw answer body (also for an UnsuccessfulStatusCodeError) and the error.
struct ExecResult {
  std::string body;
  errors::Err err;
};

struct ConfigParam {
  std::string value;
  errors::Err err;
};

// What the client takes from its surroundings; tests replace them.
struct Deps {
  // Reads a parameter of the configuration store ("osuri", "ossecuremode").
  std::function<std::expected<std::string, errors::Err>(std::string_view)> readParam;
  // Waits between two attempts to read a parameter: true when the whole wait
  // passed, false when a stop request cut it short (the reads end there).
  std::function<bool(std::chrono::nanoseconds)> sleep;
  // The steady clock that ages the last successful answer.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Whether a configuration store is named at all. Without one the settings
  // come from the environment at once; empty counts as configured.
  std::function<bool()> storeConfigured;

  // No configuration store (the settings come from OS_URI and
  // OS_SECURE_MODE), real pauses and the steady clock. The service's entry
  // replaces readParam and storeConfigured with its configuration store's.
  static Deps Default();
};

// Pause between two attempts to read a parameter of the search store.
inline constexpr std::chrono::seconds kParamRetryPause{60};
// How long a successful answer keeps the chosen host fresh.
inline constexpr std::chrono::seconds kHostFreshness{60};

// Reads one parameter with up to three attempts, 60 seconds apart (each
// failure is logged and followed by the pause). Returns the first value read,
// or the last value and error after the third failure or after a pause that a
// stop request cut short.
ConfigParam GetConfigParamWithRetry(std::string_view name, const Deps& deps);

// The calls the event path makes on the search store. OpenSearch is the
// real one; unit tests and the simulation of the event path give their own.
// Implementations are thread-safe.
class Store {
 public:
  virtual ~Store() = default;
  // Sends a request to the store. The body comes back also with an
  // UnsuccessfulStatusCodeError (a non-2xx status).
  virtual ExecResult Exec(OSRequest& req) = 0;
  // Exec, then decodes a single-document answer; an "error" member in it
  // fails.
  virtual errors::Err Send(OSRequest& req) = 0;
};

class OpenSearch final : public Store {
 public:
  OpenSearch();
  explicit OpenSearch(Deps deps);
  ~OpenSearch();
  OpenSearch(const OpenSearch&) = delete;
  OpenSearch& operator=(const OpenSearch&) = delete;

  // Reads the configuration ("osuri" and "ossecuremode", falling back on the
  // environment variables OS_URI and OS_SECURE_MODE) and builds the HTTP
  // client. With no configuration store named, the environment is used at
  // once. May be called again after a failure.
  errors::Err Init();

  // Replaces how Init pauses between reads (Deps.sleep until then); the
  // entry installs a pause that its stop signal ends.
  void SetPause(std::function<bool(std::chrono::nanoseconds)> pause);

  // Builds the HTTP client unless it exists; it is never replaced.
  errors::Err initClient();

  // Makes sure a host that answers is chosen: answers from memory while the
  // last success is less than 60 seconds old, else probes the configured
  // hosts in order (HEAD of the root, the first 200 wins). No error when the
  // store is usable, else the verdict of the last probe pass.
  errors::Err SetOSURIHost();

  // Sends a request to the chosen host (Store::Exec).
  ExecResult Exec(OSRequest& req) override;

  // Store::Send.
  errors::Err Send(OSRequest& req) override;

  // Creates the index with the given creation body unless it exists.
  errors::Err CheckAndCreateIndex(std::string_view index, std::string_view mapping);

  // The verdict of the last probe pass, without probing: no error when the
  // store answered (or was never probed).
  errors::Err LastVerdict() const;

  OSConfig GetConfig() const;
  void SetConfig(OSConfig config);
  // The chosen host, "" before the first successful probe.
  std::string Host() const;

 private:
  std::shared_ptr<detail::HttpClient> CurrentClient() const;

  Deps deps_;

  mutable std::mutex pauseMu_;
  std::function<bool(std::chrono::nanoseconds)> pause_;  // guarded by pauseMu_; empty: deps_.sleep

  mutable std::mutex configMu_;
  OSConfig Config;  // guarded by configMu_

  mutable std::mutex clientMu_;
  std::shared_ptr<detail::HttpClient> Client;  // guarded by clientMu_; built once

  // Lock order: timeMu before pathMu; the chosen host is written with both
  // held and read under either. Neither is held across network traffic.
  mutable std::mutex timeMu;
  std::optional<std::chrono::steady_clock::time_point> LastSuccessfulReq;  // guarded by timeMu
  errors::Err IsHealthy;                                                   // guarded by timeMu
  mutable std::mutex pathMu;
  std::string uriHost;  // guarded by timeMu and pathMu (see above)
};

// Ends every request in progress, of every client, and fails later ones at
// once: for a service that stops and cannot wait for a store that does not
// answer.
void AbortRequests();

// The service's one client, zeroed until Init. The first call of either
// builds it: BuildOSInstance with the given deps (the entry calls it before
// anything else uses the client), OSInstance with Deps::Default(). Later
// calls return the client built then; BuildOSInstance's deps are then
// unused.
OpenSearch& BuildOSInstance(Deps deps);
OpenSearch& OSInstance();

}  // namespace analytics
