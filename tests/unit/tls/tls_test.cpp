#include "tls/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tls/process_policy.h"

namespace {

namespace fs = std::filesystem;
using tls::CurveP256;
using tls::CurveP384;
using tls::CurveP521;
using tls::CurveX25519;
using Curves = std::vector<std::uint16_t>;

TEST(ParsePolicy, LineRules) {
  struct Case {
    const char* name;
    std::string content;
    std::uint16_t min, max;
    Curves curves;
  };
  const Curves def = {CurveX25519, CurveP256, CurveP384};
  const Case cases[] = {
      {"empty file", "", 0x0303, 0x0304, def},
      {"only P521", "P521\n", 0x0303, 0x0304, {CurveP521}},
      {"both TLS13", "min_version=TLS13\nmax_version=TLS13\n", 0x0304, 0x0304, def},
      {"space before =", "min_version =TLS10\n", 0x0303, 0x0304, def},
      {"key in capitals", "MIN_VERSION=TLS10\n", 0x0303, 0x0304, def},
      {"name in lower case", "min_version=tls12\nmax_version=tls12", 0x0303, 0x0304, def},
      {"curve in lower case", "x25519\n", 0x0303, 0x0304, def},
      {"curve with comment", "P384 # fast\n", 0x0303, 0x0304, def},
      {"empty version", "min_version=\n", 0x0303, 0x0304, def},
      {"later line wins", "min_version=TLS11\nmin_version=TLS12\n", 0x0303, 0x0304, def},
      {"bad later line ignored", "min_version=TLS11\nmin_version=TLS9\n", 0x0302, 0x0304, def},
      {"order and repeats kept",
       "P384\nX25519\nP384\n",
       0x0303,
       0x0304,
       {CurveP384, CurveX25519, CurveP384}},
      {"CRLF line ends", "X25519\r\nmax_version= TLS12 \r\n", 0x0303, 0x0303, {CurveX25519}},
      {"comments and blanks",
       "# min_version=TLS10\n\n   \n  P256  \n",
       0x0303,
       0x0304,
       {CurveP256}},
      {"min above max kept", "min_version=TLS13\nmax_version=TLS10", 0x0304, 0x0301, def},
  };
  for (const auto& c : cases) {
    auto p = tls::ParsePolicy(c.content);
    EXPECT_EQ(p.minVersion, c.min) << c.name;
    EXPECT_EQ(p.maxVersion, c.max) << c.name;
    EXPECT_EQ(p.curves, c.curves) << c.name;
  }
}

// The group list the clients are given (libcurl's CURLOPT_SSL_EC_CURVES,
// librdkafka's ssl.curves.list, SSL_CTX_set1_groups_list of the
// configuration store's transport), from the policy file's text.
TEST(GroupList, FromPolicyText) {
  const struct {
    const char* policy;
    const char* groups;
  } cases[] = {
      {"", "X25519:P-256:P-384"},
      {"P521\n", "P-521"},
      {"P256\n", "P-256"},
      {"X25519\nP256\nP384\nP521\n", "X25519:P-256:P-384:P-521"},
      {"P384\nX25519\n", "P-384:X25519"},                    // the file's order
      {"P384\nX25519\nP384\n", "P-384:X25519"},              // OpenSSL takes a group once
      {"x25519\nP-256\nsecp384r1\n", "X25519:P-256:P-384"},  // unknown names: the defaults
      {"secp384r1\nP521\n", "P-521"},                        // an unknown name is skipped
      {"min_version=TLS13\n", "X25519:P-256:P-384"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tls::GroupList(tls::ParsePolicy(c.policy).curves), c.groups) << c.policy;
  }
}

TEST(AdmitsLegacyVersions, VersionsBelowTLS12) {
  const struct {
    const char* policy;
    bool legacy;
  } cases[] = {
      {"", false},
      {"min_version=TLS12\n", false},
      {"min_version=TLS13\n", false},
      {"min_version=TLS11\n", true},
      {"min_version=TLS10\nmax_version=TLS13\n", true},
      {"min_version=TLS10\nmax_version=TLS11\n", true},
      {"max_version=TLS11\n", false},  // no version left at all: refused, not warned of
      {"min_version=TLS11\nmin_version=TLS12\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tls::AdmitsLegacyVersions(tls::ParsePolicy(c.policy)), c.legacy) << c.policy;
  }
}

TEST(PolicyProblem, RefusesWhatOpenSSLCannotApply) {
  const struct {
    const char* name;
    tls::Policy policy;
    const char* problem;  // part of the error's text; "" when it applies
  } cases[] = {
      {"defaults", tls::ParsePolicy(""), ""},
      {"TLS 1.0 to 1.3, one curve", tls::ParsePolicy("min_version=TLS10\nP521\n"), ""},
      {"TLS 1.3 only", tls::ParsePolicy("min_version=TLS13\n"), ""},
      {"a curve twice", tls::ParsePolicy("P384\nP384\n"), ""},
      {"min above max", tls::ParsePolicy("min_version=TLS13\nmax_version=TLS12\n"),
       "min_version TLS13 is above max_version TLS12: no TLS version is left"},
      {"max below the default min", tls::ParsePolicy("max_version=TLS11\n"),
       "min_version TLS12 is above max_version TLS11"},
      {"no curve OpenSSL knows", tls::Policy{tls::VersionTLS12, tls::VersionTLS13, {0x7777}},
       "OpenSSL refuses the curves \"\""},
  };
  for (const auto& c : cases) {
    const errors::Err err = tls::PolicyProblem(c.policy);
    if (std::string_view(c.problem).empty()) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << errors::Text(err);
    } else {
      ASSERT_NE(err, nullptr) << c.name;
      EXPECT_NE(errors::Text(err).find(c.problem), std::string::npos)
          << c.name << ": " << errors::Text(err);
    }
  }
}

class PolicyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tlspolicy-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    tls::SetConfigPathOverrideForTest(dir_.string());
  }
  void TearDown() override {
    tls::SetConfigPathOverrideForTest("");
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  void Write(const std::string& content) {
    std::ofstream(tls::getTLSConfigPath("server")) << content;
  }
  fs::path dir_;
};

