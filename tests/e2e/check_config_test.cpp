// aggregator --check-config against the real stack: a good configuration and
// one broken thing at a time, each with the exit status and the lines that
// name the problem. The stores are asked, nothing is consumed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "process.h"
#include "stack_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Stack;

std::string Bin() {
  const char* b = std::getenv("AGGREGATOR_BIN");
  return b ? b : testsupport::SourceDir() + "/build/bin/aggregator";
}

// A working directory with the service's three certificate files.
struct CertDir {
  fs::path root;
  explicit CertDir(const std::string& name) {
    root = fs::temp_directory_path() / testsupport::UniqueName("check-config-" + name);
    fs::create_directories(root / "certs/rootCAs");
    Put(Stack("STACK_CA"), "certs/rootCAs/SSCert.pem");
    Put(Stack("STACK_CLIENT_CERT"), "certs/servercert.pem");
    Put(Stack("STACK_CLIENT_KEY"), "certs/serverkey.pem");
  }
  ~CertDir() { fs::remove_all(root); }
  void Write(const std::string& to, const std::string& content) const {
    std::ofstream(root / to) << content;
  }
  void Put(const std::string& from, const std::string& to) {
    fs::remove_all(root / to);
    fs::copy_file(from, root / to);
    fs::permissions(root / to, fs::perms::owner_read | fs::perms::owner_write);
  }
};

// A port held by a listener for as long as it lives.
struct TakenPort {
  int fd = -1;
  int port = 0;
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd); }
};

struct Case {
  const char* name;
  // Breaks one thing: in the certificate folder or in the environment.
  std::function<void(CertDir&, std::map<std::string, std::string>&, const TakenPort&)> breakIt;
  int status;
  std::vector<std::string> lines;  // each must appear in the output
};

class CheckConfig : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!testsupport::StackUp()) GTEST_SKIP() << "local stack not up (scripts/stack up)";
  }
};

