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

// A handshake in memory between a client context made after the policy was
// applied (no settings of its own) and a server taking X25519 alone.
bool HandshakeWithX25519Server() {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  const testsupport::Issued ca = testsupport::MakeCA("groups CA");
  const testsupport::Issued leaf = testsupport::Issue(ca, {});
  SSL_CTX_use_certificate(sctx, leaf.cert.get());
  SSL_CTX_use_PrivateKey(sctx, leaf.key.get());
  SSL_CTX_set1_groups_list(sctx, "X25519");
  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  BIO *clientBio = nullptr, *serverBio = nullptr;
  BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
  SSL_set_bio(client, clientBio, clientBio);
  SSL_set_bio(server, serverBio, serverBio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool done = false;
  for (int round = 0; round < 20 && !done; ++round) {
    const int c = SSL_do_handshake(client);
    const int s = SSL_do_handshake(server);
    done = c == 1 && s == 1;
    if ((c != 1 && SSL_get_error(client, c) == SSL_ERROR_SSL) ||
        (s != 1 && SSL_get_error(server, s) == SSL_ERROR_SSL)) {
      break;
    }
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return done;
}

[[noreturn]] void ApplyAndHandshake(const std::string& dir, bool handshakes) {
  if (errors::Err err = tls::ApplyTLSPolicyToProcess(dir)) Finish(false, errors::Text(err));
  const bool done = HandshakeWithX25519Server();
  Finish(done == handshakes, done ? "handshake completed" : "handshake failed");
}

TEST_F(TLSPolicyProcess, NewContextsOfferOnlyThePolicyCurves) {
  const struct {
    const char* policy;
    bool handshakes;
  } cases[] = {
      {"", true},  // the defaults hold X25519
      {"X25519\n", true},
      {"P256\nP384\n", false},
      {"P521\n", false},
  };
  for (const auto& c : cases) {
    Policy(c.policy);
    EXPECT_EXIT(ApplyAndHandshake(dir_.path().string(), c.handshakes), ::testing::ExitedWithCode(0),
                "")
        << c.policy;
  }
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

TEST(OpenSSLPolicyConfig, CarriesTheCurvesWhenGiven) {
  const std::string with =
      tls::OpenSSLPolicyConfig({}, tls::VersionTLS12, tls::VersionTLS13, "P-384:X25519");
  EXPECT_NE(with.find("[ vorn_system_default ]\nMinProtocol = TLSv1.2\nMaxProtocol = "
                      "TLSv1.3\nGroups = P-384:X25519\n"),
            std::string::npos)
      << with;
  EXPECT_EQ(tls::OpenSSLPolicyConfig({}, tls::VersionTLS12, tls::VersionTLS13).find("Groups"),
            std::string::npos);
}

}  // namespace
