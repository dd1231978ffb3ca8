// The search-store client: configuration, the HTTP client with its TLS
// material, the choice of a healthy host, and request execution.
//
// The service builds one client, with its configuration store as the
// parameter reader; tests and tools build their own, each with its own HTTP
// client. Every method is thread-safe; Init is meant to run before other
// threads use the value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "locking/mutex.h"
#include "search_store/host_selection.h"
#include "search_store/requests.h"
#include "search_store/types.h"
#include "tls/tls.h"

namespace search_store {

namespace detail {
class Transport;
}

using tls::FileExists;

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
  // The steady clock of host selection: the age of the last successful
  // answer, the pauses between probes of a down host.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Whether a configuration store is named at all. Without one the settings
  // come from the environment at once; empty counts as configured.
  std::function<bool()> storeConfigured;
  // When set, every exchange goes through it instead of an HTTP client built
  // from the configuration (tests script the hosts' answers with it).
  std::shared_ptr<detail::Transport> transport;
  // AGGREGATOR_REQUIRE_TLS: Init refuses a secure mode "no" or a host given
  // with http:// rather than reach the store in the clear.
  bool requireTLS = false;

  // No configuration store (the settings come from OS_URI and
  // OS_SECURE_MODE), real pauses and the steady clock. The service's entry
  // replaces readParam and storeConfigured with its configuration store's.
  static Deps Default();
};

// Pause between two attempts to read a parameter of the search store.
inline constexpr std::chrono::seconds kParamRetryPause{60};

// Reads one parameter with up to three attempts, 60 seconds apart (each
// failure is logged and followed by the pause). Returns the first value read,
// or the last value and error after the third failure or after a pause that a
// stop request cut short.
ConfigParam GetConfigParamWithRetry(std::string_view name, const Deps& deps);

// The hosts of a comma-separated list ("osuri", OS_URI) written with an
// http:// scheme in any letter case, as written, leading blanks dropped:
// they ask for plain HTTP whatever the secure mode says.
std::vector<std::string_view> PlainHttpHosts(std::string_view uris);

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

  // Host selection (see host_selection.h): probes the configured hosts that
  // are due (HEAD of the root; 200 takes a host as live), in list order. No
  // error while a host is live, so one host's loss does not make the store
  // down; else the verdict.
  errors::Err ProbeHosts();

  // The policy and the answer wait of ordinary requests; the entry sets them
  // before the client is used.
  void SetStoreSettings(const StoreSettings& settings);

  // Sends a request to a live host chosen by the policy (Store::Exec). A
  // request that gets no answer takes its host out until a probe finds it
  // again; a 5xx answer sends the next request to the next live host.
  ExecResult Exec(OSRequest& req) override;

  // Store::Send.
  errors::Err Send(OSRequest& req) override;

  // Creates the index with the given creation body unless it exists.
  errors::Err CheckAndCreateIndex(std::string_view index, std::string_view mapping);

  // Ends every request of this client in progress and fails later ones at
  // once: for a service that stops and cannot wait for a store that does
  // not answer.
  void AbortRequests();

  // The verdict, without probing: no error while a host is live (or before
  // the first probe).
  errors::Err LastVerdict() const;

  OSConfig GetConfig() const;
  void SetConfig(OSConfig config);
  // The host the next request goes to (with no host live, the last one
  // chosen), "" before the first successful probe.
  std::string Host() const;

  // The hosts taken as live, in list order.
  std::vector<std::string> LiveHosts() const;

 private:
  std::shared_ptr<detail::Transport> CurrentClient() const;
  // Hands the configured list to host selection.
  void SyncHostList(std::string_view scheme);

  Deps deps_;

  mutable locking::Mutex pauseMu_;
  std::function<bool(std::chrono::nanoseconds)> pause_
      AGG_GUARDED_BY(pauseMu_);  // empty: deps_.sleep

  mutable locking::Mutex configMu_;
  OSConfig Config AGG_GUARDED_BY(configMu_);

  mutable locking::Mutex clientMu_;
  std::shared_ptr<detail::Transport> Client AGG_GUARDED_BY(clientMu_);  // built once

  // Ordinary requests' and probes' answer wait, in milliseconds.
  std::atomic<std::int64_t> answerWaitMs_{std::chrono::milliseconds(kDefaultAnswerWait).count()};

  // The hosts' state, under its own short lock; never held across network
  // traffic.
  detail::HostSelection selection_;
};

}  // namespace search_store
