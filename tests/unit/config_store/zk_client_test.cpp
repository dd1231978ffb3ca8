// The client's session behaviour against an in-process server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "config_store/zk/client.h"
#include "fake_zk_server.h"

namespace config_store::zk {
namespace {

using config_store_test::FakeZkServer;
using namespace std::chrono_literals;

// A loopback port with nothing listening on it.
std::uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces leave sin_port at 0, so bind lets the kernel choose a free port and getsockname
  // reads the number back. The socket never listens, so connecting to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Keeps the servers in the order given, which the failover test depends on. A failed creation is
// recorded as a test failure and gives a null pointer.
std::unique_ptr<Client> Connect(std::vector<std::string> servers) {
  Options o;
  o.servers = std::move(servers);
  o.shuffle = false;
  o.passPause = 50ms;
  auto c = Client::Connect(std::move(o));
  EXPECT_TRUE(c.has_value()) << errors::Text(c.error());
  return c ? std::move(*c) : nullptr;
}

TEST(ZkClientTest, ServerAnswersCarryTheirCodes) {
  FakeZkServer server;
  server.Put("/present", "v");
  auto c = Connect({server.Address()});

  // Exists treats a missing node as a successful answer holding an empty optional, whereas Get
  // below turns the same condition into a kNoNode error.
  auto missing = c->Exists("/missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto present = c->Exists("/present");
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(present->has_value());

  auto get = c->Get("/missing");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(CodeOf(get.error()), Code::kNoNode);
  EXPECT_EQ(errors::Text(get.error()), "zk: node does not exist");
  EXPECT_EQ(errors::KindOf(get.error()), errors::Kind::kPermanent);

  auto created = c->Create("/present", "x", 0, {});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(CodeOf(created.error()), Code::kNodeExists);
  EXPECT_EQ(errors::KindOf(created.error()), errors::Kind::kExists);

  auto made = c->Create("/new", "", 0, {});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, "/new");
  // A node with empty data must read back as a value, distinct from the error for a missing node.
  auto empty = c->Get("/new");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->data, "");
}

// Pipelined answers must be matched to their requests by order, and an auth
// answer, which the server sends at once, must not be taken for the answer
// of an earlier request.
TEST(ZkClientTest, PipelinedRequestsAndAuthAnswersMatchTheirCallers) {
  FakeZkServer server;
  for (int i = 0; i < 4; ++i) server.Put("/n" + std::to_string(i), "data" + std::to_string(i));
  auto c = Connect({server.Address()});
  ASSERT_TRUE(c->Exists("/n0").has_value());  // connected

  server.HoldAnswers();
  std::vector<std::future<std::expected<GetResult, errors::Err>>> gets;
  // The gets run on separate threads, so the order in which they reach the server varies. Each
  // result is therefore checked by its own index: the future for /n2 must hold data2 whichever
  // request went first.
  for (int i = 0; i < 4; ++i) {
    gets.push_back(
        std::async(std::launch::async, [&, i] { return c->Get("/n" + std::to_string(i)); }));
  }
  // Waits until the server has read all four requests, so the auth packet is certain to be sent
  // behind unanswered ones.
  ASSERT_TRUE(FakeZkServer::WaitUntil([&] { return server.Count("getData") == 4; }));
  EXPECT_EQ(c->AddAuth("digest", "u:p"), nullptr);  // answered while the gets are held
  server.ReleaseAnswers();
  for (int i = 0; i < 4; ++i) {
    auto r = gets[i].get();
    ASSERT_TRUE(r.has_value()) << errors::Text(r.error());
    EXPECT_EQ(r->data, "data" + std::to_string(i));
  }
}

TEST(ZkClientTest, WatchFiresOnceOnChange) {
  FakeZkServer server;
  server.Put("/w", "one");
  auto c = Connect({server.Address()});
  auto got = c->GetW("/w");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, "one");
  // A zero wait only polls: nothing has changed yet, so there must be no event.
  EXPECT_FALSE(got->watch->WaitFor(0ms).has_value());
  server.Write("/w", "two");
  Event ev = got->watch->Wait();
  EXPECT_EQ(ev.type, event::kNodeDataChanged);
  EXPECT_EQ(ev.path, "/w");
  // A null err marks a real node event; a watch ended by expiry or by Close carries an error here
  // instead.
  EXPECT_EQ(ev.err, nullptr);
}

