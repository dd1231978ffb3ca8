// zkconfig against the local stack's ZooKeeper: writes go over mutual TLS
// with the service's certificate files, as the run script does; each test
// works under a root of its own and removes it afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "stack_env.h"
#include "zkconfig/zkconfig.h"

namespace zkconfig {
namespace {

namespace fs = std::filesystem;
namespace zk = config_store::zk;
using testsupport::Stack;

class ZkconfigStackTest : public testing::Test {
 protected:
  void SetUp() override {
    // Under CTest the stack fixture has brought the stack up and the test
    // must run; started by hand, the test is skipped without a stack.
    const bool byHand = std::getenv("AGG_SOURCE_DIR") == nullptr;
    if (byHand) ::setenv("AGG_SOURCE_DIR", ZKCONFIG_SOURCE_DIR, 1);
    if (Stack("ZK_URI").empty() || Stack("STACK_CERTS_DIR").empty()) {
      if (byHand) GTEST_SKIP() << "the local stack is not up (scripts/stack up)";
      FAIL() << "the local stack's settings are missing (scripts/stack env)";
    }
    saved_ = fs::current_path();
    fs::current_path(Stack("STACK_CERTS_DIR"));  // where certs/ is found
    identity_ = {Stack("ZK_DIGEST_USER"), Stack("ZK_DIGEST_PASSWORD")};
    auto c = Dial(Stack("ZK_URI"), false, identity_);
    ASSERT_TRUE(c.has_value()) << errors::Text(c.error());
    owner_ = std::move(*c);
  }

  void TearDown() override {
    if (owner_) {
      DeleteTree(root_);
      owner_->Close();
    }
    if (!saved_.empty()) fs::current_path(saved_);
  }

  void DeleteTree(const std::string& path) {
    auto children = owner_->Children(path);
    if (!children) return;
    for (const auto& c : *children) DeleteTree(path + "/" + c);
    owner_->Delete(path);
  }

  std::optional<std::string> Read(const std::string& name) {
    auto v = Get(*owner_, config_, name);
    EXPECT_TRUE(v.has_value()) << errors::Text(v.error());
    return v ? *v : std::nullopt;
  }

  const std::string root_ = "/zkconfig-test-" + std::to_string(::getpid());
  const std::string config_ = root_ + "/vorn/config";
  fs::path saved_;
  config_store::DigestIdentity identity_;
  std::unique_ptr<zk::Client> owner_;
};

TEST_F(ZkconfigStackTest, SetBuildsTheTreeThenOverwritesInPlace) {
  ASSERT_EQ(Set(*owner_, identity_, config_, {{"osuri", "h:1"}, {"loglevel", "debug"}}), nullptr);
  EXPECT_EQ(Read("osuri"), "h:1");
  EXPECT_EQ(Read("loglevel"), "debug");
  // Every node it made, the ancestors included, is the identity's alone.
  for (const std::string& path :
       {root_, root_ + "/vorn", config_, config_ + "/osuri", config_ + "/loglevel"}) {
    auto acl = owner_->GetACL(path);
    ASSERT_TRUE(acl.has_value()) << path << ": " << errors::Text(acl.error());
    EXPECT_EQ(acl->acl, std::vector<zk::ACL>{config_store::DigestACL(identity_)}) << path;
  }

  // Existing nodes take the new data; untouched ones keep theirs; an empty
  // value is stored as such.
  ASSERT_EQ(Set(*owner_, identity_, config_, {{"osuri", "a=b"}, {"kafkauri", ""}}), nullptr);
  EXPECT_EQ(Read("osuri"), "a=b");
  EXPECT_EQ(Read("kafkauri"), "");
  EXPECT_EQ(Read("loglevel"), "debug");
  // A parameter nobody wrote reads as absent, not as empty.
  EXPECT_EQ(Read("rsa"), std::nullopt);
}

TEST_F(ZkconfigStackTest, AnotherIdentityCannotOverwrite) {
  ASSERT_EQ(Set(*owner_, identity_, config_, {{"osuri", "mine"}}), nullptr);
  const config_store::DigestIdentity other{identity_.user + "-other", "not-the-password"};
  auto c = Dial(Stack("ZK_URI"), false, other);
  ASSERT_TRUE(c.has_value()) << errors::Text(c.error());
  errors::Err err = Set(**c, other, config_, {{"osuri", "theirs"}});
  (*c)->Close();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::Text(err).find(config_ + "/osuri"), std::string::npos) << errors::Text(err);
  EXPECT_EQ(Read("osuri"), "mine");
}

TEST_F(ZkconfigStackTest, UnreachableServerFailsWithoutTheSecret) {
  // Port 1 on loopback: nothing listens there.
  auto c = Dial("localhost:1", false, identity_);
  ASSERT_FALSE(c.has_value());
  const std::string text = errors::Text(c.error());
  EXPECT_NE(text.find("connect localhost:1"), std::string::npos) << text;
  EXPECT_EQ(text.find(identity_.password), std::string::npos);
}

}  // namespace
}  // namespace zkconfig
