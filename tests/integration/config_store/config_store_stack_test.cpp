// The configuration store against the local stack's ZooKeeper: its TLS port
// with client certificates for the code under test, its plain port (with the
// digest identity) to prepare and inspect the tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "config_store/config_store.h"
#include "config_store/params.h"
#include "config_store/tls.h"
#include "config_store/zk/client.h"
#include "log_capture.h"
#include "logging/logging.h"
#include "stack_env.h"
#include "tcp_proxy.h"
#include "tls/tls.h"
#include "tls_server.h"

namespace config_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Stack;

const std::string kLoglevel(Paths::loglevel);

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Next() of a level stream, given up on after the limit (the waiting thread
// is then left behind).
std::optional<std::optional<std::string>> NextWithin(std::shared_ptr<logging::LevelStream> s,
                                                     std::chrono::milliseconds limit = 30s) {
  auto p = std::make_shared<std::promise<std::optional<std::string>>>();
  auto f = p->get_future();
  std::thread([s, p] { p->set_value(s->Next()); }).detach();
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

std::uint16_t PortOf(const std::string& hostPort) {
  return static_cast<std::uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
}

class CzkStackTest : public testing::Test {
 protected:
  void SetUp() override {
    // Under CTest the stack fixture has brought the stack up and the test
    // must run; started by hand, the test is skipped without a stack.
    const bool byHand = std::getenv("AGG_SOURCE_DIR") == nullptr;
    if (byHand) ::setenv("AGG_SOURCE_DIR", CZK_SOURCE_DIR, 1);
    if (Stack("ZK_URI").empty() || Stack("ZK_PLAIN_URI").empty()) {
      if (byHand) GTEST_SKIP() << "the local stack is not up (scripts/stack up)";
      FAIL() << "the local stack's settings are missing (scripts/stack env)";
    }
    saved_ = fs::current_path();
    work_ = fs::path(testing::TempDir()) / ("czk-stack-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "policy");
    tls::SetConfigPathOverrideForTest((work_ / "policy").string());
    fs::current_path(Stack("STACK_CERTS_DIR"));

    admin_ = PlainClient(true);
    ASSERT_NE(admin_, nullptr);
    DeleteTree("/halvex");
  }

  void TearDown() override {
    if (admin_) admin_->Close();
    if (!saved_.empty()) fs::current_path(saved_);
    tls::SetConfigPathOverrideForTest("");
    fs::remove_all(work_);
  }

  std::map<std::string, std::string> Env(const std::string& zkUri) const {
    return {{"ZK_URI", zkUri},
            {"ZK_DIGEST_USER", Stack("ZK_DIGEST_USER")},
            {"ZK_DIGEST_PASSWORD", Stack("ZK_DIGEST_PASSWORD")}};
  }

  std::unique_ptr<ConfigStore> Config(const std::string& zkUri) {
    auto env = Env(zkUri);
    return std::make_unique<ConfigStore>(ConfigStore::Deps{ZkStoreFactory(),
                                                           [env](const char* n) {
                                                             auto it = env.find(n);
                                                             return it == env.end() ? std::string()
                                                                                    : it->second;
                                                           },
                                                           [](std::chrono::milliseconds d) {
                                                             std::this_thread::sleep_for(d);
                                                             return true;
                                                           }});
  }

  std::unique_ptr<zk::Client> PlainClient(bool authenticated) {
    zk::Options o;
    o.servers = {Stack("ZK_PLAIN_URI")};
    auto c = zk::Client::Connect(o);
    EXPECT_TRUE(c.has_value()) << errors::Text(c.error());
    if (!c) return nullptr;
    if (authenticated) {
      auto err =
          (*c)->AddAuth("digest", Stack("ZK_DIGEST_USER") + ":" + Stack("ZK_DIGEST_PASSWORD"));
      EXPECT_EQ(err, nullptr) << errors::Text(err);
    }
    return std::move(*c);
  }

  void DeleteTree(const std::string& path) {
    auto kids = admin_->Children(path);
    if (!kids) {
      ASSERT_EQ(zk::CodeOf(kids.error()), zk::Code::kNoNode) << errors::Text(kids.error());
      return;
    }
    for (const auto& k : *kids) DeleteTree(path + "/" + k);
    auto err = admin_->Delete(path);
    ASSERT_EQ(err, nullptr) << errors::Text(err);
  }

  // The digest id as the stack computes it, or (from a stack started before
  // it published ZK_DIGEST_ID) as the openssl tool computes it.
  static std::string ExpectedDigestId() {
    if (!Stack("ZK_DIGEST_ID").empty()) return Stack("ZK_DIGEST_ID");
    const std::string plain = Stack("ZK_DIGEST_USER") + ":" + Stack("ZK_DIGEST_PASSWORD");
    std::string cmd = "printf '%s' '" + plain + "' | openssl dgst -sha1 -binary | base64";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    char buf[128] = {};
    std::string b64 = std::fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
    return Stack("ZK_DIGEST_USER") + ":" + b64;
  }

  zk::ACL ServiceAcl() const {
    return zk::ACL{zk::perm::kAll, zk::Id{"digest", ExpectedDigestId()}};
  }

  fs::path saved_, work_;
  std::unique_ptr<zk::Client> admin_;
};

TEST_F(CzkStackTest, FreshTreeIsCreatedInOrderWithTheDigestAcl) {
  auto config = Config(Stack("ZK_URI"));
  auto err = config->InitCZK();
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  ASSERT_EQ(ServiceAcl().id.id, DigestId({Stack("ZK_DIGEST_USER"), Stack("ZK_DIGEST_PASSWORD")}));
  std::int64_t previous = 0;
  for (const auto& node : InitialNodes()) {
    const std::string path(node.path);
    SCOPED_TRACE(path);
    auto got = admin_->Get(path);
    ASSERT_TRUE(got.has_value()) << errors::Text(got.error());
    EXPECT_EQ(got->data, node.data);
    EXPECT_EQ(got->stat.ephemeralOwner, 0);  // persistent
    EXPECT_GT(got->stat.czxid, previous);    // created in this order
    previous = got->stat.czxid;
    auto acl = admin_->GetACL(path);
    ASSERT_TRUE(acl.has_value()) << errors::Text(acl.error());
    EXPECT_EQ(acl->acl, std::vector<zk::ACL>{ServiceAcl()});
  }
  // The entry really guards the nodes: a client without the identity is refused.
  auto stranger = PlainClient(false);
  auto denied = stranger->Get(kLoglevel);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(zk::CodeOf(denied.error()), zk::Code::kNoAuth);
}

TEST_F(CzkStackTest, ParametersAreReadAndCreatedWithDefaults) {
  auto config = Config(Stack("ZK_URI"));
  ASSERT_EQ(config->InitCZK(), nullptr);
  const std::string cfg(Paths::config);

  auto secure = config->GetConfigParam("kafkasecuremode");
  ASSERT_TRUE(secure.has_value()) << errors::Text(secure.error());
  EXPECT_EQ(*secure, "yes");
  auto stored = admin_->Get(cfg + "/kafkasecuremode");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, "yes");
  EXPECT_EQ(admin_->GetACL(cfg + "/kafkasecuremode")->acl, std::vector<zk::ACL>{ServiceAcl()});

  ASSERT_TRUE(admin_->Create(cfg + "/osuri", "https://os.example:9200 ", 0, {ServiceAcl()}));
  auto osuri = config->GetConfigParam("OSURI");
  ASSERT_TRUE(osuri.has_value()) << errors::Text(osuri.error());
  EXPECT_EQ(*osuri, "https://os.example:9200 ");

  ASSERT_TRUE(admin_->Create(cfg + "/ossecuremode", "", 0, {ServiceAcl()}));
  auto empty = config->GetConfigParam("ossecuremode");
  ASSERT_TRUE(empty.has_value()) << errors::Text(empty.error());
  EXPECT_EQ(*empty, "");

  auto before = admin_->Children(cfg);
  auto unknown = config->GetConfigParam("nosuchparam");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(errors::Text(unknown.error()), "Invalid config parameter");
  auto after = admin_->Children(cfg);
  ASSERT_TRUE(before && after);
  std::sort(before->begin(), before->end());
  std::sort(after->begin(), after->end());
  EXPECT_EQ(*after, *before);
}

// Regression: two instances started together on a fresh tree, each with
// first uses at once, race to create the same nodes; the loser of a race got
// NodeExists and lost its parameter. Every read must answer the default.
TEST_F(CzkStackTest, FirstUsesAtOnceOnAFreshTreeAllRead) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    DeleteTree("/halvex");
    std::vector<std::unique_ptr<ConfigStore>> instances;
    for (int i = 0; i < 2; ++i) instances.push_back(Config(Stack("ZK_URI")));
    std::vector<std::future<std::expected<std::string, errors::Err>>> reads;
    for (auto& instance : instances) {
      for (int t = 0; t < 3; ++t) {
        reads.push_back(std::async(std::launch::async, [config = instance.get()] {
          return config->GetConfigParam("kafkasecuremode");
        }));
      }
    }
    for (auto& r : reads) {
      auto got = r.get();
      ASSERT_TRUE(got.has_value()) << errors::Text(got.error());
      EXPECT_EQ(*got, "yes");
    }
  }
}

