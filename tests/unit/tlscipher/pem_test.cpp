// Reading the certificate files and the OpenSSL error text.
#include "tlscipher/pem.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(ReadFile, WholeContentOrAnErrorNamingThePath) {
  const fs::path dir = fs::temp_directory_path() / ("pem-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string content("line 1\n\0binary\xff", 15);
  std::ofstream(dir / "f.pem", std::ios::binary) << content;
  std::ofstream(dir / "empty.pem", std::ios::binary);

  auto got = tlscipher::ReadFile((dir / "f.pem").string());
  ASSERT_TRUE(got.has_value()) << errors::Text(got.error());
  EXPECT_EQ(*got, content);
  got = tlscipher::ReadFile((dir / "empty.pem").string());
  ASSERT_TRUE(got.has_value()) << errors::Text(got.error());
  EXPECT_EQ(*got, "");

  const std::string missing = (dir / "missing.pem").string();
  got = tlscipher::ReadFile(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(errors::Text(got.error()), "open " + missing + ": no such file or directory");
  fs::remove_all(dir);
}

TEST(DrainSslErrors, EveryEntryOnceThenEmpty) {
  ERR_clear_error();
  EXPECT_EQ(tlscipher::DrainSslErrors(), "");
  ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
  ERR_raise(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
  const std::string text = tlscipher::DrainSslErrors();
  const auto sep = text.find("; ");
  ASSERT_NE(sep, std::string::npos) << text;
  EXPECT_EQ(text.find("; ", sep + 2), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("error:")) << text;
  EXPECT_EQ(text.compare(sep + 2, 6, "error:"), 0) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(tlscipher::DrainSslErrors(), "");
}

}  // namespace
