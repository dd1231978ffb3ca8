// Who may write the parameter nodes: the judgement of one node's ACL, the
// AGGREGATOR_TREE_WRITERS list, and the digest file's mode.
#include "config_store/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

using config_store::AclFinding;
using config_store::zk::ACL;
using config_store::zk::Id;
namespace perm = config_store::zk::perm;

const config_store::DigestIdentity kOwn{"vorn", "secret"};
const std::string kNode = "/halvex/vorn/config/ossecuremode";

ACL Own(std::int32_t perms = perm::kAll) {
  ACL a = config_store::DigestACL(kOwn);
  a.perms = perms;
  return a;
}

struct JudgeCase {
  const char* name;
  std::vector<ACL> acl;
  std::vector<std::string> writers;
  bool withOwnIdentity;
  // The findings as what:identity.
  std::vector<std::string> expected;
};

std::string Short(const AclFinding& f) {
  switch (f.what) {
    case AclFinding::What::kWorldWritable: return "world:" + f.identity;
    case AclFinding::What::kOtherWriter: return "other:" + f.identity;
    case AclFinding::What::kUnreadable: return "unreadable";
  }
  return "?";
}

class JudgeAcl : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeAcl, FindsTheWritersThatAreNotTrusted) {
  const JudgeCase& c = GetParam();
  std::optional<config_store::DigestIdentity> own;
  if (c.withOwnIdentity) own = kOwn;
  std::vector<std::string> got;
  for (const auto& f : config_store::JudgeAcl(kNode, c.acl, own, c.writers)) {
    EXPECT_EQ(f.node, kNode);
    got.push_back(Short(f));
  }
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JudgeAcl,
    ::testing::Values(
        JudgeCase{"OwnIdentityOnly", {Own()}, {}, true, {}},
        JudgeCase{"WorldReadOnly", {Own(), ACL{perm::kRead, Id{"world", "anyone"}}}, {}, true, {}},
        JudgeCase{"WorldWrite",
                  {Own(), ACL{perm::kRead | perm::kWrite, Id{"world", "anyone"}}},
                  {},
                  true,
                  {"world:world:anyone"}},
        // ADMIN can set the ACL, and so give itself WRITE.
        JudgeCase{"WorldAdmin",
                  {ACL{perm::kAdmin, Id{"world", "anyone"}}},
                  {},
                  true,
                  {"world:world:anyone"}},
        // CREATE and DELETE act on children, not on the node's value.
        JudgeCase{"WorldCreateDelete",
                  {Own(), ACL{perm::kCreate | perm::kDelete, Id{"world", "anyone"}}},
                  {},
                  true,
                  {}},
        // Anyone stays reported even when named.
        JudgeCase{"WorldNamedAsWriter",
                  {ACL{perm::kAll, Id{"world", "anyone"}}},
                  {"world:anyone"},
                  true,
                  {"world:world:anyone"}},
        JudgeCase{"OtherDigestWriter",
                  {Own(), ACL{perm::kWrite, Id{"digest", "admin:abc="}}},
                  {},
                  true,
                  {"other:digest:admin:abc="}},
        JudgeCase{"OtherDigestWriterNamed",
                  {Own(), ACL{perm::kWrite, Id{"digest", "admin:abc="}}},
                  {"digest:admin:abc="},
                  true,
                  {}},
        // The same user name with another password is another identity.
        JudgeCase{"SameUserOtherHashNotNamed",
                  {Own(), ACL{perm::kWrite, Id{"digest", "admin:xyz="}}},
                  {"digest:admin:abc="},
                  true,
                  {"other:digest:admin:xyz="}},
        JudgeCase{
            "OtherSchemeReader", {Own(), ACL{perm::kRead, Id{"ip", "10.0.0.1"}}}, {}, true, {}},
        JudgeCase{"OtherSchemeWriter",
                  {Own(), ACL{perm::kWrite, Id{"ip", "10.0.0.0/8"}}},
                  {},
                  true,
                  {"other:ip:10.0.0.0/8"}},
        // Without an identity of its own every writer is another's.
        JudgeCase{
            "NoOwnIdentity", {Own()}, {}, false, {"other:" + config_store::IdentityText(Own().id)}},
        // The service's identity with another password is not the service.
        JudgeCase{"OwnUserOtherPassword",
                  {config_store::DigestACL({"vorn", "other"})},
                  {},
                  true,
                  {"other:" +
                   config_store::IdentityText(config_store::DigestACL({"vorn", "other"}).id)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseTreeWriters, KeepsSchemeIdEntriesAndReportsTheOthers) {
  std::vector<std::string> problems;
  auto got = config_store::ParseTreeWriters(" digest:admin:abc= ,ip:10.0.0.1,, admin,:x,digest:",
                                            &problems);
  EXPECT_EQ(got, (std::vector<std::string>{"digest:admin:abc=", "ip:10.0.0.1"}));
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find("\"admin\" is not scheme:id"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("\":x\""), std::string::npos) << problems[1];
  EXPECT_NE(problems[2].find("\"digest:\""), std::string::npos) << problems[2];
  EXPECT_TRUE(config_store::ParseTreeWriters("").empty());
}

TEST(FindingText, NamesTheNodeTheIdentityAndWhatToDo) {
  const std::map<AclFinding::What, std::vector<std::string>> expected = {
      {AclFinding::What::kWorldWritable,
       {kNode, "may be written by anyone (world:anyone)", "remove that entry"}},
      {AclFinding::What::kOtherWriter,
       {kNode, "may be written by digest:admin:abc=", "AGGREGATOR_TREE_WRITERS"}},
      {AclFinding::What::kUnreadable, {kNode, "cannot be read (zk: not authenticated)", "READ"}},
  };
  for (const auto& [what, parts] : expected) {
    const std::string text = config_store::FindingText(
        {what, kNode,
         what == AclFinding::What::kWorldWritable ? "world:anyone" : "digest:admin:abc=",
         "zk: not authenticated"});
    for (const std::string& p : parts) EXPECT_NE(text.find(p), std::string::npos) << text;
  }
}

TEST(DigestFileExposure, WarnsWhenGroupOrOthersCanRead) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("digest-mode-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "digest").string();
  std::ofstream(file) << "vorn:secret\n";
  auto env = [&](const char* name) { return std::string(name) == "ZK_DIGEST_FILE" ? file : ""; };
  for (mode_t mode : {0600, 0400, 0640, 0604, 0644}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    auto warning = config_store::DigestFileExposure(env);
    EXPECT_EQ(warning.has_value(), (mode & 044) != 0) << std::oct << mode;
  }
  EXPECT_EQ(config_store::DigestFileExposure(env).value_or(""),
            "digest file " + file +
                " is readable by group or others (mode 0644); it should be readable by the "
                "service's user only");
  // The secret itself is never part of the text.
  EXPECT_EQ(config_store::DigestFileExposure(env)->find("secret"), std::string::npos);
  EXPECT_FALSE(config_store::DigestFileExposure([](const char*) { return std::string(); }));
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(config_store::DigestFileExposure(env));
}

}  // namespace
