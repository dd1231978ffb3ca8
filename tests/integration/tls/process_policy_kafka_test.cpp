// The TLS policy's version range reaches the Kafka client's handshakes.
// OpenSSL takes its configuration once per process: each case runs in a
// child process (death test), and the main process touches neither OpenSSL
// nor the Kafka client.
#include <gtest/gtest.h>

#include <cstdio>

#include "kafka/kafka.h"
#include "kafka_fixture.h"
#include "scoped_env.h"
#include "test_pki.h"
#include "tls/process_policy.h"

namespace {

using testsupport::ScopedEnv;

// Ends the child: 0 when NewConsumer's outcome is the expected one.
[[noreturn]] void ConnectAndExpect(const std::string& policyDir, bool connects) {
  if (errors::Err err = tls::ApplyTLSPolicyToProcess(policyDir)) {
    std::fprintf(stderr, "policy: %s\n", errors::Text(err).c_str());
    std::_Exit(2);
  }
  kafka_it::UseBroker broker(/*secure=*/true);
  kafka::ClientSetup setup = kafka_it::FastSetup();
  setup.metadataRetries = 1;
  setup.metadataTimeout = std::chrono::milliseconds(2000);
  auto [consumer, err] = kafka::NewConsumer("InsightsEvents", {}, setup);
  std::fprintf(stderr, "outcome: %s\n", errors::Text(err).c_str());
  std::fflush(stderr);
  std::_Exit((err == nullptr) == connects ? 0 : 1);
}

TEST(ConsumerTLSPolicy, HandshakesFollowThePolicyRange) {
  MQIT_REQUIRE_STACK();
  const struct {
    const char* policy;
    bool connects;
  } cases[] = {
      {"", true},  // defaults: TLS 1.2 to 1.3
      {"min_version=TLS12\nmax_version=TLS13\n", true},
      {"min_version=TLS12\nmax_version=TLS12\n", true},
      {"min_version=TLS13\n", true},
      // The broker speaks TLS 1.2 and 1.3 only.
      {"min_version=TLS10\nmax_version=TLS11\n", false},
      {"max_version=TLS11\n", false},
  };
  for (const auto& c : cases) {
    testsupport::ScopedWorkDir dir;
    dir.Write("tls.config", c.policy);
    ScopedEnv env;
    env.Set("VORN_TLS_POLICY_FILE", (dir.path() / "tls.config").string());
    EXPECT_EXIT(ConnectAndExpect(dir.path().string(), c.connects), ::testing::ExitedWithCode(0), "")
        << c.policy;
  }
}

}  // namespace