// A quorum loss under a running service: the reads answer the values last
// read from the tree (a consumer rebuilt meanwhile keeps its brokers), the
// outage shows, and once the server answers the tree's values come back.
TEST_F(CzkStackTest, FrozenStoreAnswersTheValuesLastRead) {
  auto config = Config(Stack("ZK_URI"));
  ASSERT_EQ(config->InitCZK(), nullptr);
  const std::string cfg(Paths::config);
  ASSERT_TRUE(admin_->Create(cfg + "/kafkauri", "broker-1:9093", 0, {ServiceAcl()}));
  ASSERT_TRUE(admin_->Create(cfg + "/osuri", "os-1:9200", 0, {ServiceAcl()}));
  const std::pair<std::string, std::string> params[] = {
      {"kafkauri", "broker-1:9093"}, {"kafkasecuremode", "yes"}, {"osuri", "os-1:9200"}};
  for (const auto& [name, value] : params) {
    ASSERT_EQ(config->GetConfigParam(name).value_or("<error>"), value) << name;
  }
  EXPECT_FALSE(config->AnsweringFromKept());

  testsupport::LogCapture log;
  {
    testsupport::FrozenServer frozen("zookeeper");
    ASSERT_TRUE(frozen.Frozen());
    ASSERT_TRUE(WaitUntil([&] { return !config->Reachable(); }));
    for (int round = 0; round < 2; ++round) {
      for (const auto& [name, value] : params) {
        auto got = config->GetConfigParam(name);
        ASSERT_TRUE(got.has_value()) << name << ": " << errors::Text(got.error());
        EXPECT_EQ(*got, value) << name;
      }
    }
    EXPECT_TRUE(config->AnsweringFromKept());
    // A parameter never read has nothing to answer with.
    auto never = config->GetConfigParam("ossecuremode");
    ASSERT_FALSE(never.has_value());
    EXPECT_TRUE(ConfigStore::Transient(never.error())) << errors::Text(never.error());
  }
  EXPECT_EQ(log.CountPrefix("The configuration store cannot answer"), 1) << log.Text();

  // Thawed: the clients reconnect; a change made now is what the next read gives.
  ASSERT_TRUE(
      WaitUntil([&] { return admin_->Set(cfg + "/kafkauri", "broker-2:9093").has_value(); }, 60s));
  ASSERT_TRUE(WaitUntil(
      [&] { return config->GetConfigParam("kafkauri").value_or("") == "broker-2:9093"; }, 60s));
  EXPECT_FALSE(config->AnsweringFromKept());
  EXPECT_EQ(log.CountPrefix("The configuration store answers again"), 1) << log.Text();
}

