#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/logging.h"
#include "metrics/metrics.h"
#include "search_store/http_client.h"
#include "search_store/opensearch.h"
#include "tls/pem.h"
#include "tls/tls.h"

namespace search_store {
namespace {

const logging::LogFields kInitLog{logging::mod::ELASTICSEARCH, logging::op::INIT};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Deps Deps::Default() {
  return Deps{
      [](std::string_view) -> std::expected<std::string, errors::Err> {
        return std::unexpected(errors::New(errors::ErrConfigReadFailed, "no configuration store"));
      },
      [](std::chrono::nanoseconds d) {
        std::this_thread::sleep_for(d);
        return true;
      },
      [] { return std::chrono::steady_clock::now(); },
      [] { return false; },
      nullptr,
  };
}

std::vector<std::string_view> PlainHttpHosts(std::string_view uris) {
  std::vector<std::string_view> out;
  while (!uris.empty()) {
    const std::size_t comma = uris.find(',');
    std::string_view host = uris.substr(0, comma);
    uris.remove_prefix(comma == std::string_view::npos ? uris.size() : comma + 1);
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
    if (host.size() >= 7 && Lower(std::string(host.substr(0, 7))) == "http://") out.push_back(host);
  }
  return out;
}

ConfigParam GetConfigParamWithRetry(std::string_view name, const Deps& deps) {
  ConfigParam last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto got = deps.readParam(name);
    if (got) return ConfigParam{std::move(*got), nullptr};
    last = ConfigParam{std::string(), got.error()};
    kInitLog.Errorf("%s, retrying in %v for the %d time", errors::Text(last.err),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(kParamRetryPause),
                    attempt);
    if (!deps.sleep(kParamRetryPause)) break;
  }
  return last;
}

OpenSearch::OpenSearch() : OpenSearch(Deps::Default()) {}

OpenSearch::OpenSearch(Deps deps) : deps_(std::move(deps)), selection_(deps_.now) {}

OpenSearch::~OpenSearch() = default;

OSConfig OpenSearch::GetConfig() const {
  locking::MutexLock lk(configMu_);
  return Config;
}

void OpenSearch::SetConfig(OSConfig config) {
  locking::MutexLock lk(configMu_);
  Config = std::move(config);
}

errors::Err OpenSearch::LastVerdict() const { return selection_.Verdict(); }

std::string OpenSearch::Host() const { return selection_.Current(); }

std::vector<std::string> OpenSearch::LiveHosts() const { return selection_.LiveHosts(); }

void OpenSearch::SetStoreSettings(const StoreSettings& settings) {
  selection_.SetPolicy(settings.policy);
  answerWaitMs_ = std::chrono::milliseconds(settings.answerWait).count();
}

std::shared_ptr<detail::Transport> OpenSearch::CurrentClient() const {
  locking::MutexLock lk(clientMu_);
  return Client;
}

void OpenSearch::SetPause(std::function<bool(std::chrono::nanoseconds)> pause) {
  locking::MutexLock lk(pauseMu_);
  pause_ = std::move(pause);
}

errors::Err OpenSearch::Init() {
  OSConfig config;
  config.IsSecure = true;
  std::string mode;
  ConfigParam uris;
  if (deps_.storeConfigured && !deps_.storeConfigured()) {
    // Nothing to read and nothing to retry.
    kInitLog.Debug("No configuration store (ZK_URI not set): search store from OS_URI");
    config.URIs = Env("OS_URI");
    mode = Env("OS_SECURE_MODE");
  } else {
    Deps deps = deps_;
    {
      locking::MutexLock lk(pauseMu_);
      if (pause_) deps.sleep = pause_;
    }
    uris = GetConfigParamWithRetry("osuri", deps);
    config.URIs = uris.value;
    if (uris.err || config.URIs.empty()) {
      config.URIs = Env("OS_URI");
      mode = Env("OS_SECURE_MODE");
    } else {
      // A failed read leaves the mode empty, which keeps the secure mode.
      mode = GetConfigParamWithRetry("ossecuremode", deps).value;
    }
  }

  if (config.URIs.empty()) {
    SetConfig(config);
    kInitLog.Errorf("Invalid Opensearch details\n");
    return errors::New(errors::ErrOSInitFailed, "Invalid Opensearch details", uris.err);
  }
  if (Lower(mode) == "no") config.IsSecure = false;
  if (deps_.requireTLS) {
    std::string plain;
    if (!config.IsSecure) plain = "the secure mode is \"" + mode + "\"";
    for (std::string_view host : PlainHttpHosts(config.URIs)) {
      plain += (plain.empty() ? "" : "; ") + std::string("a host is given as ") +
               Lower(std::string(host));
    }
    if (!plain.empty()) {
      const std::string why =
          "Plain connection refused (AGGREGATOR_REQUIRE_TLS=yes): for the search store " + plain;
      kInitLog.Errorf("%s", why);
      return errors::New(errors::ErrOSInitFailed, why);
    }
  }
  // Plain HTTP is a choice the operator must see: documents and queries go
  // over the network readable by anyone on the path.
  metrics::Registry()
      .Gauge("plain_connections", "1 for each store reached without TLS (secure mode \"no\")",
             {{"store", "search"}})
      .Set(config.IsSecure ? 0 : 1);
  if (!config.IsSecure) {
    kInitLog.WarnAlwaysf("Search store reached without TLS (secure mode \"no\"): %s", config.URIs);
  }
  SetConfig(config);
  if (auto err = initClient()) {
    kInitLog.Errorf("Error while initializing http client\n");
    return err;
  }
  // The hosts' series of search_store_host_up exist (at 0) from here on.
  SyncHostList(CurrentClient()->Scheme());
  kInitLog.Debugf("Successfully configured open search params\n");
  return nullptr;
}

errors::Err OpenSearch::initClient() {
  const tls::CertFiles files = tls::ResolveCertFiles();
  const bool secure = GetConfig().IsSecure;
  locking::MutexLock lk(clientMu_);
  if (Client) return nullptr;
  if (deps_.transport) {
    Client = deps_.transport;
    return nullptr;
  }
  if (!secure) {
    Client = std::make_shared<detail::HttpClient>();
    return nullptr;
  }
  detail::TLSMaterial tls;
  auto ca = tls::ReadFile(files.caFile);
  if (!ca) {
    kInitLog.Errorf("Error while reading CA cert file, %v\n", ca.error());
    return ca.error();
  }
  tls.caPEM = std::move(*ca);
  auto pair = tls::LoadKeyPair(files.certFile, files.keyFile);
  if (!pair) {
    kInitLog.Errorf("Error while loading certificate and key pair, %v\n", pair.error());
    return pair.error();
  }
  tls.certPEM = std::move(pair->certPEM);
  tls.keyPEM = std::move(pair->keyPEM);
  tls.minVersion = tls::GetMinVersion("server");
  tls.maxVersion = tls::GetMaxVersion("server");
  tls.groups = tls::GroupList(tls::GetCurvePreferences("server"));
  Client = std::make_shared<detail::HttpClient>(std::move(tls));
  return nullptr;
}

void OpenSearch::AbortRequests() {
  if (auto client = CurrentClient()) client->Abort();
}

}  // namespace search_store
