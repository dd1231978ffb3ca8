// Unusable TLS material against the SSL listener: clear errors from
// NewConsumer, no crash.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kafka/kafka.h"
#include "kafka_fixture.h"
#include "kafka_test_util.h"
#include "log_capture.h"
#include "test_pki.h"

namespace {

using kafka_test::ScopedEnv;
using testsupport::LogCapture;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConsumerTLS, UnusableMaterialGivesClearErrors) {
  MQIT_REQUIRE_STACK();
  struct Case {
    const char* name;
    std::string ca, cert, key;  // stack variables; "" = file left out
    std::string error;          // part of the error text
    std::string logLine;        // start of the error line written
  };
  const Case cases[] = {
      {"CA of another authority", "STACK_OTHER_CA", "STACK_CLIENT_CERT", "STACK_CLIENT_KEY",
       "certificate verify failed", "Error while initializing new Kafka client, "},
      {"client certificate of another authority", "STACK_CA", "STACK_OTHER_CA_CLIENT_CERT",
       "STACK_OTHER_CA_CLIENT_KEY", "kafka: client has run out of available brokers",
       "Error while initializing new Kafka client, "},
      {"key missing", "STACK_CA", "STACK_CLIENT_CERT", "",
       "open certs/serverkey.pem: no such file or directory", "Error while initializing TLS, "},
      {"certificate and key do not match", "STACK_CA", "STACK_CLIENT_CERT",
       "STACK_OTHER_CA_CLIENT_KEY", "tls: private key does not match public key",
       "Error while initializing TLS, "},
  };
  for (const auto& c : cases) {
    testsupport::ScopedWorkDir dir;
    if (!c.ca.empty()) dir.Write("certs/rootCAs/SSCert.pem", Slurp(kafka_it::Stack(c.ca)));
    if (!c.cert.empty()) dir.Write("certs/servercert.pem", Slurp(kafka_it::Stack(c.cert)));
    if (!c.key.empty()) dir.Write("certs/serverkey.pem", Slurp(kafka_it::Stack(c.key)));
    ScopedEnv env;
    env.Set("ZK_URI", std::nullopt)
        .Set("KAFKA_URI", kafka_it::Stack("KAFKA_URI"))
        .Set("KAFKA_SECURE_MODE", "yes");

    LogCapture log;
    kafka::ClientSetup setup = kafka_it::FastSetup();
    setup.metadataRetries = 1;
    setup.metadataTimeout = std::chrono::milliseconds(1500);
    auto [consumer, err] = kafka::NewConsumer("InsightsEvents", {kafka::Oldest()}, setup);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_NE(errors::Text(err).find(c.error), std::string::npos)
        << c.name << ": " << errors::Text(err);
    EXPECT_NE(log.Text().find("msg=\"" + c.logLine), std::string::npos) << c.name << "\n"
                                                                        << log.Text();
    ASSERT_NE(consumer, nullptr);
    EXPECT_EQ(consumer->Close(), nullptr) << c.name;
  }
}

}  // namespace
