// zkconfig: writes and reads the service's parameters in the configuration
// tree (/halvex/vorn/config), authenticated with the service's digest identity.
//
//   zkconfig [--server H:P[,H:P...]] [--plain] [--certs-dir DIR] set name=value ...
//   zkconfig [--server H:P[,H:P...]] [--plain] [--certs-dir DIR] get name
//
// By default it dials ZK_URI over mutual TLS with the service's certificate
// files (certs/... under --certs-dir or the working directory, else under
// /etc/opt/marnex/vorn/); --plain dials ZK_PLAIN_URI without TLS, and
// only servers on loopback: the digest password would cross the network in
// clear text. The identity comes from ZK_DIGEST_USER and ZK_DIGEST_PASSWORD
// (or ZK_DIGEST_FILE); nodes it creates carry that identity's ACL.
//
// Exit status: 0 done, 1 failed (--plain to a server that is not loopback
// included; nothing is sent), 2 bad command line, 3 `get` of a parameter
// that is not in the tree (the service would create it with its default).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config_store/config_store.h"
#include "config_store/params.h"
#include "zkconfig/zkconfig.h"

namespace {

constexpr const char* kUsage =
    "usage: zkconfig [--server H:P[,H:P...]] [--plain] [--certs-dir DIR] set name=value ...\n"
    "       zkconfig [--server H:P[,H:P...]] [--plain] [--certs-dir DIR] get name\n";

int Failed(const std::string& text) {
  std::fprintf(stderr, "zkconfig: %s\n", text.c_str());
  return 1;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> words(argv + 1, argv + argc);
  for (auto w : words) {
    if (w == "-h" || w == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  auto args = zkconfig::Parse(words);
  if (!args) {
    std::fprintf(stderr, "zkconfig: %s\n%s", args.error().text.c_str(), kUsage);
    return 2;
  }

  if (args->servers.empty()) {
    const std::string_view var = zkconfig::ServerVariable(args->plain);
    args->servers = Getenv(std::string(var).c_str());
    if (args->servers.empty()) {
      std::fprintf(stderr, "zkconfig: no server (--server or %s)\n%s", std::string(var).c_str(),
                   kUsage);
      return 2;
    }
  }
  if (!args->certsDir.empty() && ::chdir(args->certsDir.c_str()) != 0) {
    return Failed("certificate folder " + args->certsDir + ": " + std::strerror(errno));
  }
  auto identity = config_store::LoadDigestIdentity(Getenv);
  if (!identity) return Failed(errors::Text(identity.error()));
  if (args->plain) {
    if (auto err = zkconfig::CheckPlainServers(args->servers)) return Failed(errors::Text(err));
  }

  auto client = zkconfig::Dial(args->servers, args->plain, *identity);
  if (!client) return Failed(errors::Text(client.error()));

  int status = 0;
  const std::string_view config = config_store::Paths::config;
  if (args->verb == zkconfig::Verb::kSet) {
    if (auto err = zkconfig::Set(**client, *identity, config, args->assignments)) {
      status = Failed(errors::Text(err));
    }
  } else {
    auto value = zkconfig::Get(**client, config, args->name);
    if (!value) {
      status = Failed(errors::Text(value.error()));
    } else if (!*value) {
      std::fprintf(stderr, "zkconfig: %s is not set\n", args->name.c_str());
      status = 3;
    } else {
      std::printf("%s\n", (*value)->c_str());
    }
  }
  (*client)->Close();
  return status;
}
