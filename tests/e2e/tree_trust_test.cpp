// Trust in the configuration tree against the real ZooKeeper of the stack:
// who may write the parameter nodes (the start's warnings, --check-config's
// error and warnings) and AGGREGATOR_REQUIRE_TLS refusing a plain connection
// that the tree asks for.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "aggregator_process.h"
#include "config_store/config_store.h"
#include "process.h"
#include "stack_env.h"
#include "zk_settings.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace zk = config_store::zk;
using testsupport::Stack;

const std::string kNodeDir = "/halvex/vorn/config/";

// A working directory with the service's certificate files, the key private.
struct CertDir {
  fs::path root;
  explicit CertDir(const std::string& name) {
    root = fs::temp_directory_path() / testsupport::UniqueName("tree-trust-" + name);
    fs::create_directories(root / "certs/rootCAs");
    for (auto [from, to] : {std::pair{"STACK_CA", "certs/rootCAs/SSCert.pem"},
                            std::pair{"STACK_CLIENT_CERT", "certs/servercert.pem"},
                            std::pair{"STACK_CLIENT_KEY", "certs/serverkey.pem"}}) {
      fs::copy_file(Stack(from), root / to);
      fs::permissions(root / to, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  ~CertDir() { fs::remove_all(root); }
};

struct Result {
  int status;
  std::string out;
};

Result CheckConfig(const std::string& name, std::map<std::string, std::string> extra) {
  CertDir dir(name);
  std::map<std::string, std::string> env = {
      {"ZK_URI", Stack("ZK_URI")},
      {"ZK_DIGEST_USER", Stack("ZK_DIGEST_USER")},
      {"ZK_DIGEST_PASSWORD", Stack("ZK_DIGEST_PASSWORD")},
      {"ZK_DIGEST_FILE", ""},
      {"OS_URI", ""},
      {"KAFKA_URI", ""},
      {"AGGREGATOR_HEALTH_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
      {"AGGREGATOR_DEBUG_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
  };
  for (auto& [k, v] : extra) env[k] = v;
  testsupport::Process p({testsupport::AggregatorBin(), "--check-config"}, env, dir.root.string(),
                         (dir.root / "out.log").string());
  const int status = p.Wait(60s);
  return {status, p.Output()};
}

bool Has(const std::string& out, const std::string& text) {
  return out.find(text) != std::string::npos;
}

class TreeTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::StackUp()) GTEST_SKIP() << "local stack not up (scripts/stack up)";
    ASSERT_EQ(testsupport::WriteStackServiceSettings(Stack("OS_URI")), "");
  }
  void TearDown() override {
    if (!testsupport::StackUp()) return;
    // The next test (and the other suites) find the tree as the stack made it.
    for (const std::string& node : touched_) {
      EXPECT_EQ(testsupport::SetServiceSettingAcl(node, {}), "") << node;
    }
    EXPECT_EQ(testsupport::WriteStackServiceSettings(Stack("OS_URI")), "");
  }
  void GiveAcl(const std::string& node, std::vector<zk::ACL> acl) {
    touched_.push_back(node);
    ASSERT_EQ(testsupport::SetServiceSettingAcl(node, acl), "") << node;
  }
  // Starts the service, waits for `until` (a line written after the trust
  // check), stops it; its log.
  std::string StartAndStop(const std::string& name, const std::string& until,
                           std::map<std::string, std::string> extra = {}) {
    testsupport::Aggregator agg(name, std::move(extra));
    EXPECT_TRUE(agg.P().WaitForOutput(until, 90s)) << agg.Log();
    EXPECT_EQ(agg.Stop(), 0) << agg.Log();
    return agg.Log();
  }

  std::vector<std::string> touched_;
};

const zk::ACL kOtherWriter = [] {
  zk::ACL a = config_store::DigestACL({"other-service", "its-password"});
  a.perms = zk::perm::kRead | zk::perm::kWrite;
  return a;
}();
const std::string kOtherId = "digest:" + kOtherWriter.id.id;

TEST_F(TreeTrust, WorldWritableNodeIsAnErrorOfCheckConfigAndAWarningAtStart) {
  GiveAcl("ossecuremode", {testsupport::StackDigestAcl(),
                           zk::ACL{zk::perm::kRead | zk::perm::kWrite, zk::Id{"world", "anyone"}}});
  const std::string line = "Configuration node " + kNodeDir +
                           "ossecuremode may be written by anyone (world:anyone): whoever reaches "
                           "ZooKeeper can redirect the service or turn its TLS off";

  const Result check = CheckConfig("world", {});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_TRUE(Has(check.out, "error: " + line)) << check.out;

  const std::string log = StartAndStop("world", "open search is up, Turning on kafka");
  EXPECT_TRUE(Has(log, "level=\"warning\" msg=\"" + line)) << log;
}

TEST_F(TreeTrust, NodeWritableByAnotherIdentityIsAWarningUnlessNamed) {
  GiveAcl("kafkauri", {testsupport::StackDigestAcl(), kOtherWriter});
  const std::string line = "Configuration node " + kNodeDir + "kafkauri may be written by " +
                           kOtherId +
                           ", neither the service's identity nor named in AGGREGATOR_TREE_WRITERS";

  const Result check = CheckConfig("other", {});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_TRUE(Has(check.out, "warning: " + line)) << check.out;
  EXPECT_TRUE(Has(check.out, "0 errors, 1 warnings")) << check.out;
  std::string log = StartAndStop("other", "open search is up, Turning on kafka");
  EXPECT_TRUE(Has(log, "level=\"warning\" msg=\"" + line)) << log;

  // Named, with another trusted one beside it: nothing to say.
  const std::map<std::string, std::string> named = {
      {"AGGREGATOR_TREE_WRITERS", "digest:admin:abc=, " + kOtherId}};
  const Result quiet = CheckConfig("named", named);
  EXPECT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_FALSE(Has(quiet.out, "may be written by")) << quiet.out;
  EXPECT_TRUE(Has(quiet.out, "0 errors, 0 warnings")) << quiet.out;
  log = StartAndStop("named", "open search is up, Turning on kafka", named);
  EXPECT_FALSE(Has(log, "may be written by")) << log;
}

TEST_F(TreeTrust, RequireTLSRefusesThePlainSearchStoreTheTreeAsksFor) {
  ASSERT_EQ(testsupport::WriteServiceSettings({{"ossecuremode", "no"}}), "");
  const std::map<std::string, std::string> require = {{"AGGREGATOR_REQUIRE_TLS", "yes"}};
  const std::string why = "the search store's secure mode is \"no\" (tree parameter ossecuremode)";

  const Result check = CheckConfig("require", require);
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_TRUE(
      Has(check.out, "error: plain connection refused (AGGREGATOR_REQUIRE_TLS=yes): " + why))
      << check.out;

  testsupport::Aggregator agg("require", require);
  EXPECT_EQ(agg.P().Wait(60s), 1) << agg.Log();
  // The log line quotes its message: the quotes inside are escaped.
  const std::string whyInLog =
      R"(the search store's secure mode is \"no\" (tree parameter ossecuremode))";
  EXPECT_TRUE(Has(agg.Log(),
                  "level=\"fatal\" msg=\"Plain connection refused (AGGREGATOR_REQUIRE_TLS=yes), "
                  "exiting: " +
                      whyInLog))
      << agg.Log();
  // Refused before the search store client was built: nothing went out plain.
  EXPECT_FALSE(Has(agg.Log(), "Search store reached without TLS")) << agg.Log();

  // Without the setting the start goes on as before, with its warning.
  const std::string log = StartAndStop("plain-allowed", "Search store reached without TLS");
  EXPECT_FALSE(Has(log, "Plain connection refused")) << log;
}

}  // namespace
