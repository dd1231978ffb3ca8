// NewConsumer's failures before any broker answers: settings, TLS material
// and an unreachable cluster (a loopback port nobody listens on).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "kafka/kafka.h"
#include "kafka_test_util.h"
#include "log_capture.h"
#include "test_pki.h"

namespace {

using namespace std::chrono_literals;
using kafka_test::ScopedEnv;
using testsupport::LogCapture;

// A loopback port that was free a moment ago (bound, then released).
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Records the pauses instead of sleeping.
struct Pauses {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> seen;
  kafka::ClientSetup::Sleeper Sleeper() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lk(mu);
      seen.push_back(d);
      return true;
    };
  }
};

kafka::ClientSetup::ParamReader StoreDown() {
  return [](std::string_view) -> std::expected<std::string, errors::Err> {
    return std::unexpected(errors::Plain("zk down"));
  };
}

TEST(NewConsumer, MissingSettingsFailBeforeAnyClient) {
  ScopedEnv env;
  env.Set("KAFKA_URI", "localhost:1").Set("KAFKA_SECURE_MODE", std::nullopt);
  LogCapture log;
  kafka::ClientSetup setup;
  setup.readParam = StoreDown();
  auto [consumer, err] = kafka::NewConsumer("t", {kafka::Manual()}, setup);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::Text(err), "ErrInvalidInput: Invalid Kafka details, zk down");
  ASSERT_NE(consumer, nullptr);  // the partly built consumer comes back
  EXPECT_FALSE(consumer->ManualCommit());
  EXPECT_EQ(log.Count(R"(Error while getting configured Kafka details, ErrInvalidInput: )"
                      R"(Invalid Kafka details, zk down\n)"),
            1)
      << log.Text();
  // What was built can be used no further, and closed.
  EXPECT_NE(consumer->Handle([](const kafka::Message&) { return errors::Err(); }), nullptr);
  EXPECT_EQ(consumer->Close(), nullptr);
}

TEST(NewConsumer, UnusableTLSMaterialFailsBeforeAnyClient) {
  testsupport::ScopedWorkDir dir;  // no certs folder here
  ScopedEnv env;
  env.Set("KAFKA_URI", "localhost:1").Set("KAFKA_SECURE_MODE", "yes");
  LogCapture log;
  kafka::ClientSetup setup;
  setup.readParam = StoreDown();
  auto [consumer, err] = kafka::NewConsumer("t", {}, setup);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::Text(err), "open certs/rootCAs/SSCert.pem: no such file or directory");
  EXPECT_EQ(log.Count(R"(Error while initializing TLS, open certs/rootCAs/SSCert.pem: no such )"
                      R"(file or directory\n)"),
            1)
      << log.Text();
}

TEST(NewConsumer, UnreachableClusterThreeAttemptsThreeSecondsApart) {
  ScopedEnv env;
  env.Set("KAFKA_URI", "127.0.0.1:" + std::to_string(UnusedPort())).Set("KAFKA_SECURE_MODE", "no");
  LogCapture log;
  Pauses pauses;
  kafka::ClientSetup setup;
  setup.readParam = StoreDown();
  setup.sleep = pauses.Sleeper();
  setup.metadataTimeout = 100ms;
  auto [consumer, err] = kafka::NewConsumer("t", {kafka::Oldest()}, setup);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::Text(err).find("kafka: client has run out of available brokers"),
            std::string::npos)
      << errors::Text(err);

  // Per attempt: the metadata request and its five retries 2 s apart, then
  // the 3 s pause (after the third failure too).
  std::vector<std::chrono::milliseconds> attempt(5, 2000ms);
  attempt.push_back(3000ms);
  std::vector<std::chrono::milliseconds> want;
  for (int i = 0; i < 3; ++i) want.insert(want.end(), attempt.begin(), attempt.end());
  EXPECT_EQ(pauses.seen, want);

  const std::string text = log.Text();
  EXPECT_EQ(log.Count("Error while initializing new Kafka client, " + errors::Text(err) + "\\n"), 1)
      << text;
  EXPECT_FALSE(consumer->FromBeginning());  // options come after the client
  EXPECT_EQ(consumer->Close(), nullptr);
}

// A stop request during the attempts: the first pause cut short ends them,
// instead of the minute the full series takes.
TEST(NewConsumer, APauseCutShortEndsTheAttempts) {
  ScopedEnv env;
  env.Set("KAFKA_URI", "127.0.0.1:" + std::to_string(UnusedPort())).Set("KAFKA_SECURE_MODE", "no");
  LogCapture log;
  std::vector<std::chrono::milliseconds> seen;
  kafka::ClientSetup setup;
  setup.readParam = StoreDown();
  setup.sleep = [&](std::chrono::milliseconds d) {
    seen.push_back(d);
    return false;
  };
  setup.metadataTimeout = 100ms;
  auto [consumer, err] = kafka::NewConsumer("t", {}, setup);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::Text(err).find("kafka: client has run out of available brokers"),
            std::string::npos)
      << errors::Text(err);
  // The metadata retry's pause, then the attempt's own, both answered at once.
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{2000ms, 3000ms}));
  EXPECT_EQ(consumer->Close(), nullptr);
}

}  // namespace
