#include "service/check_config.h"

#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_store/config_store.h"
#include "config_store/params.h"
#include "config_store/trust.h"
#include "kafka/kafka.h"
#include "logging/logging.h"
#include "search_store/search_store.h"
#include "service/gate.h"
#include "service/http_server.h"
#include "service/tree_trust.h"
#include "tls/pem.h"
#include "tls/process_policy.h"
#include "tls/tls.h"

namespace service {
namespace {

class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {}
  void Ok(const std::string& text) { Line("ok", text); }
  void Warning(const std::string& text) {
    ++warnings_;
    Line("warning", text);
  }
  void Error(const std::string& text) {
    ++errors_;
    Line("error", text);
  }
  int Finish() {
    std::fprintf(out_, "%d errors, %d warnings\n", errors_, warnings_);
    std::fflush(out_);
    return errors_ > 0 ? 1 : 0;
  }

 private:
  void Line(const char* what, const std::string& text) {
    std::fprintf(out_, "%s: %s\n", what, text.c_str());
    std::fflush(out_);
  }
  std::FILE* out_;
  int errors_ = 0, warnings_ = 0;
};

std::string Env(const Getenv& getenv, const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

// Runs `fn` on a thread of its own and waits at most `limit`; nullopt when
// it did not end by then. A task that answered is joined here. One that did
// not is in a call of a store's client that nothing interrupts (a
// connection, an HTTP request, a librdkafka request): it is left to finish
// on its own, since joining it would hold the check past its limit; the
// command ends the process right after its report (main's _Exit).
template <typename T, typename F>
std::optional<T> Bounded(std::chrono::seconds limit, F fn) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  std::future<T> result = task->get_future();
  std::thread worker([task] { (*task)(); });
  if (result.wait_for(limit) != std::future_status::ready) {
    worker.detach();
    return std::nullopt;
  }
  worker.join();
  return result.get();
}

// The certificates of a PEM file; -1 when it cannot be read.
int CountCertificates(const std::string& path, X509_STORE* into) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) return -1;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, tls::NoPassphrase, nullptr)) {
    if (into != nullptr) X509_STORE_add_cert(into, cert);
    X509_free(cert);
    ++n;
  }
  tls::DrainSslErrors();
  return n;
}

// Whether the CA file's certificates sign the client certificate.
std::optional<std::string> ClientCertificateUnverified(X509_STORE* cas,
                                                       const std::string& certFile) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(certFile.c_str(), "r"), BIO_free);
  if (!bio) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, tls::NoPassphrase, nullptr), X509_free);
  if (!cert) return std::nullopt;
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), cas, cert.get(), nullptr);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  std::string why = ok ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  tls::DrainSslErrors();
  if (ok) return std::nullopt;
  return why;
}

void CheckCertificates(Report& r) {
  const tls::CertFiles files = tls::ResolveCertFiles();
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> cas(X509_STORE_new(), X509_STORE_free);
  const int n = CountCertificates(files.caFile, cas.get());
  bool casUsable = false;
  if (n < 0) {
    r.Error("CA file " + files.caFile + " cannot be read: " + std::strerror(errno));
  } else if (n == 0) {
    r.Error("CA file " + files.caFile + " holds no PEM certificate");
  } else {
    casUsable = true;
    r.Ok("CA file " + files.caFile + ": " + std::to_string(n) + " certificates");
  }
  auto pair = tls::LoadKeyPair(files.certFile, files.keyFile);
  if (!pair) {
    r.Error("certificate " + files.certFile + " and key " + files.keyFile + ": " +
            errors::Text(pair.error()));
  } else {
    r.Ok("certificate " + files.certFile + " and key " + files.keyFile + " form a pair");
    if (casUsable) {
      if (auto why = ClientCertificateUnverified(cas.get(), files.certFile)) {
        r.Warning("certificate " + files.certFile + " is not signed by a CA of " + files.caFile +
                  " (" + *why + "); fine only if the stores trust another CA");
      }
    }
  }
  if (auto exposed = tls::KeyFileExposure(files.keyFile)) r.Warning(*exposed);
}

