// The TLS policy's curves reach the handshakes of every client of the
// service: the search store's HTTP client, the Kafka client and the
// configuration store's TLS transport.
//
// Refusal is shown against an in-process TLS server that accepts one curve
// (X25519) only, since the stack's servers offer every common curve: a
// policy without that curve leaves the client with nothing the server takes,
// so no handshake completes. The same server completes handshakes with a
// policy that names it, so the refusal is the client's doing. Against the
// stack's own TLS endpoints each policy of one curve connects.
//
// Nothing here applies the policy to the process: each client sets the
// curves on its own connections, and that is what these cases check.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include "config_store/tls.h"
#include "kafka/kafka.h"
#include "kafka_fixture.h"
#include "loopback.h"
#include "scoped_env.h"
#include "search_store/opensearch.h"
#include "stack_env.h"
#include "test_pki.h"
#include "tls/tls.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Issued;
using testsupport::ScopedEnv;

// Accepts TLS 1.2 and 1.3 handshakes offering one group only, counts the
// connections and the completed handshakes, answers one read of each
// client with an empty HTTP 200 and closes. One connection at a time.
class OneCurveServer {
 public:
  OneCurveServer(const Issued& pair, const char* groups) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_, pair.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, pair.key.get());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    groupsTaken_ = SSL_CTX_set1_groups_list(ctx_, groups) == 1;
    thread_ = std::jthread([this](std::stop_token stop) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      listener_.AcceptUntil(stop, [this](int fd) { Serve(fd); });
    });
  }
  ~OneCurveServer() {
    thread_.request_stop();
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  OneCurveServer(const OneCurveServer&) = delete;
  OneCurveServer& operator=(const OneCurveServer&) = delete;

  bool GroupsTaken() const { return groupsTaken_; }
  std::string Address() const { return "localhost:" + std::to_string(listener_.Port()); }
  std::uint16_t Port() const { return listener_.Port(); }

  // Waits (bounded) until `n` connections were served; false if fewer came.
  bool WaitServed(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return served_ >= n; });
  }
  int Handshakes() {
    std::lock_guard lk(mu_);
    return handshakes_;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    served_ = handshakes_ = 0;
  }

 private:
  void Serve(int fd) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    const bool done = SSL_accept(ssl) == 1;
    if (done) {
      char buf[512];
      if (SSL_read(ssl, buf, sizeof buf) > 0) {
        static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        SSL_write(ssl, kAnswer, sizeof kAnswer - 1);
      }
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    std::lock_guard lk(mu_);
    ++served_;
    if (done) ++handshakes_;
    cv_.notify_all();
  }

  SSL_CTX* ctx_;
  bool groupsTaken_ = false;
  testsupport::LoopbackListener listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  int served_ = 0;      // guarded by mu_
  int handshakes_ = 0;  // guarded by mu_
  std::jthread thread_;
};

// One TLS connection of each client of the service, to "host:port" with
// the certificate files of the working directory; the client's error.
errors::Err SearchStoreProbe(const std::string& addr) {
  search_store::OpenSearch os;
  os.SetConfig(search_store::OSConfig{addr, true});
  if (errors::Err err = os.initClient()) return err;
  return os.ProbeHosts();
}

errors::Err BrokerConnect(const std::string& addr) {
  ScopedEnv env;
  env.Set("ZK_URI", std::nullopt).Set("KAFKA_URI", addr).Set("KAFKA_SECURE_MODE", "yes");
  kafka::ClientSetup setup = kafka_it::FastSetup();
  setup.clientAttempts = 1;
  setup.metadataRetries = 0;
  setup.metadataTimeout = 1500ms;
  auto [consumer, err] = kafka::NewConsumer("InsightsEvents", {}, setup);
  if (consumer) consumer->Close();
  return err;
}

errors::Err ConfigStoreDial(const std::string& host, std::uint16_t port) {
  auto conn =
      config_store::TlsDialer()(config_store::zk::Endpoint{host, port, "127.0.0.1"}, 2s, {});
  if (!conn) return conn.error();
  return nullptr;
}

