// initTLS and the TLS dialer against an in-process TLS server, with
// certificates made for each case.
#include "config_store/tls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "test_pki.h"
#include "tls/tls.h"
#include "tls_server.h"

namespace config_store {
namespace {

namespace fs = std::filesystem;
using config_store_test::TlsServer;
using testsupport::Issued;
using testsupport::LeafOptions;
using testsupport::Purpose;
using namespace std::chrono_literals;

// Gives each test its own CA, a client pair signed by it, and an empty policy directory. The tests
// then damage or replace one of these pieces at a time, so a failure can be put down to that
// piece.
class TlsTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "policy");
    tls::SetConfigPathOverrideForTest((dir_.path() / "policy").string());
    client_ = testsupport::Issue(ca_, LeafOptions{"svc", "", Purpose::kClient});
    InstallServiceFiles(ca_.certPem(), client_);
  }
  void TearDown() override { tls::SetConfigPathOverrideForTest(""); }

  void InstallServiceFiles(const std::string& caPem, const Issued& pair) {
    dir_.WriteCerts(caPem, pair.certPem(), pair.keyPem());
  }
  void SetPolicy(const std::string& text) { dir_.Write("policy/vorn-tls.config", text); }

  std::expected<std::unique_ptr<zk::Conn>, errors::Err> Dial(const TlsServer& server,
                                                             const std::string& host) {
    zk::Endpoint ep{host, server.Port(), "127.0.0.1"};
    return TlsDialer()(ep, 1s, {});
  }

  testsupport::ScopedWorkDir dir_;  // the working directory of each test
  Issued ca_ = testsupport::MakeCA("Test CA");
  Issued client_;
};