void CheckTLSPolicy(Report& r, const Getenv& getenv) {
  const std::string path = tls::getTLSConfigPath("server");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!Env(getenv, "VORN_TLS_POLICY_FILE").empty()) {
      r.Error("TLS policy file " + path +
              " (VORN_TLS_POLICY_FILE) cannot be read: " + std::strerror(errno));
    } else {
      r.Ok("no TLS policy file " + path + ": TLS 1.2 to TLS 1.3, default curves");
    }
    return;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const tls::Policy defaults = tls::ParsePolicy({});
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::string body = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    const tls::Policy one = tls::ParsePolicy(body);
    // A curve line that is understood leaves one curve; any other line keeps
    // the default list.
    bool understood = one.curves.size() == 1;
    if (body.starts_with("min_version=")) {
      understood = one.minVersion != defaults.minVersion || body == "min_version=TLS12";
    } else if (body.starts_with("max_version=")) {
      understood = one.maxVersion != defaults.maxVersion || body == "max_version=TLS13";
    }
    if (!understood) {
      r.Warning("TLS policy file " + path + " line " + std::to_string(number) + " \"" + body +
                "\" is not understood and is ignored");
    }
  }
  const tls::Policy p = tls::ParsePolicy(text);
  // The start refuses a policy that cannot be applied, and warns of one
  // that admits versions below TLS 1.2.
  if (p.minVersion > p.maxVersion) {
    r.Error("TLS policy file " + path + ": min_version is above max_version");
  } else if (errors::Err problem = tls::PolicyProblem(p)) {
    r.Error("TLS policy file " + path + " cannot be applied: " + errors::Text(problem));
  } else {
    r.Ok("TLS policy file " + path + ": curves " + tls::GroupList(p.curves));
  }
  if (tls::AdmitsLegacyVersions(p)) {
    r.Warning("TLS policy file " + path + " admits TLS versions below TLS 1.2 (min_version=" +
              std::string(tls::VersionName(p.minVersion)) + ")");
  }
}

void CheckListenAddress(Report& r, const char* setting, const std::string& addr) {
  auto parsed = ParseListenAddress(addr);
  if (!parsed) return;  // reported with the settings
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(parsed->port);
  if (int rc = ::getaddrinfo(parsed->host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    r.Error(std::string(setting) + "=" + addr + ": " + ::gai_strerror(rc));
    return;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, ::freeaddrinfo);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.Error(std::string(setting) + "=" + addr + ": socket: " + std::strerror(errno));
    return;
  }
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const int rc = ::bind(fd, found->ai_addr, found->ai_addrlen);
  const int saved = errno;
  ::close(fd);
  if (rc == 0) {
    r.Ok(std::string(setting) + "=" + addr + " can be listened on");
  } else if (saved == EADDRINUSE) {
    r.Warning(std::string(setting) + "=" + addr +
              " is in use (the service may be running already)");
  } else {
    r.Error(std::string(setting) + "=" + addr + " cannot be listened on: " + std::strerror(saved));
  }
}

bool IsServiceParam(std::string_view name) {
  static constexpr std::string_view kRead[] = {"osuri", "ossecuremode", "kafkauri",
                                               "kafkasecuremode", "loglevel"};
  for (std::string_view r : kRead) {
    if (r == name) return true;
  }
  return false;
}

// The tree's parameters as read now: value, or the error of the read.
using Snapshot = std::map<std::string, std::expected<std::string, errors::Err>, std::less<>>;