enum class Client { kSearchStore, kBroker, kConfigStore };
const char* NameOf(Client c) {
  switch (c) {
    case Client::kSearchStore: return "search store (libcurl)";
    case Client::kBroker: return "broker (librdkafka)";
    case Client::kConfigStore: return "configuration store (ZooKeeper TLS transport)";
  }
  return "";
}

class PolicyDir {
 public:
  void Set(const std::string& text) {
    dir_.Write("vorn-tls.config", text);
    tls::SetConfigPathOverrideForTest(dir_.path().string());
  }
  ~PolicyDir() { tls::SetConfigPathOverrideForTest(""); }

 private:
  // The policy lives apart from the working directory the clients read
  // their certificate files from.
  testsupport::ScopedWorkDir dir_;
};

TEST(PolicyCurves, AClientWhosePolicyLacksTheServersCurveCompletesNoHandshake) {
  const Issued ca = testsupport::MakeCA("Curves CA");
  const Issued server = testsupport::Issue(ca, {});
  const Issued client =
      testsupport::Issue(ca, {.cn = "svc", .san = "", .purpose = testsupport::Purpose::kClient});
  OneCurveServer x25519Only(server, "X25519");
  ASSERT_TRUE(x25519Only.GroupsTaken());
  PolicyDir policy;
  testsupport::ScopedWorkDir certs;  // the working directory from here on
  certs.WriteCerts(ca.certPem(), client.certPem(), client.keyPem());

  const struct {
    const char* policy;
    bool handshakes;
  } cases[] = {
      {"P256\n", false},
      {"P384\nP521\n", false},
      {"min_version=TLS12\nmax_version=TLS12\nP256\n", false},  // ECDHE of TLS 1.2 as well
      {"X25519\n", true},
      {"P256\nX25519\n", true},
      {"", true},  // the default curves hold X25519
  };
  for (Client which : {Client::kSearchStore, Client::kBroker, Client::kConfigStore}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(NameOf(which)) + ", policy \"" + c.policy + "\"");
      policy.Set(c.policy);
      x25519Only.Reset();
      errors::Err err;
      switch (which) {
        case Client::kSearchStore: err = SearchStoreProbe(x25519Only.Address()); break;
        case Client::kBroker: err = BrokerConnect(x25519Only.Address()); break;
        case Client::kConfigStore: err = ConfigStoreDial("localhost", x25519Only.Port()); break;
      }
      // The client reached the server: a refusal is the handshake's.
      ASSERT_TRUE(x25519Only.WaitServed(1));
      if (c.handshakes) {
        EXPECT_GE(x25519Only.Handshakes(), 1);
        // The server is no store: only the TLS clients that stop at the
        // handshake succeed.
        if (which != Client::kBroker) {
          EXPECT_EQ(err, nullptr) << errors::Text(err);
        }
      } else {
        EXPECT_EQ(x25519Only.Handshakes(), 0);
        EXPECT_NE(err, nullptr);
      }
    }
  }
}

TEST(PolicyCurves, EachCurveThePolicyMayNameReachesTheStacksStores) {
  MQIT_REQUIRE_STACK();
  PolicyDir policy;
  kafka_test::ScopedCwd cwd(testsupport::Stack("STACK_CERTS_DIR"));
  const std::string zk = testsupport::Stack("ZK_URI");  // "localhost:port", first member first
  const std::string zkFirst = zk.substr(0, zk.find(','));
  const auto colon = zkFirst.rfind(':');
  const std::string zkHost = zkFirst.substr(0, colon);
  const auto zkPort = static_cast<std::uint16_t>(std::stoi(zkFirst.substr(colon + 1)));
  for (const char* curve : {"X25519", "P256", "P384", "P521"}) {
    SCOPED_TRACE(std::string("policy ") + curve);
    policy.Set(std::string(curve) + "\n");
    EXPECT_EQ(SearchStoreProbe(testsupport::Stack("OS_URI")), nullptr);
    EXPECT_EQ(BrokerConnect(testsupport::Stack("KAFKA_URI")), nullptr);
    EXPECT_EQ(ConfigStoreDial(zkHost, zkPort), nullptr);
  }
}

}  // namespace