// Auth is bound to the connection, so reading a guarded node after a
// reconnection shows that the credentials were presented again; the change
// made while the client was away shows that its watch was set again.
TEST_F(CzkStackTest, CutConnectionResumesSessionWithCredentialsAndWatch) {
  ASSERT_EQ(Config(Stack("ZK_URI"))->InitCZK(), nullptr);
  testsupport::TcpProxy proxy("127.0.0.1:" + std::to_string(PortOf(Stack("ZK_URI"))));
  zk::Options o;
  o.servers = {"127.0.0.1:" + std::to_string(proxy.Port())};
  o.dialer = TlsDialer();
  auto client = zk::Client::Connect(o);
  ASSERT_TRUE(client.has_value());
  auto& c = **client;
  ASSERT_EQ(c.AddAuth("digest", Stack("ZK_DIGEST_USER") + ":" + Stack("ZK_DIGEST_PASSWORD")),
            nullptr);
  auto watched = c.GetW(kLoglevel);
  ASSERT_TRUE(watched.has_value()) << errors::Text(watched.error());
  const auto session = c.SessionId();

  proxy.Cut();
  ASSERT_TRUE(WaitUntil([&] { return !c.Connected(); }));
  ASSERT_TRUE(admin_->Set(kLoglevel, "warn").has_value());
  proxy.Restore();

  auto ev = watched->watch->WaitFor(30s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, zk::event::kNodeDataChanged);
  EXPECT_EQ(ev->err, nullptr);
  EXPECT_EQ(c.SessionId(), session);
  auto read = c.Get(kLoglevel);
  ASSERT_TRUE(read.has_value()) << errors::Text(read.error());
  EXPECT_EQ(read->data, "warn");
  EXPECT_GE(proxy.Accepted(), 2);
  c.Close();
}