TEST_F(PolicyFileTest, MissingFileGivesDefaults) {
  EXPECT_EQ(tls::GetMinVersion("server"), 0x0303);
  EXPECT_EQ(tls::GetMaxVersion("server"), 0x0304);
  EXPECT_EQ(tls::GetCurvePreferences("server"), (Curves{CurveX25519, CurveP256, CurveP384}));
}

TEST_F(PolicyFileTest, ReadAnewOnEveryQuestion) {
  Write("min_version=TLS13\n");
  EXPECT_EQ(tls::GetMinVersion("server"), 0x0304);
  Write("min_version=TLS11\n");
  EXPECT_EQ(tls::GetMinVersion("server"), 0x0302);
}

TEST_F(PolicyFileTest, RolesUseTheirOwnFiles) {
  Write("max_version=TLS12\n");
  EXPECT_EQ(tls::GetMaxVersion("server"), 0x0303);
  EXPECT_EQ(tls::GetMaxVersion("agent"), 0x0304);
}

TEST_F(PolicyFileTest, DirectoryInPlaceOfFileGivesDefaults) {
  fs::create_directories(tls::getTLSConfigPath("server"));
  EXPECT_EQ(tls::GetMinVersion("server"), 0x0303);
}

TEST_F(PolicyFileTest, ReadPolicyFileTellsAMissingFileFromARefusedOne) {
  tls::PolicyFile missing = tls::ReadPolicyFile("server");
  EXPECT_FALSE(missing.readable);
  EXPECT_EQ(missing.path, tls::getTLSConfigPath("server"));
  EXPECT_EQ(missing.policy.minVersion, 0x0303);
  Write("min_version=TLS13\nmax_version=TLS12\n");
  tls::PolicyFile refused = tls::ReadPolicyFile("server");
  EXPECT_TRUE(refused.readable);
  EXPECT_EQ(refused.policy.minVersion, 0x0304);
  EXPECT_EQ(refused.policy.maxVersion, 0x0303);
  if (::geteuid() != 0) {  // root reads whatever the mode
    fs::permissions(tls::getTLSConfigPath("server"), fs::perms::none);
    tls::PolicyFile unreadable = tls::ReadPolicyFile("server");
    EXPECT_FALSE(unreadable.readable);
    EXPECT_EQ(unreadable.policy.minVersion, 0x0303);  // the defaults, as for a missing file
  }
}

TEST(PolicyPath, BuiltInLocations) {
  EXPECT_EQ(tls::getTLSConfigPath("server"), "/etc/opt/marnex/vorn/tls.config");
  EXPECT_EQ(tls::getTLSConfigPath("client"), "/etc/opt/marnex/pellant/tls.config");
}

TEST(CertFiles, RelativeWinsFileByFile) {
  auto dir = fs::temp_directory_path() / ("certs-" + std::to_string(::getpid()));
  fs::create_directories(dir / "certs/rootCAs");
  std::ofstream(dir / "certs/servercert.pem") << "x";
  auto cwd = fs::current_path();
  fs::current_path(dir);
  auto files = tls::ResolveCertFiles();
  fs::current_path(cwd);
  fs::remove_all(dir);
  EXPECT_EQ(files.certFile, "certs/servercert.pem");
  // Neither exists: the relative path, so the error names it.
  EXPECT_EQ(files.caFile, "certs/rootCAs/SSCert.pem");
  EXPECT_EQ(files.keyFile, "certs/serverkey.pem");
}

}  // namespace
