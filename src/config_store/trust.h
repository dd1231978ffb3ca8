// Who may change what the service reads from the shared tree, and how safe
// the secrets it holds at rest are. The tree is shared with the product's
// other services: a parameter node that others may write decides where the
// documents go and whether TLS is used, so its access control is looked at
// at start and by --check-config.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/config_store.h"
#include "config_store/zk/proto.h"
#include "config_store/zk_calls.h"

namespace config_store {

// The parameter nodes whose values the service reads.
std::span<const std::string_view> TrustedParamNodes();

// Whether an entry lets its identity change a node's value: WRITE, or ADMIN
// (which can grant itself WRITE). CREATE and DELETE act on children.
bool MayChangeValue(const zk::ACL& entry);

// "scheme:id" of an entry's identity, as AGGREGATOR_TREE_WRITERS names it.
std::string IdentityText(const zk::Id& id);

// AGGREGATOR_TREE_WRITERS: comma-separated "scheme:id" entries (spaces
// around an entry are ignored). `problems` gets one text per entry that is
// not of that form; those are left out.
std::vector<std::string> ParseTreeWriters(std::string_view list,
                                          std::vector<std::string>* problems = nullptr);

struct AclFinding {
  enum class What {
    kWorldWritable,  // world:anyone may change the value
    kOtherWriter,    // an identity other than the service's and the named writers may
    kUnreadable,     // the ACL could not be read: who may change the node is unknown
  };
  What what;
  std::string node;      // full path
  std::string identity;  // "scheme:id" (kWorldWritable, kOtherWriter)
  std::string detail;    // kUnreadable: the error's text
};

// The findings of one node's ACL. `own` is the service's digest identity
// (none: every writer counts as another's); `writers` the trusted others.
std::vector<AclFinding> JudgeAcl(std::string_view node, const std::vector<zk::ACL>& acl,
                                 const std::optional<DigestIdentity>& own,
                                 std::span<const std::string> writers);

// Reads and judges the ACL of every trusted parameter node; a node that does
// not exist has nothing to judge (the service creates it with its own ACL).
std::vector<AclFinding> CheckParamAcls(Store& store, const std::optional<DigestIdentity>& own,
                                       std::span<const std::string> writers);

// The finding as one line naming the node, the identity and what to do.
std::string FindingText(const AclFinding& f);

// A warning text when ZK_DIGEST_FILE names a file its group or others can
// read; nothing when it is private, unset or cannot be looked at.
std::optional<std::string> DigestFileExposure(
    const std::function<std::string(const char*)>& getenv);

}  // namespace config_store
