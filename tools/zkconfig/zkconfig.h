// zkconfig: reads and writes the service's parameters in the configuration
// tree, the way an operator would before starting the service.
//
// The command line is parsed into Args; Dial opens an authenticated session
// (mutual TLS with the service's certificate files, or the plain port); Set
// and Get work on the parameter nodes under a configuration path.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_store/config_store.h"
#include "config_store/zk/client.h"
#include "errors/errors.h"

namespace zkconfig {

enum class Verb { kSet, kGet };

struct Args {
  std::string servers{};   // "host:port[,host:port...]"; empty: from the environment
  bool plain = false;      // the plain port instead of mutual TLS
  std::string certsDir{};  // folder holding certs/ (empty: the working directory)
  Verb verb = Verb::kGet;
  // set: parameter names (as in the service's table) and their new data.
  std::vector<std::pair<std::string, std::string>> assignments{};
  // get: the parameter name.
  std::string name{};
};

// A usage error: the text says what is wrong with the command line.
struct Usage {
  std::string text;
};

// Parses the arguments after the program name. Names must be the service's
// parameters (any case; stored in lower case); a name may be set once per
// call; a value may be empty and may contain '='.
std::expected<Args, Usage> Parse(std::span<const std::string_view> argv);

// The server list when --server is not given: ZK_URI for TLS, ZK_PLAIN_URI
// for the plain port.
std::string_view ServerVariable(bool plain);

// The plain port carries the digest password in clear text: only to a
// server on this machine. Every entry of the list must be loopback on its
// face: an IPv4 address in 127.0.0.0/8, ::1 ("[::1]"), or the name
// "localhost" (any letter case) when every address it resolves to is
// loopback too. No other name is resolved to decide: what it resolves to
// now need not be what the client dials. The error names the first entry
// refused.
errors::Err CheckPlainServers(const std::string& servers);

// Connects to the servers and presents the digest identity. With TLS the
// certificate files are resolved like the service does (relative to the
// working directory first).
std::expected<std::unique_ptr<config_store::zk::Client>, errors::Err> Dial(
    const std::string& servers, bool plain, const config_store::DigestIdentity& identity);

// Writes each assignment under configPath, in order. Missing nodes (the
// configuration path and its ancestors included) are created with the
// identity's ACL; existing ones keep their ACL and get the new data. Stops
// at the first failure; the error names the node.
errors::Err Set(config_store::zk::Client& client, const config_store::DigestIdentity& identity,
                std::string_view configPath,
                const std::vector<std::pair<std::string, std::string>>& assignments);

// The parameter's data, or nullopt when its node does not exist.
std::expected<std::optional<std::string>, errors::Err> Get(config_store::zk::Client& client,
                                                           std::string_view configPath,
                                                           std::string_view name);

}  // namespace zkconfig
