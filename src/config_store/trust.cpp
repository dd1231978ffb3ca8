#include "config_store/trust.h"

#include <array>

#include "tls/pem.h"

namespace config_store {

namespace {

constexpr std::array<std::string_view, 5> kTrustedNodes = {
    "/halvex/vorn/config/osuri",    "/halvex/vorn/config/ossecuremode",
    "/halvex/vorn/config/kafkauri", "/halvex/vorn/config/kafkasecuremode",
    "/halvex/vorn/config/loglevel",
};
static_assert(kTrustedNodes[4] == Paths::loglevel);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::span<const std::string_view> TrustedParamNodes() { return kTrustedNodes; }

bool MayChangeValue(const zk::ACL& entry) {
  return (entry.perms & (zk::perm::kWrite | zk::perm::kAdmin)) != 0;
}

std::string IdentityText(const zk::Id& id) { return id.scheme + ":" + id.id; }

std::vector<std::string> ParseTreeWriters(std::string_view list,
                                          std::vector<std::string>* problems) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = Trim(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size()) {
      if (problems != nullptr) {
        problems->push_back("AGGREGATOR_TREE_WRITERS entry \"" + std::string(entry) +
                            "\" is not scheme:id (for example digest:admin:<base64 hash>); "
                            "ignored");
      }
      continue;
    }
    out.emplace_back(entry);
  }
  return out;
}

std::vector<AclFinding> JudgeAcl(std::string_view node, const std::vector<zk::ACL>& acl,
                                 const std::optional<DigestIdentity>& own,
                                 std::span<const std::string> writers) {
  const std::string ownId = own ? IdentityText(DigestACL(*own).id) : std::string();
  std::vector<AclFinding> out;
  for (const zk::ACL& entry : acl) {
    if (!MayChangeValue(entry)) continue;
    const std::string who = IdentityText(entry.id);
    // A trusted writer may be named, but anyone is never trusted.
    if (entry.id == zk::Id{"world", "anyone"}) {
      out.push_back({AclFinding::What::kWorldWritable, std::string(node), who, {}});
      continue;
    }
    if (!ownId.empty() && who == ownId) continue;
    bool named = false;
    for (const std::string& w : writers) named = named || w == who;
    if (!named) out.push_back({AclFinding::What::kOtherWriter, std::string(node), who, {}});
  }
  return out;
}

std::vector<AclFinding> CheckParamAcls(Store& store, const std::optional<DigestIdentity>& own,
                                       std::span<const std::string> writers) {
  std::vector<AclFinding> out;
  for (std::string_view node : kTrustedNodes) {
    auto acl = store.GetACL(std::string(node));
    if (!acl) {
      if (zk::CodeOf(acl.error()) == zk::Code::kNoNode) continue;
      out.push_back(
          {AclFinding::What::kUnreadable, std::string(node), {}, errors::Text(acl.error())});
      continue;
    }
    auto found = JudgeAcl(node, *acl, own, writers);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

std::string FindingText(const AclFinding& f) {
  switch (f.what) {
    case AclFinding::What::kWorldWritable:
      return "Configuration node " + f.node +
             " may be written by anyone (world:anyone): whoever reaches ZooKeeper can redirect "
             "the service or turn its TLS off; remove that entry from the node's ACL";
    case AclFinding::What::kOtherWriter:
      return "Configuration node " + f.node + " may be written by " + f.identity +
             ", neither the service's identity nor named in AGGREGATOR_TREE_WRITERS: remove it "
             "from the node's ACL, or name it in AGGREGATOR_TREE_WRITERS if it is trusted";
    case AclFinding::What::kUnreadable:
      return "The ACL of configuration node " + f.node + " cannot be read (" + f.detail +
             "): who may change it is unknown; give the service's identity READ on it";
  }
  return {};
}

std::optional<std::string> DigestFileExposure(
    const std::function<std::string(const char*)>& getenv) {
  // As for the private key: the service still starts (the operator owns the
  // file), but says so.
  const std::string file = getenv("ZK_DIGEST_FILE");
  if (file.empty()) return std::nullopt;
  return tls::SecretFileExposure("digest file", file);
}

}  // namespace config_store
