// Reading the certificate files and the OpenSSL error text.
#include "tls/pem.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_pki.h"

namespace {

namespace fs = std::filesystem;

TEST(ReadFile, WholeContentOrAnErrorNamingThePath) {
  const fs::path dir = fs::temp_directory_path() / ("pem-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string content("line 1\n\0binary\xff", 15);
  std::ofstream(dir / "f.pem", std::ios::binary) << content;
  std::ofstream(dir / "empty.pem", std::ios::binary);

  auto got = tls::ReadFile((dir / "f.pem").string());
  ASSERT_TRUE(got.has_value()) << errors::Text(got.error());
  EXPECT_EQ(*got, content);
  got = tls::ReadFile((dir / "empty.pem").string());
  ASSERT_TRUE(got.has_value()) << errors::Text(got.error());
  EXPECT_EQ(*got, "");

  const std::string missing = (dir / "missing.pem").string();
  got = tls::ReadFile(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(errors::Text(got.error()), "open " + missing + ": no such file or directory");
  fs::remove_all(dir);
}

TEST(DrainSslErrors, EveryEntryOnceThenEmpty) {
  ERR_clear_error();
  EXPECT_EQ(tls::DrainSslErrors(), "");
  ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
  ERR_raise(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
  const std::string text = tls::DrainSslErrors();
  const auto sep = text.find("; ");
  ASSERT_NE(sep, std::string::npos) << text;
  EXPECT_EQ(text.find("; ", sep + 2), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("error:")) << text;
  EXPECT_EQ(text.compare(sep + 2, 6, "error:"), 0) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(tls::DrainSslErrors(), "");
}

// A key behind a passphrase is refused at once with an error naming the
// file; before, the load went on with OpenSSL's default callback, which asks
// on the terminal of a process that has none.
TEST(LoadKeyPair, KeyBehindAPassphraseIsRefusedNamingTheFile) {
  testsupport::ScopedWorkDir dir;
  const auto ca = testsupport::MakeCA("pem test CA");
  const auto leaf = testsupport::Issue(ca, {});
  dir.Write("cert.pem", leaf.certPem());
  dir.Write("key.pem", leaf.encryptedKeyPem("secret"));
  dir.Write("plain.pem", leaf.keyPem());

  auto pair = tls::LoadKeyPair("cert.pem", "key.pem");
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(errors::Text(pair.error()),
            "tls: private key key.pem is protected by a passphrase; the service needs an "
            "unencrypted key");
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_TRUE(tls::LoadKeyPair("cert.pem", "plain.pem").has_value());
}

TEST(KeyFileExposure, WarnsWhenGroupOrOthersCanRead) {
  testsupport::ScopedWorkDir dir;
  dir.Write("key.pem", "k");
  const struct {
    fs::perms perms;
    bool warned;
  } cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write, false},
      {fs::perms::owner_read, false},
      {fs::perms::owner_all | fs::perms::group_write, false},
      {fs::perms::owner_read | fs::perms::group_read, true},
      {fs::perms::owner_read | fs::perms::others_read, true},
      {fs::perms::all, true},
  };
  for (const auto& c : cases) {
    fs::permissions("key.pem", c.perms);
    auto warning = tls::KeyFileExposure("key.pem");
    EXPECT_EQ(warning.has_value(), c.warned) << static_cast<int>(c.perms);
  }
  fs::permissions("key.pem", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(tls::KeyFileExposure("key.pem").value_or(""),
            "key file key.pem is readable by group or others (mode 0440); it should be readable "
            "by the service's user only");
  EXPECT_FALSE(tls::KeyFileExposure("missing.pem").has_value());
}

}  // namespace