TEST_F(CzkStackTest, LevelIsFollowedAcrossABrokenConnection) {
  testsupport::TcpProxy proxy("127.0.0.1:" + std::to_string(PortOf(Stack("ZK_URI"))));
  auto config = Config("127.0.0.1:" + std::to_string(proxy.Port()));
  auto w = config->GetLogLevelW();
  ASSERT_TRUE(w.has_value()) << errors::Text(w.error());
  EXPECT_EQ(w->level, "error");
  std::shared_ptr<logging::LevelStream> later = std::move(w->later);

  proxy.CloseConnections();
  ASSERT_TRUE(WaitUntil([&] { return proxy.Accepted() >= 2; }));
  ASSERT_TRUE(admin_->Set(kLoglevel, "debug").has_value());
  auto next = NextWithin(later);
  ASSERT_TRUE(next.has_value()) << "no level delivered";
  EXPECT_EQ(*next, "debug");
  auto param = config->GetConfigParam("ossecuremode");
  ASSERT_TRUE(param.has_value()) << errors::Text(param.error());
  EXPECT_EQ(*param, "yes");
}

// An outage longer than the session timeout, as a server restart may be:
// the session expires, and the level is still followed on the new one.
TEST_F(CzkStackTest, LevelIsFollowedAfterTheSessionExpired) {
  testsupport::TcpProxy proxy("127.0.0.1:" + std::to_string(PortOf(Stack("ZK_URI"))));
  auto config = Config("127.0.0.1:" + std::to_string(proxy.Port()));
  auto w = config->GetLogLevelW();
  ASSERT_TRUE(w.has_value()) << errors::Text(w.error());
  std::shared_ptr<logging::LevelStream> later = std::move(w->later);

  proxy.Cut();
  // The server's minimum session timeout is two ticks (4 s here), and it
  // expires sessions on tick boundaries.
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(admin_->Set(kLoglevel, "info").has_value());
  proxy.Restore();

  // The expiry may first hand over the value as read on the new session.
  std::optional<std::string> got;
  for (int i = 0; i < 3 && got != "info"; ++i) {
    auto next = NextWithin(later);
    ASSERT_TRUE(next.has_value()) << "no level delivered";
    ASSERT_TRUE(next->has_value()) << "the level is no longer followed";
    got = *next;
  }
  EXPECT_EQ(got, "info");
}

