#include "tls/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
