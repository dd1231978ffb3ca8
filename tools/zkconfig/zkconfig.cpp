#include "zkconfig/zkconfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "config_store/params.h"
#include "config_store/tls.h"
#include "config_store/zk/net.h"

namespace zkconfig {

namespace {

namespace zk = config_store::zk;

std::unexpected<Usage> Fail(std::string text) { return std::unexpected(Usage{std::move(text)}); }

// The table's spelling of a parameter name, or nothing for an unknown one.
std::optional<std::string> ParamName(std::string_view name) {
  auto entry = config_store::IsValidParamName(name);
  if (!entry) return std::nullopt;
  return std::string(entry->name);
}

errors::Err NodeError(std::string_view what, const std::string& path, const errors::Err& err) {
  return errors::Plain(std::string(what) + " " + path + ": " + errors::Text(err));
}

// Creates the node with empty data unless it exists. Another client creating
// it in between is as good as finding it.
errors::Err Ensure(zk::Client& client, const std::string& path, const std::vector<zk::ACL>& acl) {
  auto exists = client.Exists(path);
  if (!exists) return NodeError("check", path, exists.error());
  if (*exists) return nullptr;
  auto made = client.Create(path, "", 0, acl);
  if (!made && zk::CodeOf(made.error()) != zk::Code::kNodeExists) {
    return NodeError("create", path, made.error());
  }
  return nullptr;
}

// An IPv4 address in 127.0.0.0/8 or the IPv6 loopback, as a literal.
bool LoopbackLiteral(const std::string& host) {
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool IsLocalhostName(std::string_view host) {
  constexpr std::string_view kName = "localhost";
  return host.size() == kName.size() &&
         std::equal(host.begin(), host.end(), kName.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

errors::Err CheckPlainServers(const std::string& servers) {
  auto refuse = [](std::string_view entry, std::string_view why) {
    return errors::Plain(
        "--plain sends the digest password in clear text, so it is refused for " +
        std::string(entry) + " (" + std::string(why) +
        "): only a loopback server (127.0.0.0/8, ::1, localhost) may be reached that way; use "
        "the TLS port (ZK_URI, without --plain)");
  };
  for (const std::string& raw : config_store::SplitServers(servers)) {
    const std::string_view entry = TrimBlanks(raw);
    auto hp = zk::SplitHostPort(entry, 2181);
    if (!hp) return refuse(entry, errors::Text(hp.error()));
    if (LoopbackLiteral(hp->host)) continue;
    if (!IsLocalhostName(hp->host)) return refuse(entry, "not a loopback address");
    auto resolved = zk::Resolve(*hp);
    if (!resolved) return refuse(entry, errors::Text(resolved.error()));
    for (const zk::Endpoint& ep : *resolved) {
      if (!LoopbackLiteral(ep.ip)) return refuse(entry, "localhost resolves to " + ep.ip);
    }
  }
  return nullptr;
}

std::expected<Args, Usage> Parse(std::span<const std::string_view> argv) {
  Args args;
  std::size_t i = 0;
  for (; i < argv.size() && argv[i].starts_with("-"); ++i) {
    const std::string_view flag = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argv.size() || argv[i + 1].empty()) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (flag == "--server") {
      auto v = value();
      if (!v) return Fail("--server needs host:port");
      args.servers = *v;
    } else if (flag == "--certs-dir") {
      auto v = value();
      if (!v) return Fail("--certs-dir needs a folder");
      args.certsDir = *v;
    } else if (flag == "--plain") {
      args.plain = true;
    } else {
      return Fail("unknown option " + std::string(flag));
    }
  }
  if (i == argv.size()) return Fail("missing command (set or get)");
  const std::string_view verb = argv[i++];
  const auto rest = argv.subspan(i);

  if (verb == "get") {
    args.verb = Verb::kGet;
    if (rest.size() != 1) return Fail("get takes one parameter name");
    auto name = ParamName(rest[0]);
    if (!name) return Fail("unknown parameter " + std::string(rest[0]));
    args.name = *name;
    return args;
  }
  if (verb != "set") return Fail("unknown command " + std::string(verb));

  args.verb = Verb::kSet;
  if (rest.empty()) return Fail("set needs at least one name=value");
  std::set<std::string> seen;
  for (std::string_view kv : rest) {
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) return Fail("not name=value: " + std::string(kv));
    auto name = ParamName(kv.substr(0, eq));
    if (!name) return Fail("unknown parameter " + std::string(kv.substr(0, eq)));
    // Two values for one node in one call is a mistake in the caller's
    // script, not a request for the last one.
    if (!seen.insert(*name).second) return Fail(*name + " is given twice");
    args.assignments.emplace_back(*name, std::string(kv.substr(eq + 1)));
  }
  return args;
}

std::string_view ServerVariable(bool plain) { return plain ? "ZK_PLAIN_URI" : "ZK_URI"; }

std::expected<std::unique_ptr<zk::Client>, errors::Err> Dial(
    const std::string& servers, bool plain, const config_store::DigestIdentity& identity) {
  zk::Options opts;
  opts.servers = config_store::SplitServers(servers);
  // A one-shot command: a session that outlives short pauses, and a failure
  // after about one pass over the servers when none answers.
  opts.sessionTimeout = std::chrono::seconds(10);
  opts.connectTimeout = std::chrono::seconds(3);
  opts.establishTimeout = std::chrono::seconds(5);
  opts.dialer = plain ? zk::PlainDialer() : config_store::TlsDialer();
  auto client = zk::Client::Connect(std::move(opts));
  if (!client) {
    return std::unexpected(
        errors::Plain("connect " + servers + ": " + errors::Text(client.error())));
  }
  // The first request is the authentication, so it also tells whether any
  // server answers. Error texts carry the user, never the password.
  if (auto err = (*client)->AddAuth("digest", identity.user + ":" + identity.password)) {
    (*client)->Close();
    const std::string what = zk::CodeOf(err) == zk::Code::kNoServer
                                 ? "connect " + servers
                                 : "authenticate as " + identity.user + " at " + servers;
    return std::unexpected(errors::Plain(what + ": " + errors::Text(err)));
  }
  return std::move(*client);
}

errors::Err Set(zk::Client& client, const config_store::DigestIdentity& identity,
                std::string_view configPath,
                const std::vector<std::pair<std::string, std::string>>& assignments) {
  const std::vector<zk::ACL> acl = {config_store::DigestACL(identity)};
  // Every ancestor of the parameter nodes, from the top.
  for (std::size_t slash = configPath.find('/', 1);; slash = configPath.find('/', slash + 1)) {
    const std::string path(configPath.substr(0, slash));
    if (auto err = Ensure(client, path, acl)) return err;
    if (slash == std::string_view::npos) break;
  }
  for (const auto& [name, value] : assignments) {
    const std::string node = std::string(configPath) + "/" + name;
    auto exists = client.Exists(node);
    if (!exists) return NodeError("check", node, exists.error());
    if (!*exists) {
      auto made = client.Create(node, value, 0, acl);
      if (made) continue;
      if (zk::CodeOf(made.error()) != zk::Code::kNodeExists) {
        return NodeError("create", node, made.error());
      }
      // Created by someone else in between: overwrite it like an existing one.
    }
    if (auto set = client.Set(node, value); !set) return NodeError("set", node, set.error());
  }
  return nullptr;
}

std::expected<std::optional<std::string>, errors::Err> Get(zk::Client& client,
                                                           std::string_view configPath,
                                                           std::string_view name) {
  const std::string node = std::string(configPath) + "/" + std::string(name);
  auto got = client.Get(node);
  if (got) return std::move(got->data);
  if (zk::CodeOf(got.error()) == zk::Code::kNoNode) return std::nullopt;
  return std::unexpected(NodeError("read", node, got.error()));
}

}  // namespace zkconfig