// After a broken connection the client must resume the same session,
// present its credentials before anything else, and register its watches
// again from the last zxid it saw, so that a change made while it was away
// is still reported.
TEST(ZkClientTest, ReconnectResumesSessionWithCredentialsAndWatches) {
  FakeZkServer server;
  server.Put("/w", "one");
  auto c = Connect({server.Address()});
  ASSERT_EQ(c->AddAuth("digest", "user:secret"), nullptr);
  auto got = c->GetW("/w");
  ASSERT_TRUE(got.has_value());
  // Read after the last answer and before the cut, so it is the zxid the client has to present in
  // both its connect request and its setWatches.
  const std::int64_t seen = server.Zxid();
  const std::int64_t session = c->SessionId();

  server.Cut();
  // setWatches is the last of the reconnect steps checked below, so once it is logged the connect
  // and auth entries are there too.
  ASSERT_TRUE(FakeZkServer::WaitUntil([&] { return server.Count("setWatches") == 1; }));

  auto connects = server.Connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1].sessionId, session);
  std::string issued = "pw-" + std::to_string(session);  // the fake server's password
  // Passwords are 16 bytes long. For a session id of 28672, "pw-28672" has 8 characters and gets 8
  // dots.
  issued.resize(16, '.');
  EXPECT_EQ(connects[1].passwd, issued);
  EXPECT_EQ(connects[1].lastZxidSeen, seen);
  auto log = server.Log();
  // The search skips entry 0, the first connection's own "connect".
  auto second = std::find(log.begin() + 1, log.end(), "connect");
  ASSERT_NE(second, log.end());
  // Guards the indexing below: the second connect must be followed by at least two more entries.
  ASSERT_GE(log.end() - second, 3);
  EXPECT_EQ(second[1], "auth digest user:secret");
  EXPECT_EQ(second[2], "setWatches " + std::to_string(seen) + " /w");

  // Written only after the watch is registered again, so the event has to arrive over the new
  // connection.
  server.Write("/w", "two");
  auto ev = got->watch->WaitFor(10s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, event::kNodeDataChanged);
  EXPECT_EQ(c->SessionId(), session);
}

TEST(ZkClientTest, ChangeWhileDisconnectedIsReportedAfterReconnect) {
  FakeZkServer server;
  server.Put("/w", "one");
  auto c = Connect({server.Address()});
  auto got = c->GetW("/w");
  ASSERT_TRUE(got.has_value());
  server.HoldAnswers();  // keeps the client from seeing anything newer
  server.Cut();
  // Put sends no notification, so the event can come only from registering the watch again with a
  // zxid older than this change.
  server.Put("/w", "changed");
  server.ReleaseAnswers();
  auto ev = got->watch->WaitFor(10s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, event::kNodeDataChanged);
}

TEST(ZkClientTest, MovesOnToTheNextServer) {
  FakeZkServer server;
  server.Put("/a", "x");
  // The closed port comes first, so the client must get past a refused connection before it
  // reaches the live server.
  auto c = Connect({"127.0.0.1:" + std::to_string(ClosedPort()), server.Address()});
  auto r = c->Get("/a");
  ASSERT_TRUE(r.has_value()) << errors::Text(r.error());
  EXPECT_EQ(r->data, "x");
}

TEST(ZkClientTest, NoServerAfterOnePassNamesTheCause) {
  // Creating the client succeeds even though nothing listens; the failure surfaces at the first
  // request, with the system's own reason in its text.
  auto c = Connect({"127.0.0.1:" + std::to_string(ClosedPort())});
  auto r = c->Get("/a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeOf(r.error()), Code::kNoServer);
  EXPECT_NE(errors::Text(r.error()).find("refused"), std::string::npos) << errors::Text(r.error());
}

TEST(ZkClientTest, RequestInFlightFailsWithConnectionLoss) {
  FakeZkServer server;
  server.Put("/a", "x");
  auto c = Connect({server.Address()});
  // Makes sure the connection is up, and accounts for the first of the two getData entries awaited
  // below.
  ASSERT_TRUE(c->Get("/a").has_value());
  server.HoldAnswers();
  auto pending = std::async(std::launch::async, [&] { return c->Get("/a"); });
  // The cut must come after the server has read the request; only then is it in flight rather than
  // still waiting to be sent.
  ASSERT_TRUE(FakeZkServer::WaitUntil([&] { return server.Count("getData") == 2; }));
  server.Cut();
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeOf(r.error()), Code::kConnectionLoss);
  // Without this the answer to the next Get would be held back as well.
  server.ReleaseAnswers();
  EXPECT_TRUE(c->Get("/a").has_value());  // and the client carries on
}

