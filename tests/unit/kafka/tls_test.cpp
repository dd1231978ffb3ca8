#include "tls/tls.h"

#include <gtest/gtest.h>

#include "kafka/client_settings.h"
#include "kafka_test_util.h"
#include "log_capture.h"
#include "test_pki.h"

namespace {

using kafka_test::ScopedEnv;
using testsupport::LogCapture;

constexpr char kCA[] = "certs/rootCAs/SSCert.pem";
constexpr char kCert[] = "certs/servercert.pem";
constexpr char kKey[] = "certs/serverkey.pem";

class InitTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    // No policy file: default versions unless a case writes one.
    env_.Set("VORN_TLS_POLICY_FILE", (dir_.path() / "no-policy").string());
  }
  static const testsupport::Issued& Ca() {
    static const testsupport::Issued ca = testsupport::MakeCA("test ca");
    return ca;
  }
  static const testsupport::Issued& Client() {
    static const testsupport::Issued client = testsupport::MakeCA("client");
    return client;
  }
  static const testsupport::Issued& Other() {
    static const testsupport::Issued other = testsupport::MakeCA("other");
    return other;
  }

  testsupport::ScopedWorkDir dir_;
  ScopedEnv env_;
};

TEST_F(InitTLS, FileProblemsAreReportedClearly) {
  struct Case {
    const char* name;
    std::optional<std::string> ca, cert, key;
    std::string error;    // "" when it succeeds
    std::string logLine;  // the error line written
    int caCertificates;
  };
  const std::string junk = "-----BEGIN SOMETHING-----\nAAAA\n-----END SOMETHING-----\n";
  const Case cases[] = {
      {"complete", Ca().certPem(), Client().certPem(), Client().keyPem(), "", "", 1},
      {"two CAs", Ca().certPem() + Other().certPem(), Client().certPem(), Client().keyPem(), "", "",
       2},
      {"other blocks in the CA file are skipped", junk + Ca().certPem() + "text\n",
       Client().certPem(), Client().keyPem(), "", "", 1},
      // Accepted here; the handshake then fails on verification.
      {"CA file without certificates", std::string("no certificates here\n"), Client().certPem(),
       Client().keyPem(), "", "", 0},
      {"CA file missing", std::nullopt, Client().certPem(), Client().keyPem(),
       "open certs/rootCAs/SSCert.pem: no such file or directory",
       "Error while reading CA cert file, open certs/rootCAs/SSCert.pem: no such file or "
       "directory\\n",
       0},
      {"key missing", Ca().certPem(), Client().certPem(), std::nullopt,
       "open certs/serverkey.pem: no such file or directory",
       "Error while loading certificate and key pair, open certs/serverkey.pem: no such file or "
       "directory\\n",
       0},
      {"certificate missing", Ca().certPem(), std::nullopt, Client().keyPem(),
       "open certs/servercert.pem: no such file or directory",
       "Error while loading certificate and key pair, open certs/servercert.pem: no such file or "
       "directory\\n",
       0},
      {"certificate not PEM", Ca().certPem(), std::string("garbage"), Client().keyPem(),
       "tls: failed to find any PEM data in certificate input",
       "Error while loading certificate and key pair, tls: failed to find any PEM data in "
       "certificate input\\n",
       0},
      {"key not PEM", Ca().certPem(), Client().certPem(), junk,
       "tls: failed to find any PEM data in key input",
       "Error while loading certificate and key pair, tls: failed to find any PEM data in key "
       "input\\n",
       0},
      {"certificate and key do not match", Ca().certPem(), Client().certPem(), Other().keyPem(),
       "tls: private key does not match public key",
       "Error while loading certificate and key pair, tls: private key does not match public "
       "key\\n",
       0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path() / "certs");
    if (c.ca) dir_.Write(kCA, *c.ca);
    if (c.cert) dir_.Write(kCert, *c.cert);
    if (c.key) dir_.Write(kKey, *c.key);
    LogCapture log;
    auto got = kafka::initTLS();
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << errors::Text(got.error());
      EXPECT_EQ(got->caFile, kCA) << c.name;
      EXPECT_EQ(got->certFile, kCert) << c.name;
      EXPECT_EQ(got->keyFile, kKey) << c.name;
      EXPECT_EQ(got->caCertificates, c.caCertificates) << c.name;
      EXPECT_EQ(log.Text(), "") << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(errors::Text(got.error()), c.error) << c.name;
      EXPECT_EQ(log.Count(c.logLine), 1) << c.name << "\n" << log.Text();
    }
  }
}

TEST_F(InitTLS, CarriesThePolicyVersions) {
  dir_.Write(kCA, Ca().certPem());
  dir_.Write(kCert, Client().certPem());
  dir_.Write(kKey, Client().keyPem());
  auto got = kafka::initTLS();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->minVersion, tls::VersionTLS12);
  EXPECT_EQ(got->maxVersion, tls::VersionTLS13);

  dir_.Write("policy", "min_version=TLS13\nmax_version=TLS13\n");
  env_.Set("VORN_TLS_POLICY_FILE", (dir_.path() / "policy").string());
  got = kafka::initTLS();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->minVersion, tls::VersionTLS13);
  EXPECT_EQ(got->maxVersion, tls::VersionTLS13);
}

}  // namespace

// What every handle of the service (consumer, group and partition handles,
// lag reader, dead-letter producer) is given: the policy's curves, each once.
TEST_F(InitTLS, EveryHandleIsGivenThePolicyCurves) {
  dir_.Write(kCA, Ca().certPem());
  dir_.Write(kCert, Client().certPem());
  dir_.Write(kKey, Client().keyPem());
  const struct {
    const char* policy;
    const char* groups;
  } cases[] = {
      {nullptr, "X25519:P-256:P-384"},  // no policy file
      {"P521\n", "P-521"},
      {"P384\nX25519\nP384\n", "P-384:X25519"},
      {"min_version=TLS13\n", "X25519:P-256:P-384"},
  };
  for (const auto& c : cases) {
    if (c.policy != nullptr) {
      dir_.Write("policy", c.policy);
      env_.Set("VORN_TLS_POLICY_FILE", (dir_.path() / "policy").string());
    }
    auto got = kafka::initTLS();
    ASSERT_TRUE(got.has_value()) << c.groups;
    EXPECT_EQ(got->groups, c.groups);
    int curveSettings = 0;
    for (const auto& [name, value] : kafka::TLSClientSettings(*got)) {
      if (std::string_view(name) != "ssl.curves.list") continue;
      ++curveSettings;
      EXPECT_EQ(value, c.groups);
    }
    EXPECT_EQ(curveSettings, 1) << c.groups;
  }
}
