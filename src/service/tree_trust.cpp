#include "service/tree_trust.h"

#include <algorithm>
#include <cctype>

#include "config_store/trust.h"
#include "logging/logging.h"
#include "search_store/opensearch.h"

namespace service {
namespace {

const logging::LogFields kTrustLog{logging::mod::AGGREGATOR, logging::op::INIT};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Env(const Getenv& getenv, const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

struct Source {
  std::string list;
  std::string mode;
  const char* listFrom;
  const char* modeFrom;
};

// The list and mode as the client takes them: the tree's list when it reads
// non-empty, with the tree's mode (a failed read leaves it empty); else both
// from the environment.
Source Resolve(const TreeReader& read, bool storeConfigured, const Getenv& getenv,
               const char* listParam, const char* modeParam, const char* listEnv,
               const char* modeEnv) {
  if (storeConfigured && read) {
    auto list = read(listParam);
    if (list && !list->empty()) {
      auto mode = read(modeParam);
      return {*list, mode ? *mode : std::string(), "tree parameter", "tree parameter"};
    }
  }
  return {Env(getenv, listEnv), Env(getenv, modeEnv), "", ""};
}

std::string Where(const char* from, const char* param, const char* env) {
  return std::string(*from != '\0' ? from : "") + (*from != '\0' ? " " : "") +
         (*from != '\0' ? param : env);
}

constexpr std::string_view kAllow = ", or AGGREGATOR_REQUIRE_TLS=no to allow plain connections";

}  // namespace

std::vector<std::string> PlainConnections(const TreeReader& read, bool storeConfigured,
                                          const Getenv& getenv) {
  std::vector<std::string> out;
  const Source os =
      Resolve(read, storeConfigured, getenv, "osuri", "ossecuremode", "OS_URI", "OS_SECURE_MODE");
  if (!os.list.empty()) {
    if (Lower(os.mode) == "no") {
      out.push_back("the search store's secure mode is \"no\" (" +
                    Where(os.modeFrom, "ossecuremode", "OS_SECURE_MODE") + ") for " + os.list +
                    "; set it to \"yes\"" + std::string(kAllow));
    }
    // Hosts are host:port; one written with a scheme asks for plain HTTP.
    for (std::string_view host : search_store::PlainHttpHosts(os.list)) {
      out.push_back("the search store host " + std::string(host) + " (" +
                    Where(os.listFrom, "osuri", "OS_URI") +
                    ") names plain HTTP; give it as host:port" + std::string(kAllow));
    }
  }
  const Source kafka = Resolve(read, storeConfigured, getenv, "kafkauri", "kafkasecuremode",
                               "KAFKA_URI", "KAFKA_SECURE_MODE");
  if (!kafka.list.empty() && Lower(kafka.mode) == "no") {
    out.push_back("the broker's secure mode is \"no\" (" +
                  Where(kafka.modeFrom, "kafkasecuremode", "KAFKA_SECURE_MODE") + ") for " +
                  kafka.list + "; set it to \"yes\"" + std::string(kAllow));
  }
  return out;
}

std::string CheckTrustAtStart(const Settings& settings, config_store::ConfigStore& config,
                              const Getenv& getenv) {
  auto env = [&](const char* name) { return Env(getenv, name); };
  if (auto exposed = config_store::DigestFileExposure(env)) kTrustLog.WarnAlwaysf("%s", *exposed);

  std::string refused;
  if (settings.requireTLS) {
    // The reads create missing parameters with their defaults, as the
    // clients' reads would a moment later.
    TreeReader read = [&config](std::string_view name) { return config.GetConfigParam(name); };
    for (const std::string& p : PlainConnections(read, config.Configured(), getenv)) {
      refused += (refused.empty() ? "" : "; ") + p;
    }
  }

  // After the reads above, so that the nodes they created are judged too.
  if (auto store = config.Handle()) {
    auto identity = config_store::LoadDigestIdentity(env);
    std::optional<config_store::DigestIdentity> own;
    if (identity) own = *identity;
    for (const auto& f : config_store::CheckParamAcls(*store, own, settings.treeWriters)) {
      kTrustLog.WarnAlwaysf("%s", config_store::FindingText(f));
    }
  }
  return refused;
}

}  // namespace service
