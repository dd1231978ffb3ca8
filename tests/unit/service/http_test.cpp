/*
 * Checks how listen addresses are parsed, how the liveness routes answer over real loopback
 * sockets, and how ServerRunner starts and stops. Apart from the taken-port test, servers are
 * started on port 0, so the system picks a free port and the tests read it back with Port() before
 * connecting. The route cases share one running server for the whole suite, while the runner tests
 * build their own and collect the reason a serve loop ended through Ends. The last test holds a
 * request open with a condition variable while a shutdown is under way.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "service/http_server.h"
#include "service/liveness.h"

namespace {

using service::ServerRunner;
using namespace std::chrono_literals;

// host and port are compared only when ok is true; the rejected rows fill them with "" and 0.
struct AddrCase {
  const char* addr;
  bool ok;
  const char* host;
  int port;
};

class ListenAddressTable : public ::testing::TestWithParam<AddrCase> {};

TEST_P(ListenAddressTable, Parses) {
  const auto& c = GetParam();
  auto got = service::ParseListenAddress(c.addr);
  // A fatal assertion, because got is dereferenced below and must hold a value by then.
  ASSERT_EQ(got.has_value(), c.ok) << c.addr;
  if (!c.ok) return;
  EXPECT_EQ(got->host, c.host);
  EXPECT_EQ(got->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenAddressTable,
                         ::testing::Values(AddrCase{":8087", true, "0.0.0.0", 8087},
                                           AddrCase{"127.0.0.1:0", true, "127.0.0.1", 0},
                                           AddrCase{"[::1]:6060", true, "::1", 6060},
                                           AddrCase{"localhost:65535", true, "localhost", 65535},
                                           AddrCase{"8087", false, "", 0},
                                           AddrCase{":", false, "", 0},
                                           AddrCase{":65536", false, "", 0},
                                           AddrCase{":-1", false, "", 0},
                                           AddrCase{":80x", false, "", 0}));

// Records how a serve loop ended.
struct Ends {
  std::mutex mu;
  std::vector<std::string> reasons;
  // The hook captures this, so an Ends must outlive the runner that holds its hook. The tests
  // declare it before the runner, which makes it the later of the two to be destroyed.
  ServerRunner::OnEnd Hook() {
    return [this](const errors::Err& err) {
      std::lock_guard lk(mu);
      reasons.push_back(errors::Text(err));
    };
  }
  // Returns a copy made under the lock, so a caller can inspect it while the hook may still
  // append.
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return reasons;
  }
};

struct LivenessCase {
  const char* name;
  const char* method;
  const char* path;
  const char* body;  // nullptr: no body at all
  int status;
  const char* answer;
};

class LivenessTable : public ::testing::TestWithParam<LivenessCase> {
 protected:
  static void SetUpTestSuite() {
    runner_ = new ServerRunner(service::NewLivenessServer());
    runner_->Start("127.0.0.1:0", [](const errors::Err&) {});
    ASSERT_GT(runner_->Port(), 0);
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  // Static because googletest builds a new fixture object for each case, while the server has to
  // live from SetUpTestSuite to TearDownTestSuite.
  static ServerRunner* runner_;
};
ServerRunner* LivenessTable::runner_ = nullptr;

TEST_P(LivenessTable, Answers) {
  const auto& c = GetParam();
  httplib::Client cli("127.0.0.1", runner_->Port());
  httplib::Request req;
  req.method = c.method;
  req.path = c.path;
  // A null pointer must not be assigned to a std::string; such a row sends neither a body nor a
  // Content-Type.
  if (c.body != nullptr) {
    req.body = c.body;
    req.set_header("Content-Type", "text/plain");
  }
  auto res = cli.send(req);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, c.status);
  EXPECT_EQ(res->body, c.answer);
}

// Paths match exactly: a trailing slash or a shorter prefix gives 404, while a query string is
// ignored. Another method on the known path gives 405 with an empty body. The names become part of
// the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, LivenessTable,
    ::testing::Values(
        LivenessCase{"PostIsAlive", "POST", "/api/v1/aggregator/isalive", nullptr, 200, ""},
        LivenessCase{"PostWithBodyIsAlive", "POST", "/api/v1/aggregator/isalive", "{}", 200, ""},
        LivenessCase{"GetNotAllowed", "GET", "/api/v1/aggregator/isalive", nullptr, 405, ""},
        LivenessCase{"PutNotAllowed", "PUT", "/api/v1/aggregator/isalive", "x", 405, ""},
        LivenessCase{"DeleteNotAllowed", "DELETE", "/api/v1/aggregator/isalive", nullptr, 405, ""},
        LivenessCase{"TrailingSlashNotFound", "POST", "/api/v1/aggregator/isalive/", nullptr, 404,
                     "404 page not found\n"},
        LivenessCase{"PrefixNotFound", "POST", "/api/v1/aggregator", "x", 404,
                     "404 page not found\n"},
        LivenessCase{"RootNotFound", "GET", "/", nullptr, 404, "404 page not found\n"},
        LivenessCase{"QueryIgnored", "POST", "/api/v1/aggregator/isalive?x=1", nullptr, 200, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Regression: an answered request with a body must leave the connection
// usable for the next one.
TEST_F(LivenessTable, KeepAliveConnectionSurvivesARequestWithABody) {
  httplib::Client cli("127.0.0.1", runner_->Port());
  cli.set_keep_alive(true);
  // If the bytes of "some body" stayed unread on the connection, the server would take them for
  // the start of the next request.
  auto first = cli.Put("/api/v1/aggregator/isalive", "some body", "text/plain");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 405);
  auto second = cli.Post("/api/v1/aggregator/isalive", "", "text/plain");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

TEST(ServerRunner, TakenPortIsReportedAtOnce) {
  ServerRunner first(service::NewLivenessServer());
  first.Start("127.0.0.1:0", [](const errors::Err&) {});
  ASSERT_GT(first.Port(), 0);

  Ends ends;
  ServerRunner second(service::NewLivenessServer());
  second.Start("127.0.0.1:" + std::to_string(first.Port()), ends.Hook());
  // Read without waiting: the bind failure must have reached the hook before Start returned.
  auto got = ends.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "listen tcp 127.0.0.1:" + std::to_string(first.Port()) +
                        ": bind: Address already in use");
  EXPECT_EQ(second.Shutdown(), nullptr);
}

// Regression: a stop issued before the library's loop had started was lost
// and the shutdown waited forever.
TEST(ServerRunner, ShutdownRightAfterStartEndsTheLoop) {
  // The outcome depends on thread timing, so a single round could pass by luck.
  for (int i = 0; i < 50; ++i) {
    Ends ends;
    ServerRunner runner(service::NewLivenessServer());
    runner.Start("127.0.0.1:0", ends.Hook());
    EXPECT_EQ(runner.Shutdown(), nullptr);
    EXPECT_EQ(ends.Get(), std::vector<std::string>{"http: Server closed"});
  }
}

TEST(ServerRunner, ShutdownWaitsForTheRequestInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Written on a server thread and read on the shutdown thread, hence atomic.
  std::atomic<bool> handlerFinished{false};
  service::ServerPtr server(new httplib::Server());
  server->Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      // Waiting gives up mu, so the test can take it to see entered and set release.
      cv.wait(lk, [&] { return release; });
    }
    res.set_content("done", "text/plain");
    handlerFinished = true;
  });
  Ends ends;
  ServerRunner runner(std::move(server));
  runner.Start("127.0.0.1:0", ends.Hook());
  const int port = runner.Port();

  auto answer = std::async(std::launch::async, [&] {
    httplib::Client cli("127.0.0.1", port);
    return cli.Get("/slow");
  });
  {
    std::unique_lock lk(mu);
    // Shutdown may begin only once the handler is running; otherwise there might be no request in
    // flight to wait for.
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return entered; }));
  }
  auto shutdown = std::async(std::launch::async, [&] {
    auto err = runner.Shutdown();
    // Sampled right after Shutdown returns. Read later, it would be true even if Shutdown had not
    // waited.
    return std::make_pair(err, handlerFinished.load());
  });
  // Once the listener is gone, let the request in flight finish.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Client probe("127.0.0.1", port);
    // No handler exists for /other, but a listening server would still answer with 404, which
    // counts as a result. An empty result means the exchange failed, taken as the sign that the
    // listener has closed. A new client each round avoids reusing an open connection.
    if (!probe.Get("/other")) break;
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  auto res = answer.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");
  auto [err, finishedFirst] = shutdown.get();
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(finishedFirst) << "Shutdown returned before the request in flight was answered";
  EXPECT_EQ(ends.Get(), std::vector<std::string>{"http: Server closed"});
}

}  // namespace