TEST_F(CzkStackTest, RefusedTlsSessionsFailClearly) {
  // A TLS server presenting the stack's certificate for another host name.
  config_store_test::TlsServer wrongHost(Stack("STACK_WRONGHOST_SERVER_CERT"),
                                         Stack("STACK_WRONGHOST_SERVER_KEY"));
  struct Case {
    std::string name;
    std::string cert, key;  // the service's client pair
    std::string policy;
    std::string zkUri;
    std::vector<std::string> anyOf;  // one of these in the error text
  };
  const std::string zk = Stack("ZK_URI");
  const Case cases[] = {
      {"client certificate of another CA",
       Stack("STACK_OTHER_CA_CLIENT_CERT"),
       Stack("STACK_OTHER_CA_CLIENT_KEY"),
       "",
       zk,
       {"alert", "closed"}},
      {"expired client certificate",
       Stack("STACK_EXPIRED_CLIENT_CERT"),
       Stack("STACK_EXPIRED_CLIENT_KEY"),
       "",
       zk,
       {"alert", "closed"}},
      {"versions the server does not accept",
       Stack("STACK_CLIENT_CERT"),
       Stack("STACK_CLIENT_KEY"),
       "max_version=TLS11\n",
       zk,
       {"no protocols available", "protocol version", "unsupported protocol"}},
      {"server certificate for another host",
       Stack("STACK_CLIENT_CERT"),
       Stack("STACK_CLIENT_KEY"),
       "",
       "localhost:" + std::to_string(wrongHost.Port()),
       {"hostname mismatch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work_ / "service";
    fs::remove_all(dir);
    fs::create_directories(dir / "certs/rootCAs");
    fs::copy_file(Stack("STACK_CA"), dir / "certs/rootCAs/SSCert.pem");
    fs::copy_file(c.cert, dir / "certs/servercert.pem");
    fs::copy_file(c.key, dir / "certs/serverkey.pem");
    std::ofstream(work_ / "policy/vorn-tls.config") << c.policy;
    fs::current_path(dir);

    auto config = Config(c.zkUri);
    auto err = config->InitCZK();
    ASSERT_NE(err, nullptr);
    const std::string text = errors::Text(err);
    EXPECT_EQ(zk::CodeOf(err), zk::Code::kNoServer) << text;
    EXPECT_TRUE(std::any_of(c.anyOf.begin(), c.anyOf.end(), [&](const std::string& s) {
      return text.find(s) != std::string::npos;
    })) << text;
    EXPECT_EQ(config->Handle(), nullptr);
    std::cout << "[ " << c.name << " ] " << text << "\n";
  }
  // Nothing was created by the refused sessions.
  auto root = admin_->Exists("/halvex");
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(root->has_value());
}

// The service's own wiring: the first log call takes the level from the
// store, and a later change of the node changes the level in force.
TEST_F(CzkStackTest, ServiceLevelFollowsTheStore) {
  ::setenv("ZK_URI", Stack("ZK_URI").c_str(), 1);
  ::setenv("ZK_DIGEST_USER", Stack("ZK_DIGEST_USER").c_str(), 1);
  ::setenv("ZK_DIGEST_PASSWORD", Stack("ZK_DIGEST_PASSWORD").c_str(), 1);
  testsupport::LogFile out;
  auto store = NewConfigStore();
  logging::ResetForTest(out.file(), LogLevelSource(store));
  logging::LogFields{logging::mod::CLOG, logging::op::INIT}.Info("first line");
  EXPECT_EQ(logging::CurrentLevel(), logging::ErrorLevel);  // the default the tree was created with

  auto param = store->GetConfigParam("KafkaSecureMode");  // the same connection serves parameters
  ASSERT_TRUE(param.has_value()) << errors::Text(param.error());
  EXPECT_EQ(*param, "yes");

  ASSERT_TRUE(admin_->Set(kLoglevel, "debug").has_value());
  EXPECT_TRUE(WaitUntil([] { return logging::CurrentLevel() == logging::DebugLevel; }));
  ASSERT_TRUE(admin_->Set(kLoglevel, "INFO").has_value());
  EXPECT_TRUE(WaitUntil([] { return logging::CurrentLevel() == logging::InfoLevel; }));
  logging::ResetForTest(nullptr);
}

}  // namespace
}  // namespace config_store