// Reads every parameter without creating anything; nullopt when the tree
// could not be asked (reported).
std::optional<Snapshot> ReadTree(Report& r, const Getenv& getenv,
                                 const std::vector<std::string>& writers) {
  const std::string uri = Env(getenv, "ZK_URI");
  if (uri.empty()) {
    r.Ok("no configuration store (ZK_URI not set): OS_URI and KAFKA_URI are used");
    return std::nullopt;
  }
  auto identity = config_store::LoadDigestIdentity([&](const char* n) { return Env(getenv, n); });
  if (!identity) {
    r.Warning("no digest identity of the configuration tree: " + errors::Text(identity.error()) +
              " (the service then creates nothing in the tree)");
  }
  // Written by the reading thread, read here only once it has answered.
  auto acls = std::make_shared<std::vector<config_store::AclFinding>>();
  auto read = Bounded<std::expected<Snapshot, std::string>>(
      kCheckStoreLimit,
      [uri, acls, writers, id = identity ? std::optional(*identity) : std::nullopt]()
          -> std::expected<Snapshot, std::string> {
        auto store = config_store::ZkStoreFactory()(config_store::SplitServers(uri));
        if (!store) return std::unexpected(errors::Text(store.error()));
        std::shared_ptr<config_store::Store> s = *store;
        if (id) {
          if (auto err = s->AddAuth("digest", id->user + ":" + id->password)) {
            s->Close();
            return std::unexpected("authentication: " + errors::Text(err));
          }
        }
        Snapshot out;
        for (const config_store::ParamEntry& p : config_store::ParamTable()) {
          // Only what the service reads: other parameters of the product
          // may hold secrets.
          if (!IsServiceParam(p.name)) continue;
          const std::string path =
              std::string(config_store::Paths::config) + "/" + std::string(p.name);
          auto exists = s->Exists(path);
          if (!exists) {
            s->Close();
            return std::unexpected(path + ": " + errors::Text(exists.error()));
          }
          if (!*exists) {
            out.emplace(std::string(p.name),
                        std::unexpected(errors::Plain("missing: the service creates it with \"" +
                                                      std::string(p.defaultValue) + "\"")));
            continue;
          }
          auto v = s->Get(path);
          if (!v) {
            s->Close();
            return std::unexpected(path + ": " + errors::Text(v.error()));
          }
          out.emplace(std::string(p.name), *v);
        }
        *acls = config_store::CheckParamAcls(*s, id, writers);
        s->Close();
        return out;
      });
  if (!read) {
    r.Error("configuration store " + uri + ": no answer within " +
            std::to_string(kCheckStoreLimit.count()) + " s");
    return std::nullopt;
  }
  if (!*read) {
    r.Error("configuration store " + uri + ": " + read->error());
    return std::nullopt;
  }
  for (const auto& [name, value] : **read) {
    if (value) {
      r.Ok("tree parameter " + name + " = \"" + *value + "\"");
    } else {
      r.Ok("tree parameter " + name + " " + errors::Text(value.error()));
    }
  }
  // Anyone may write: an error, as it lets anyone turn TLS off or send the
  // documents elsewhere. Another writer: a warning (the tree is shared).
  for (const config_store::AclFinding& f : *acls) {
    if (f.what == config_store::AclFinding::What::kWorldWritable) {
      r.Error(config_store::FindingText(f));
    } else {
      r.Warning(config_store::FindingText(f));
    }
  }
  if (auto level = (*read)->find("loglevel"); level != (*read)->end() && level->second) {
    if (!logging::ParseLevel(*level->second)) {
      r.Warning("tree parameter loglevel \"" + *level->second + "\" is not a level");
    }
  }
  return std::move(**read);
}

// A reader of the snapshot for the store clients: a parameter missing or
// unreadable fails, so that the client takes its environment fallback.
std::function<std::expected<std::string, errors::Err>(std::string_view)> SnapshotReader(
    std::shared_ptr<const Snapshot> tree) {
  return [tree](std::string_view name) -> std::expected<std::string, errors::Err> {
    if (!tree) return std::unexpected(errors::Plain("no configuration store"));
    auto it = tree->find(name);
    if (it == tree->end()) return std::unexpected(errors::Plain("Invalid config parameter"));
    return it->second;
  };
}

