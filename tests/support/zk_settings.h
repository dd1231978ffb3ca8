// Test support: writes the service's parameters into the configuration tree
// of the local stack (plain port, digest identity of the stack), as an
// operator would before starting the service.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config_store/zk/proto.h"

namespace testsupport {

// Creates missing nodes under /halvex/vorn/config (with the digest ACL) and
// sets each name's data. Returns "" on success, else the error's text.
std::string WriteServiceSettings(const std::map<std::string, std::string>& params);

// The settings of a service run against the local stack: the broker over
// mutual TLS, the search store at `osuri` over mutual TLS ("" leaves it to
// each instance's OS_URI), debug logging.
std::string WriteStackServiceSettings(const std::string& osuri);

// Gives the parameter node `name` under /halvex/vorn/config the ACL `acl`
// (empty: the stack's digest identity alone), keeping its data: the node is
// deleted and created again, since the client sets no ACL. Returns "" on
// success, else the error's text.
std::string SetServiceSettingAcl(const std::string& name,
                                 const std::vector<config_store::zk::ACL>& acl);

// The ACL entry of the stack's digest identity, all permissions.
config_store::zk::ACL StackDigestAcl();

}  // namespace testsupport