TEST_P(CheckConfig, ExitStatusAndLines) {
  const Case& c = GetParam();
  CertDir dir(c.name);
  TakenPort taken;
  std::map<std::string, std::string> env = {
      {"ZK_URI", Stack("ZK_URI")},
      {"ZK_DIGEST_USER", Stack("ZK_DIGEST_USER")},
      {"ZK_DIGEST_PASSWORD", Stack("ZK_DIGEST_PASSWORD")},
      {"ZK_DIGEST_FILE", ""},
      {"OS_URI", Stack("OS_URI")},
      {"OS_SECURE_MODE", "yes"},
      {"KAFKA_URI", Stack("KAFKA_URI")},
      {"KAFKA_SECURE_MODE", "yes"},
      {"AGGREGATOR_CONSUMER_MODE", ""},
      {"AGGREGATOR_HEALTH_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
      {"AGGREGATOR_DEBUG_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
  };
  c.breakIt(dir, env, taken);
  const std::string log = (dir.root / "out.log").string();
  testsupport::Process p({Bin(), "--check-config"}, env, dir.root.string(), log);
  const int status = p.Wait(60s);
  const std::string out = p.Output();
  EXPECT_EQ(status, c.status) << out;
  for (const std::string& line : c.lines)
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // Nothing is started: no server line, no consumer.
  EXPECT_EQ(out.find("Starting VORN aggregator"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, CheckConfig,
    ::testing::Values(
        Case{"Good",
             [](CertDir&, auto&, const TakenPort&) {},
             0,
             {"ok: certificate certs/servercert.pem and key certs/serverkey.pem form a pair",
              "ok: search store answers at", "ok: broker answers", "0 errors, 0 warnings"}},
        Case{"WrongCA",
             [](CertDir& d, auto&, const TakenPort&) {
               d.Put(Stack("STACK_OTHER_CA"), "certs/rootCAs/SSCert.pem");
             },
             1,
             {"warning: certificate certs/servercert.pem is not signed by a CA of",
              "error: configuration store", "error: search store", "error: broker"}},
        Case{"KeyNotMatchingTheCertificate",
             [](CertDir& d, auto&, const TakenPort&) {
               d.Put(Stack("STACK_OTHER_CA_CLIENT_KEY"), "certs/serverkey.pem");
             },
             1,
             {"private key does not match public key"}},
        Case{"UnreadableKey",
             [](CertDir& d, auto&, const TakenPort&) {
               fs::remove(d.root / "certs/serverkey.pem");
               fs::create_directory(d.root / "certs/serverkey.pem");
             },
             1,
             {"error: certificate certs/servercert.pem and key certs/serverkey.pem:"}},
        Case{
            "MisspeltConsumerMode",
            [](CertDir&, auto& env, const TakenPort&) { env["AGGREGATOR_CONSUMER_MODE"] = "grup"; },
            1,
            {"error: AGGREGATOR_CONSUMER_MODE=grup is neither \"group\" nor \"partition0\""}},
        Case{"DigestFileReadableByOthers",
             [](CertDir& d, auto& env, const TakenPort&) {
               const fs::path file = d.root / "digest";
               std::ofstream(file)
                   << Stack("ZK_DIGEST_USER") << ":" << Stack("ZK_DIGEST_PASSWORD") << "\n";
               fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
               env["ZK_DIGEST_USER"] = "";
               env["ZK_DIGEST_PASSWORD"] = "";
               env["ZK_DIGEST_FILE"] = file.string();
             },
             0,
             {"warning: digest file ", " is readable by group or others (mode 0644)",
              "0 errors, 1 warnings"}},
        Case{"PortTaken",
             [](CertDir&, auto& env, const TakenPort& t) {
               env["AGGREGATOR_HEALTH_ADDR"] = "127.0.0.1:" + std::to_string(t.port);
             },
             0,
             {"warning: AGGREGATOR_HEALTH_ADDR=127.0.0.1:", "is in use", "0 errors, 1 warnings"}},
        // The TLS policy: one curve the stores offer, versions below TLS 1.2
        // (warned of; the stores still answer), no version left (refused).
        Case{"PolicyOfOneCurve",
             [](CertDir& d, auto& env, const TakenPort&) {
               d.Write("tls.config", "P384\n");
               env["VORN_TLS_POLICY_FILE"] = (d.root / "tls.config").string();
             },
             0,
             {"ok: TLS policy file", "curves P-384", "ok: search store answers at",
              "ok: broker answers", "0 errors, 0 warnings"}},
        Case{"PolicyBelowTLS12",
             [](CertDir& d, auto& env, const TakenPort&) {
               d.Write("tls.config", "min_version=TLS10\nP256\n");
               env["VORN_TLS_POLICY_FILE"] = (d.root / "tls.config").string();
             },
             0,
             {"warning: TLS policy file", "admits TLS versions below TLS 1.2 (min_version=TLS10)",
              "ok: broker answers", "0 errors, 1 warnings"}},
        Case{"PolicyWithoutAVersion",
             [](CertDir& d, auto& env, const TakenPort&) {
               d.Write("tls.config", "min_version=TLS13\nmax_version=TLS12\n");
               env["VORN_TLS_POLICY_FILE"] = (d.root / "tls.config").string();
             },
             1,
             {"error: TLS policy file", "min_version is above max_version"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The start itself: a policy that cannot be applied ends it before any
// connection with one line and status 1; one that admits versions below
// TLS 1.2 is warned of and the service runs. No store is needed for either.
TEST(TLSPolicyAtStart, RefusedOrWarnedOf) {
  CertDir dir("policy-at-start");
  const std::map<std::string, std::string> base = {
      {"VORN_TLS_POLICY_FILE", (dir.root / "tls.config").string()},
      {"ZK_URI", ""},
      {"OS_URI", "localhost:1"},
      {"KAFKA_URI", "localhost:1"},
      {"AGGREGATOR_HEALTH_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
      {"AGGREGATOR_DEBUG_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
      {"AGGREGATOR_LOG_LEVEL", "info"},
  };
  {
    dir.Write("tls.config", "min_version=TLS13\nmax_version=TLS12\n");
    testsupport::Process p({Bin()}, base, dir.root.string(), (dir.root / "refused.log").string());
    EXPECT_EQ(p.Wait(30s), 1) << p.Output();
    EXPECT_EQ(testsupport::Count(p.Output(),
                                 "cannot be applied, exiting: min_version TLS13 is "
                                 "above max_version TLS12: no TLS version is left"),
              1)
        << p.Output();
    EXPECT_EQ(p.Output().find("Starting VORN aggregator"), std::string::npos) << p.Output();
  }
  {
    dir.Write("tls.config", "min_version=TLS11\n");
    testsupport::Process p({Bin()}, base, dir.root.string(), (dir.root / "legacy.log").string());
    EXPECT_TRUE(p.WaitForOutput("admits TLS versions below TLS 1.2 (min_version=TLS11)", 30s))
        << p.Output();
    EXPECT_TRUE(p.Running()) << p.Output();
    p.Signal(SIGTERM);
    p.Wait(30s);
  }
}

}  // namespace