// Each row gets its own server and certificate, while the client keeps trusting ca_ alone.
TEST_F(TlsTest, ServerCertificateChecks) {
  Issued other = testsupport::MakeCA("Other CA");
  struct Case {
    std::string name;
    Issued serverPair;
    std::string host;
    std::string policy;
    std::string error;  // "" when the handshake must succeed
  };
  // The first two rows rely on the default leaf options covering both localhost and 127.0.0.1. The
  // expired certificate has offsets of -172800 and -86400 seconds, so it ended a day ago. The
  // policy that stops at TLS 1.1 shares no version with the server, whose minimum is TLS 1.2.
  const Case cases[] = {
      {"name in certificate", testsupport::Issue(ca_, {}), "localhost", "", ""},
      {"address in certificate", testsupport::Issue(ca_, {}), "127.0.0.1", "", ""},
      {"name not in certificate", testsupport::Issue(ca_, {"wrong.example", "DNS:wrong.example"}),
       "localhost", "", "hostname mismatch"},
      {"address not in certificate", testsupport::Issue(ca_, {"x", "DNS:localhost"}), "127.0.0.1",
       "", "IP address mismatch"},
      {"server from another CA", testsupport::Issue(other, {}), "localhost", "",
       "unable to get local issuer certificate"},
      {"expired server certificate",
       testsupport::Issue(ca_,
                          {"localhost", "DNS:localhost", Purpose::kServer, -86400 * 2, -86400}),
       "localhost", "", "certificate has expired"},
      {"versions the server refuses", testsupport::Issue(ca_, {}), "localhost",
       "min_version=TLS10\nmax_version=TLS11\n", "handshake"},
      {"TLS 1.3 only", testsupport::Issue(ca_, {}), "localhost", "min_version=TLS13\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written for every row, also when the policy is empty, so that one row's version limits do
    // not carry over to the next.
    SetPolicy(c.policy);
    TlsServer server(c.serverPair);
    auto conn = Dial(server, c.host);
    if (c.error.empty()) {
      EXPECT_TRUE(conn.has_value()) << errors::Text(conn.error());
    } else {
      // Must be an ASSERT: reading error() from a result that holds a value is undefined.
      ASSERT_FALSE(conn.has_value());
      std::string text = errors::Text(conn.error());
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      // The message has to name the host that was dialled as well as the cause.
      EXPECT_NE(text.find("tls: handshake with " + c.host), std::string::npos) << text;
    }
  }
}

TEST_F(TlsTest, SniCarriesNamesButNotAddresses) {
  TlsServer server(testsupport::Issue(ca_, {}));
  // The order matters. The server's stored name starts out empty, so the address case proves
  // something only after the first round has left "localhost" there to be replaced.
  for (const auto& [host, sni] : {std::pair{"localhost", "localhost"}, {"127.0.0.1", ""}}) {
    SCOPED_TRACE(host);
    auto conn = Dial(server, host);
    ASSERT_TRUE(conn.has_value()) << errors::Text(conn.error());
    conn->reset();  // lets the server finish the connection
    // Polls because the client can finish its handshake before the server has finished its own and
    // stored the name. 500 rounds of 10 ms allow about 5 seconds.
    ASSERT_TRUE([&] {
      for (int i = 0; i < 500 && server.LastServerName() != sni; ++i)
        std::this_thread::sleep_for(10ms);
      return server.LastServerName() == sni;
    }());
  }
}

// The files and the policy are read on every attempt, so a changed file
// takes effect at the next connection.
TEST_F(TlsTest, EachAttemptReadsFilesAndPolicyAfresh) {
  TlsServer server(testsupport::Issue(ca_, {}));
  ASSERT_TRUE(Dial(server, "localhost").has_value());
  SetPolicy("max_version=TLS11\n");
  EXPECT_FALSE(Dial(server, "localhost").has_value());
  // Success after lifting the limit shows that the refusal came from the policy and not from the
  // server or the files.
  SetPolicy("");
  ASSERT_TRUE(Dial(server, "localhost").has_value());
  // The client pair stays the same, so the only thing that can fail here is the check of the
  // server against the new root.
  InstallServiceFiles(testsupport::MakeCA("Replaced CA").certPem(), client_);
  EXPECT_FALSE(Dial(server, "localhost").has_value());
}

TEST_F(TlsTest, FileProblemsAreReported) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string error;
  };
  // The third row's key is well-formed PEM but does not belong to the installed certificate, so it
  // covers the match between the two, not parsing.
  const Case cases[] = {
      {"no CA file", [&] { dir_.Remove("certs/rootCAs/SSCert.pem"); },
       "open certs/rootCAs/SSCert.pem"},
      {"no key", [&] { dir_.Remove("certs/serverkey.pem"); }, "load client pair"},
      {"key of another pair",
       [&] { dir_.Write("certs/serverkey.pem", testsupport::MakeCA("x").keyPem()); },
       "load client pair"},
      // Refused at once, naming the file: OpenSSL's default would ask for
      // the passphrase on the daemon's terminal.
      {"key protected by a passphrase",
       [&] { dir_.Write("certs/serverkey.pem", client_.encryptedKeyPem("secret")); },
       "tls: private key certs/serverkey.pem is protected by a passphrase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores a working set first, so each row suffers only its own damage.
    InstallServiceFiles(ca_.certPem(), client_);
    c.damage();
    // No server is needed: these problems must show up while the context is being built, before
    // any connection.
    auto ctx = initTLS();
    ASSERT_FALSE(ctx.has_value());
    EXPECT_NE(errors::Text(ctx.error()).find(c.error), std::string::npos)
        << errors::Text(ctx.error());
  }
}

TEST(TrustRootsTest, EveryParsableCertificateIsTakenAndTheRestSkipped) {
  Issued a = testsupport::MakeCA("A"), b = testsupport::MakeCA("B");
  const std::string damaged =
      "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const std::string key = a.keyPem();
  struct Case {
    std::string name;
    std::string pem;
    int want;
  };
  // The count covers certificates actually added, not PEM blocks seen: a damaged block or a
  // private key adds nothing and does not stop the reading of later blocks.
  const Case cases[] = {
      {"two certificates", a.certPem() + b.certPem(), 2},
      {"damaged block between", a.certPem() + damaged + b.certPem(), 2},
      {"damaged block first", damaged + b.certPem(), 1},
      {"key block skipped", key + a.certPem(), 1},
      {"text around blocks", "bundle\n" + a.certPem() + "\ntrailer\n", 1},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -1 so that the row expecting 0 passes only if the call really writes the count.
    int added = -1;
    TrustRoots roots = LoadTrustRoots(c.pem, &added);
    // Input without any certificate still yields a store, only an empty one; callers learn of it
    // from the count.
    ASSERT_NE(roots, nullptr);
    EXPECT_EQ(added, c.want);
  }
}

}  // namespace
}  // namespace config_store