void CheckSearchStore(Report& r, const std::shared_ptr<const Snapshot>& tree) {
  auto verdict = Bounded<std::string>(kCheckStoreLimit, [tree]() -> std::string {
    search_store::Deps deps = search_store::Deps::Default();
    deps.readParam = SnapshotReader(tree);
    deps.storeConfigured = [configured = tree != nullptr] { return configured; };
    deps.sleep = [](std::chrono::nanoseconds) { return false; };  // no retries
    auto os = std::make_shared<search_store::OpenSearch>(std::move(deps));
    if (auto err = os->Init()) return "error: " + errors::Text(err);
    if (auto err = os->ProbeHosts()) return "error: " + errors::Text(err);
    return "ok: " + os->Host();
  });
  if (!verdict) {
    r.Error("search store: no answer within " + std::to_string(kCheckStoreLimit.count()) + " s");
  } else if (verdict->starts_with("ok: ")) {
    r.Ok("search store answers at " + verdict->substr(4));
  } else {
    r.Error("search store: " + verdict->substr(7));
  }
}

void CheckBroker(Report& r, const std::shared_ptr<const Snapshot>& tree, const std::string& topic) {
  auto verdict = Bounded<std::string>(kCheckStoreLimit, [tree, topic]() -> std::string {
    kafka::ClientSetup setup;
    if (tree) setup.readParam = SnapshotReader(tree);
    setup.sleep = [](std::chrono::milliseconds) { return false; };  // no retries
    setup.clientAttempts = 1;
    setup.metadataRetries = 1;
    setup.metadataTimeout = std::chrono::seconds(3);
    // No option: no group is joined, nothing is read or committed.
    auto res = kafka::NewConsumer(topic, {}, setup);
    if (res.consumer) res.consumer->Close();
    if (res.err) return "error: " + errors::Text(res.err);
    return "ok";
  });
  if (!verdict) {
    r.Error("broker: no answer within " + std::to_string(kCheckStoreLimit.count()) + " s");
  } else if (*verdict == "ok") {
    r.Ok("broker answers (topic " + topic + ")");
  } else {
    r.Error("broker: " + verdict->substr(7));
  }
}

}  // namespace

int CheckConfig(const Getenv& getenv, std::FILE* out) {
  // The clients' own log lines would interleave with the report: their
  // failures come back as values and are reported here.
  logging::ClogInit({nullptr, "panic"});
  Report r(out);
  // As at the service's start: before any TLS context exists.
  if (errors::Err err = tls::ApplyTLSPolicyToProcess()) {
    r.Error("the TLS policy cannot be applied to the process: " + errors::Text(err));
  }

  const std::vector<std::string> problems = SettingProblems(getenv);
  for (const std::string& p : problems) r.Error(p);
  const Settings settings = Settings::FromEnvironment(getenv);
  if (problems.empty()) r.Ok("settings");

  CheckCertificates(r);
  CheckTLSPolicy(r, getenv);
  CheckListenAddress(r, "AGGREGATOR_HEALTH_ADDR", settings.service.healthAddr);
  if (settings.service.debugServer) {
    CheckListenAddress(r, "AGGREGATOR_DEBUG_ADDR", settings.service.debugAddr);
  } else {
    r.Ok("AGGREGATOR_DEBUG_ADDR=off: no debug server");
  }

  std::shared_ptr<const Snapshot> tree;
  if (auto read = ReadTree(r, getenv, settings.treeWriters))
    tree = std::make_shared<const Snapshot>(std::move(*read));
  if (auto exposed =
          config_store::DigestFileExposure([&](const char* n) { return Env(getenv, n); })) {
    r.Warning(*exposed);
  }
  if (settings.requireTLS) {
    const bool configured = !Env(getenv, "ZK_URI").empty();
    for (const std::string& p : PlainConnections(SnapshotReader(tree), configured, getenv)) {
      r.Error("plain connection refused (AGGREGATOR_REQUIRE_TLS=yes): " + p);
    }
  }
  CheckSearchStore(r, tree);
  CheckBroker(r, tree, settings.consumer.topic);
  return r.Finish();
}

}  // namespace service
