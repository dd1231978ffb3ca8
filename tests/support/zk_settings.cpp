#include "zk_settings.h"

#include <algorithm>

#include "config_store/config_store.h"
#include "config_store/zk/client.h"
#include "stack_env.h"

namespace testsupport {

namespace {
// Options reaching every member of the stack's ensemble over the plain port
// ("host:port,host:port,...").
config_store::zk::Options StackMembers() {
  config_store::zk::Options opts;
  const std::string members = Stack("ZK_PLAIN_URI");
  for (std::size_t from = 0; from <= members.size();) {
    const std::size_t comma = std::min(members.find(',', from), members.size());
    if (comma > from) opts.servers.push_back(members.substr(from, comma - from));
    from = comma + 1;
  }
  return opts;
}
}  // namespace

std::string WriteServiceSettings(const std::map<std::string, std::string>& params) {
  auto client = config_store::zk::Client::Connect(StackMembers());
  if (!client) return errors::Text(client.error());
  config_store::DigestIdentity id{Stack("ZK_DIGEST_USER"), Stack("ZK_DIGEST_PASSWORD")};
  if (auto err = (*client)->AddAuth("digest", id.user + ":" + id.password)) {
    return errors::Text(err);
  }
  const std::vector<config_store::zk::ACL> acl = {config_store::DigestACL(id)};
  std::string path;
  for (const char* seg : {"/halvex", "/vorn", "/config"}) {
    path += seg;
    auto exists = (*client)->Exists(path);
    if (!exists) return errors::Text(exists.error());
    if (!*exists) {
      if (auto made = (*client)->Create(path, "", 0, acl); !made) {
        return errors::Text(made.error());
      }
    }
  }
  for (const auto& [name, value] : params) {
    std::string node = path + "/" + name;
    auto exists = (*client)->Exists(node);
    if (!exists) return errors::Text(exists.error());
    if (*exists) {
      if (auto set = (*client)->Set(node, value); !set) return errors::Text(set.error());
    } else if (auto made = (*client)->Create(node, value, 0, acl); !made) {
      return errors::Text(made.error());
    }
  }
  (*client)->Close();
  return "";
}

config_store::zk::ACL StackDigestAcl() {
  return config_store::DigestACL({Stack("ZK_DIGEST_USER"), Stack("ZK_DIGEST_PASSWORD")});
}

std::string SetServiceSettingAcl(const std::string& name,
                                 const std::vector<config_store::zk::ACL>& acl) {
  auto client = config_store::zk::Client::Connect(StackMembers());
  if (!client) return errors::Text(client.error());
  if (auto err = (*client)->AddAuth("digest",
                                    Stack("ZK_DIGEST_USER") + ":" + Stack("ZK_DIGEST_PASSWORD"))) {
    return errors::Text(err);
  }
  const std::string node = "/halvex/vorn/config/" + name;
  auto old = (*client)->Get(node);
  if (!old) return errors::Text(old.error());
  if (auto err = (*client)->Delete(node)) return errors::Text(err);
  const std::vector<config_store::zk::ACL> give =
      acl.empty() ? std::vector<config_store::zk::ACL>{StackDigestAcl()} : acl;
  if (auto made = (*client)->Create(node, old->data, 0, give); !made) {
    return errors::Text(made.error());
  }
  (*client)->Close();
  return "";
}

std::string WriteStackServiceSettings(const std::string& osuri) {
  return WriteServiceSettings({
      {"osuri", osuri},
      {"ossecuremode", "yes"},
      {"kafkauri", Stack("KAFKA_URI")},
      {"kafkasecuremode", "yes"},
      {"loglevel", "debug"},
  });
}

}  // namespace testsupport
