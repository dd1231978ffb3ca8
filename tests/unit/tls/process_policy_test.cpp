// The process-wide TLS version range. OpenSSL reads its configuration once
// per process, so every check runs in a child process of its own (death
// test); this binary's main process never touches OpenSSL.
#include "tls/process_policy.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

#include "scoped_env.h"
#include "test_pki.h"
#include "tls/tls.h"

namespace {

using testsupport::ScopedEnv;

struct Range {
  int min = -1, max = -1;
  std::string ciphersuites;  // TLS 1.3 suites, ':'-separated
};

Range NewContextRange() {
  Range r;
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return r;
  r.min = static_cast<int>(SSL_CTX_get_min_proto_version(ctx));
  r.max = static_cast<int>(SSL_CTX_get_max_proto_version(ctx));
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    if (SSL_CIPHER_get_protocol_id(c) >> 8 == 0x13) {
      if (!r.ciphersuites.empty()) r.ciphersuites += ':';
      r.ciphersuites += SSL_CIPHER_standard_name(c);
    }
  }
  SSL_CTX_free(ctx);
  return r;
}

// Ends the child: status 0 when the check held, else 1 with the reason.
[[noreturn]] void Finish(bool ok, const std::string& why) {
  if (!ok) std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

[[noreturn]] void ApplyAndExpect(const std::string& dir, int min, int max,
                                 const std::string& suites = "", bool initFirst = false) {
  if (initFirst) NewContextRange();  // OpenSSL already configured by someone else
  if (errors::Err err = tls::ApplyTLSPolicyToProcess(dir)) Finish(false, errors::Text(err));
  Range r = NewContextRange();
  std::string why = "min " + std::to_string(r.min) + " max " + std::to_string(r.max) + " suites " +
                    r.ciphersuites;
  Finish(r.min == min && r.max == max && (suites.empty() || r.ciphersuites == suites), why);
}

class TLSPolicyProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VORN_TLS_POLICY_FILE", (dir_.path() / "tls.config").string());
    env_.Set("OPENSSL_CONF", std::nullopt);
  }
  void Policy(const std::string& text) { dir_.Write("tls.config", text); }

  testsupport::ScopedWorkDir dir_;
  ScopedEnv env_;
};

TEST_F(TLSPolicyProcess, NewContextsTakeThePolicyRange) {
  const struct {
    const char* policy;
    int min, max;
  } cases[] = {
      {"", TLS1_2_VERSION, TLS1_3_VERSION},  // no lines: the defaults
      {"max_version=TLS11\n", TLS1_2_VERSION, TLS1_1_VERSION},
      {"min_version=TLS13\n", TLS1_3_VERSION, TLS1_3_VERSION},
      {"min_version=TLS12\nmax_version=TLS12\n", TLS1_2_VERSION, TLS1_2_VERSION},
      {"min_version=TLS10\nmax_version=TLS11\n", TLS1_VERSION, TLS1_1_VERSION},
  };
  for (const auto& c : cases) {
    Policy(c.policy);
    EXPECT_EXIT(ApplyAndExpect(dir_.path().string(), c.min, c.max), ::testing::ExitedWithCode(0),
                "")
        << c.policy;
  }
}

TEST_F(TLSPolicyProcess, NoPolicyFileGivesTheDefaultRange) {
  EXPECT_EXIT(ApplyAndExpect(dir_.path().string(), TLS1_2_VERSION, TLS1_3_VERSION),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(TLSPolicyProcess, AppliesAlsoWhenOpenSSLWasConfiguredBefore) {
  Policy("max_version=TLS12\n");
  EXPECT_EXIT(ApplyAndExpect(dir_.path().string(), TLS1_2_VERSION, TLS1_2_VERSION, "", true),
              ::testing::ExitedWithCode(0), "");
}

// The generated configuration keeps what the process's own configuration
// sets (here a TLS 1.3 suite list in its system-default section).
TEST_F(TLSPolicyProcess, ChainsToTheProcessConfiguration) {
  dir_.Write("base.cnf",
             "openssl_conf = base_init\n"
             "[base_init]\nssl_conf = base_ssl\n"
             "[base_ssl]\nsystem_default = base_sys\n"
             "[base_sys]\nCiphersuites = TLS_AES_256_GCM_SHA384\nMaxProtocol = TLSv1.2\n");
  env_.Set("OPENSSL_CONF", (dir_.path() / "base.cnf").string());
  Policy("min_version=TLS13\nmax_version=TLS13\n");
  EXPECT_EXIT(ApplyAndExpect(dir_.path().string(), TLS1_3_VERSION, TLS1_3_VERSION,
                             "TLS_AES_256_GCM_SHA384"),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(TLSPolicyProcess, LaterCallTakesTheChangedPolicy) {
  Policy("max_version=TLS12\n");
  EXPECT_EXIT(
      {
        if (errors::Err err = tls::ApplyTLSPolicyToProcess(dir_.path().string())) {
          Finish(false, errors::Text(err));
        }
        Policy("min_version=TLS13\n");
        ApplyAndExpect(dir_.path().string(), TLS1_3_VERSION, TLS1_3_VERSION);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OpenSSLPolicyConfig, ExtendsTheBaseSections) {
  const struct {
    const char* name;
    tls::OpenSSLBase base;
    std::vector<std::string> lines;  // expected, in order
  } cases[] = {
      {"no base",
       {},
       {"[ default ]", "openssl_conf = vorn_openssl_init", "[ vorn_openssl_init ]",
        "ssl_conf = vorn_ssl_conf", "[ vorn_ssl_conf ]", "system_default = vorn_system_default",
        "[ vorn_system_default ]", "MinProtocol = TLSv1.2", "MaxProtocol = TLSv1.3"}},
      {"base with an init section only",
       {"/etc/ssl/openssl.cnf", "openssl_init", "", ""},
       {".include /etc/ssl/openssl.cnf", "[ default ]", "openssl_conf = openssl_init",
        "[ openssl_init ]", "ssl_conf = vorn_ssl_conf", "[ vorn_system_default ]"}},
      {"base with all three",
       {"/b.cnf", "i", "s", "d"},
       {".include /b.cnf", "openssl_conf = i", "[ i ]", "ssl_conf = s", "[ s ]",
        "system_default = d", "[ d ]", "MinProtocol = TLSv1.2"}},
  };
  for (const auto& c : cases) {
    const std::string text = tls::OpenSSLPolicyConfig(c.base, tls::VersionTLS12, tls::VersionTLS13);
    std::size_t pos = 0;
    for (const auto& line : c.lines) {
      auto found = text.find(line + "\n", pos);
      ASSERT_NE(found, std::string::npos) << c.name << ": " << line << "\n" << text;
      pos = found + line.size();
    }
  }
}

}  // namespace