TEST(ZkClientTest, ExpiredSessionEndsWatchesAndStartsAFreshSession) {
  FakeZkServer server;
  server.Put("/w", "one");
  auto c = Connect({server.Address()});
  ASSERT_EQ(c->AddAuth("digest", "u:p"), nullptr);
  auto got = c->GetW("/w");
  ASSERT_TRUE(got.has_value());
  const std::int64_t old = c->SessionId();
  // Sessions are forgotten before the cut. In the other order the client could reconnect in
  // between and resume its old session.
  server.ExpireSessions();
  server.Cut();
  auto ev = got->watch->WaitFor(10s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(CodeOf(ev->err), Code::kSessionExpired);
  EXPECT_EQ(ev->state, state::kExpired);
  // The caller does nothing to recover: this request succeeds on the new session, which also
  // ensures that the new id is in place before it is compared.
  auto r = c->Get("/w");
  ASSERT_TRUE(r.has_value()) << errors::Text(r.error());
  EXPECT_NE(c->SessionId(), old);
  EXPECT_EQ(server.Count("auth digest u:p"), 2);  // the new session is authenticated too
}

TEST(ZkClientTest, PingsKeepAnIdleSessionAlive) {
  FakeZkServer server;
  // Set before connecting, because the timeout is agreed during the connect exchange.
  server.SetNegotiatedTimeout(300);
  server.Put("/a", "x");
  auto c = Connect({server.Address()});
  ASSERT_TRUE(c->Get("/a").has_value());
  EXPECT_EQ(c->NegotiatedTimeout(), 300ms);
  // Three pings show a repeated schedule instead of a single one, and the short timeout keeps the
  // wait brief.
  ASSERT_TRUE(FakeZkServer::WaitUntil([&] { return server.Count("ping") >= 3; }));
  EXPECT_EQ(server.Count("connect"), 1);  // no read timeout cut the connection
  EXPECT_TRUE(c->Connected());
}

TEST(ZkClientTest, CloseEndsTheSessionAndWaitingWatches) {
  FakeZkServer server;
  server.Put("/w", "one");
  auto c = Connect({server.Address()});
  auto got = c->GetW("/w");
  ASSERT_TRUE(got.has_value());
  c->Close();
  // Checked without polling: Close must not return until the server has received the request. The
  // zero wait below likewise requires the watch to have ended already.
  EXPECT_EQ(server.Count("closeSession"), 1);
  auto ev = got->watch->WaitFor(0ms);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(CodeOf(ev->err), Code::kClosing);
  auto r = c->Get("/w");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeOf(r.error()), Code::kClosing);
  c->Close();  // idempotent
}

TEST(ZkClientTest, CreationFailsOnBadServerLists) {
  struct Case {
    std::vector<std::string> servers;
    std::string text;
  };
  // The errors come from creation itself, so the test calls Client::Connect directly instead of
  // the helper, which expects success. Names under .invalid are reserved and never resolve.
  const Case cases[] = {
      {{}, "no servers"},
      {{"host:notaport"}, "invalid port"},
      {{"no-such-host.invalid"}, "no server address resolved"},
  };
  for (const auto& c : cases) {
    Options o;
    o.servers = c.servers;
    auto r = Client::Connect(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(errors::Text(r.error()).find(c.text), std::string::npos) << errors::Text(r.error());
  }
}

TEST(SplitHostPortTest, Entries) {
  struct Case {
    std::string entry;
    std::optional<HostPort> want;
  };
  // Entries without a port get the default 2181, but "a:" is refused, not defaulted. A bare "::1"
  // is refused because its last colon could also start a port; IPv6 needs brackets. Ports run from
  // 1 to 65535, so 0 and 65536 fall just outside.
  const Case cases[] = {
      {"a:2181", HostPort{"a", 2181}},
      {"b", HostPort{"b", 2181}},
      {"10.0.0.1:3000", HostPort{"10.0.0.1", 3000}},
      {"[::1]:2182", HostPort{"::1", 2182}},
      {"[::1]", HostPort{"::1", 2181}},
      {"::1", std::nullopt},
      {"a:", std::nullopt},
      {":2181", std::nullopt},
      {"a:0", std::nullopt},
      {"a:65536", std::nullopt},
      {"a:12x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = SplitHostPort(c.entry, 2181);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace config_store::zk
