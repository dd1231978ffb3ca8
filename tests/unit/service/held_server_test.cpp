// The liveness and debug servers under abuse: oversized bodies, idle and
// slow connections, too many connections, a running CPU profile; and the
// readiness and metrics routes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "service/debug_server.h"
#include "service/http_server.h"
#include "service/liveness.h"
#include "service/service.h"

namespace {

using service::ServerRunner;
using namespace std::chrono_literals;

// A connection to host:port; from `source` when given (loopback accepts
// every 127/8 address as its own).
int Connect(const std::string& host, int port, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer closes or the receive time limit passes.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads until the peer closes (true) or the receive time limit passes.
bool ReadToClose(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    return n == 0 || errno == ECONNRESET;
  }
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class Held : public ::testing::Test {
 protected:
  void Start(service::LivenessRoutes routes = {}, service::ServerLimits limits = {}) {
    runner_ = std::make_unique<ServerRunner>(service::NewLivenessServer(routes, limits));
    runner_->Start("127.0.0.1:0", [](const errors::Err&) {});
    ASSERT_GT(runner_->Port(), 0);
  }
  int Port() const { return runner_->Port(); }
  // The liveness answer with a one-second limit on the whole exchange.
  int IsAlive() {
    httplib::Client cli("127.0.0.1", Port());
    cli.set_connection_timeout(1s);
    cli.set_read_timeout(1s);
    cli.set_write_timeout(1s);
    auto res = cli.Post("/api/v1/aggregator/isalive", "", "text/plain");
    return res ? res->status : -1;
  }
  std::unique_ptr<ServerRunner> runner_;
};

// A 100 MB body is refused from its header: 413 before any of it is read,
// and the process does not grow by it.
TEST_F(Held, HugeBodyGets413WithoutBeingRead) {
  Start();
  const long before = RssKiB();
  int fd = Connect("127.0.0.1", Port());
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /api/v1/aggregator/isalive HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
      "Content-Length: 104857600\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Keep sending until the server has closed (its answer came first).
  const std::string chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  while (sent < 100u * 1024 * 1024) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const std::string answer = ReadAll(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 200);
  EXPECT_LT(sent, 100u * 1024 * 1024) << "the server read the whole body";
  EXPECT_LT(RssKiB() - before, 16 * 1024) << "KiB grown";
  EXPECT_EQ(IsAlive(), 200);
}

struct RefusedCase {
  const char* name;
  std::string request;
  const char* status;  // the answer's status line
};

class HeldRefusals : public ::testing::TestWithParam<RefusedCase> {};

// A head over a bound or malformed is answered from its first bytes over
// the bound, and the connection is closed.
TEST_P(HeldRefusals, AnsweredAndClosed) {
  ServerRunner runner(service::NewLivenessServer());
  runner.Start("127.0.0.1:0", [](const errors::Err&) {});
  int fd = Connect("127.0.0.1", runner.Port());
  ASSERT_GE(fd, 0);
  const std::string& req = GetParam().request;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer;
  EXPECT_TRUE(ReadToClose(fd, answer)) << "left open";
  ::close(fd);
  EXPECT_TRUE(answer.starts_with(GetParam().status)) << answer.substr(0, 200);
}

std::string Lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldRefusals,
    ::testing::Values(
        // No end of line yet: refused without waiting for one.
        RefusedCase{"LongRequestLine", "POST /" + std::string(9000, 'a'),
                    "HTTP/1.1 414 URI Too Long\r\n"},
        RefusedCase{"LongHeaderLine",
                    "POST /api/v1/aggregator/isalive HTTP/1.1\r\nX: " + std::string(9000, 'a'),
                    "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        RefusedCase{"ManyHeaderLines",
                    "POST /api/v1/aggregator/isalive HTTP/1.1\r\n" + Lines(101) + "\r\n",
                    "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        RefusedCase{"Malformed", "POST /api/v1/aggregator/isalive HTTP/1.1\r\nHost x\r\n\r\n",
                    "HTTP/1.1 400 Bad Request\r\n"},
        RefusedCase{"OtherVersion", "POST /api/v1/aggregator/isalive HTTP/2.0\r\n\r\n",
                    "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        RefusedCase{"BodyOverTheBound",
                    "POST /api/v1/aggregator/isalive HTTP/1.1\r\nContent-Length: 4097\r\n\r\n",
                    "HTTP/1.1 413 Payload Too Large\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests sent back to back in one write: the front hands the library the
// bytes it read past each head (a body, the next request).
TEST_F(Held, PipelinedRequestsAreAnsweredInTurn) {
  Start();
  int fd = Connect("127.0.0.1", Port());
  ASSERT_GE(fd, 0);
  const std::string reqs =
      "PUT /api/v1/aggregator/isalive HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"
      "GET /nowhere HTTP/1.1\r\n\r\n"
      "POST /api/v1/aggregator/isalive HTTP/1.1\r\nConnection: close\r\n\r\n";
  ::send(fd, reqs.data(), reqs.size(), MSG_NOSIGNAL);
  std::string answers;
  EXPECT_TRUE(ReadToClose(fd, answers));
  ::close(fd);
  const auto a = answers.find("HTTP/1.1 405");
  const auto b = answers.find("HTTP/1.1 404");
  const auto c = answers.find("HTTP/1.1 200");
  EXPECT_NE(a, std::string::npos) << answers;
  EXPECT_NE(c, std::string::npos) << answers;
  EXPECT_TRUE(a < b && b < c) << answers;
}

// One address holds at most its share of the slots; another still gets one.
TEST_F(Held, AnAddressPastItsShareIsAnswered503) {
  Start({}, service::ServerLimits{.maxConnections = 4, .maxPerAddress = 2});
  int a = Connect("127.0.0.1", Port(), "127.0.0.2");
  int b = Connect("127.0.0.1", Port(), "127.0.0.2");
  std::this_thread::sleep_for(100ms);
  int c = Connect("127.0.0.1", Port(), "127.0.0.2");
  EXPECT_TRUE(ReadAll(c).starts_with("HTTP/1.1 503")) << "third from the same address";
  EXPECT_EQ(IsAlive(), 200) << "from another address";
  ::close(a);
  ::close(b);
  ::close(c);
}

// The request on `fd` and its answer, up to the close.
std::string Exchange(int fd, const std::string& req) {
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer;
  ReadToClose(fd, answer);
  ::close(fd);
  return answer;
}

// With every slot held by other addresses, a probe from an address that
// holds none is answered on a reserved slot; other paths there are not, nor
// probes from an address that already holds a slot.
TEST_F(Held, ProbesAreAnsweredOnAReservedSlotWhileOthersHoldEverySlot) {
  Start({}, service::ServerLimits{.maxConnections = 2, .maxPerAddress = 1});
  int a = Connect("127.0.0.1", Port(), "127.0.0.2");
  int b = Connect("127.0.0.1", Port(), "127.0.0.3");
  std::this_thread::sleep_for(100ms);  // both slots taken
  const std::string alive = "POST /api/v1/aggregator/isalive HTTP/1.1\r\n\r\n";
  EXPECT_TRUE(Exchange(Connect("127.0.0.1", Port()), alive).starts_with("HTTP/1.1 200"));
  const std::string ready =
      Exchange(Connect("127.0.0.1", Port(), "127.0.0.4"), "GET /ready HTTP/1.1\r\n\r\n");
  EXPECT_NE(ready.find("\r\n\r\nstarting\n"), std::string::npos)
      << ready;  // the route's answer  // not ready, but answered by the route
  EXPECT_TRUE(Exchange(Connect("127.0.0.1", Port(), "127.0.0.4"), "GET /metrics HTTP/1.1\r\n\r\n")
                  .starts_with("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0"));
  EXPECT_TRUE(
      Exchange(Connect("127.0.0.1", Port(), "127.0.0.2"), alive).starts_with("HTTP/1.1 503"));
  ::close(a);
  ::close(b);
}

TEST_F(Held, ChunkedBodyOfUnknownLengthGets411) {
  Start();
  int fd = Connect("127.0.0.1", Port());
  const std::string req =
      "POST /api/v1/aggregator/isalive HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ReadAll(fd).starts_with("HTTP/1.1 411"));
  ::close(fd);
}

// One connection sends header lines as fast as the socket takes them for
// 8 s. The server refuses the head once it passes its bound and closes the
// connection; the process does not grow by what was sent.
TEST_F(Held, HeadFloodIsRefusedAndClosed) {
  Start();
  int fd = Connect("127.0.0.1", Port());
  ASSERT_GE(fd, 0);
  const long before = RssKiB();
  std::atomic<bool> reading{true};
  std::atomic<long> peak{before};
  std::atomic<std::size_t> sent{0};
  std::thread flood([&] {
    std::string lines = "POST /api/v1/aggregator/isalive HTTP/1.1\r\nHost: x\r\n";
    while (lines.size() < 64 * 1024) lines += "X-Flood: " + std::string(100, 'a') + "\r\n";
    const auto until = std::chrono::steady_clock::now() + 8s;
    int n = 0;
    while (reading && std::chrono::steady_clock::now() < until) {
      const ssize_t w = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
      if (w <= 0 && errno != EAGAIN) break;  // the server closed it
      if (w > 0) sent += static_cast<std::size_t>(w);
      if (++n % 64 == 0) peak = std::max(peak.load(), RssKiB());
    }
    peak = std::max(peak.load(), RssKiB());
  });
  // Read while the flood goes on, so that the answer is seen before the
  // close resets the connection; a close is looked for until a second after
  // the flood (the request deadline, 10 s, would close it later).
  std::string answer;
  bool closed = false;
  const auto until = std::chrono::steady_clock::now() + 9s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      closed = true;
      break;
    }
  }
  reading = false;
  flood.join();
  ::close(fd);
  const long grown = peak - before;
  std::printf("head flood: %zu bytes sent, RSS grew by %ld KiB, closed by the server: %s\n",
              sent.load(), grown, closed ? "yes" : "no");
  EXPECT_TRUE(closed) << "the server kept the connection open";
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 200);
  EXPECT_LT(grown, 16 * 1024) << "KiB grown";
  EXPECT_EQ(IsAlive(), 200);
}

// 100 connections from one address that send a request line and then
// nothing: that address takes no more than its share of the slots, and the
// liveness request from another address is answered.
TEST_F(Held, IdleConnectionsFromOneAddressLeaveLivenessToAnother) {
  Start();
  const std::string line = "POST /api/v1/aggregator/isalive HTTP/1.1\r\n";
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = Connect("127.0.0.1", Port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // all of them accepted
  httplib::Client cli("127.0.0.1", Port());
  cli.set_connection_timeout(3s);
  cli.set_read_timeout(3s);
  const auto start = std::chrono::steady_clock::now();
  auto res = cli.Post("/api/v1/aggregator/isalive", "", "text/plain");
  const auto took =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::printf("liveness beside 100 idle connections: %s in %.1f ms\n",
              res ? std::to_string(res->status).c_str() : httplib::to_string(res.error()).c_str(),
              took.count());
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  for (int fd : idle) ::close(fd);
}

// Idle connections each hold a thread of their own, not the pool's: the
// liveness answer still comes at once. They come from four addresses, so
// that each stays within what one address may hold.
TEST_F(Held, FiftyIdleConnectionsDoNotHoldUpLiveness) {
  Start();
  std::vector<int> idle;
  // Regression: the library's listen backlog of 5 dropped connections made
  // at once, so that a probe waited a second for its retried handshake.
  const char* const sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < 50; ++i) {
    int fd = Connect("127.0.0.1", Port(), sources[i % 4]);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);  // all of them accepted
  EXPECT_EQ(IsAlive(), 200);
  for (int fd : idle) ::close(fd);
}

// The threads of this process (the kernel's list).
std::size_t ProcessThreads() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// A stop while connections are open ends their threads before Shutdown
// returns: the server joins them, none is left running past it.
TEST_F(Held, ShutdownJoinsTheThreadsOfOpenConnections) {
  Start();
  const std::size_t serving = ProcessThreads();
  std::vector<int> open;
  for (int i = 0; i < 6; ++i) {
    int fd = Connect("127.0.0.1", Port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    open.push_back(fd);
  }
  while (ProcessThreads() < serving + open.size()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runner_->Shutdown(), nullptr);
  // Neither the connections' threads nor the serving one is left.
  EXPECT_EQ(ProcessThreads(), serving - 1);
  for (int fd : open) ::close(fd);
}

TEST_F(Held, ConnectionsBeyondTheCapAreAnswered503) {
  Start({}, service::ServerLimits{.maxConnections = 2});
  int a = Connect("127.0.0.1", Port());
  int b = Connect("127.0.0.1", Port());
  std::this_thread::sleep_for(100ms);
  int c = Connect("127.0.0.1", Port());
  EXPECT_TRUE(ReadAll(c).starts_with("HTTP/1.1 503")) << "third connection";
  ::close(a);
  ::close(b);
  ::close(c);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(IsAlive(), 200) << "free again once they closed";
}

// A client that trickles its request is cut off at the request deadline.
TEST_F(Held, ARequestTrickledInIsCutOffAtTheDeadline) {
  Start({}, service::ServerLimits{.requestDeadline = 1s});
  int fd = Connect("127.0.0.1", Port());
  const std::string req = "POST /api/v1/aggregator/isalive HTTP/1.1\r\nHost: x\r\n";
  bool cut = false;
  for (std::size_t i = 0; i < req.size() && !cut; ++i) {
    cut = ::send(fd, &req[i], 1, MSG_NOSIGNAL) != 1;
    std::this_thread::sleep_for(100ms);
  }
  // 50 bytes at 10 a second: past the deadline before the headers ended.
  const std::string answer = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
}

TEST_F(Held, ReadinessAndMetricsRoutes) {
  std::atomic<bool> ready{false};
  Start(service::LivenessRoutes{[&] {
                                  return ready ? service::Readiness{true, "consuming"}
                                               : service::Readiness{false,
                                                                    "search store down: refused"};
                                },
                                [] { return std::string("# HELP x y\n# TYPE x gauge\nx 1\n"); }});
  httplib::Client cli("127.0.0.1", Port());
  auto notReady = cli.Get("/ready");
  ASSERT_TRUE(notReady);
  EXPECT_EQ(notReady->status, 503);
  EXPECT_EQ(notReady->body, "search store down: refused\n");
  ready = true;
  auto isReady = cli.Get("/ready");
  ASSERT_TRUE(isReady);
  EXPECT_EQ(isReady->status, 200);
  EXPECT_EQ(isReady->body, "consuming\n");
  auto m = cli.Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(m->body, "# HELP x y\n# TYPE x gauge\nx 1\n");
  auto post = cli.Post("/metrics", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

// The liveness answer never waits behind a CPU profile of the debug server.
TEST_F(Held, LivenessAnswersWhileAProfileRuns) {
  Start();
  auto d = service::NewDebugServer();
  ServerRunner debug(std::move(d.server), d.interrupt);
  debug.Start("127.0.0.1:0", [](const errors::Err&) {});
  auto profile = std::async(std::launch::async, [&] {
    httplib::Client cli("127.0.0.1", debug.Port());
    cli.set_read_timeout(30s);
    auto res = cli.Get("/debug/pprof/profile?seconds=2");
    return res ? res->status : -1;
  });
  std::this_thread::sleep_for(300ms);  // the profile is running
  EXPECT_EQ(IsAlive(), 200);
  EXPECT_EQ(profile.get(), 200);
}

// By default the debug server listens on loopback only.
TEST(DebugServerAddress, NotReachableOnANonLoopbackAddressByDefault) {
  const service::ServiceConfig defaults;
  auto addr = service::ParseListenAddress(defaults.debugAddr);
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr->host, "127.0.0.1");
  EXPECT_EQ(addr->port, 6060);

  std::string other;  // an address of this machine that is not loopback
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr && other.empty(); i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      if (!std::string(text).starts_with("127.")) other = text;
    }
    freeifaddrs(list);
  }
  // The default host, on a free port.
  auto d = service::NewDebugServer();
  ServerRunner debug(std::move(d.server), d.interrupt);
  debug.Start(addr->host + ":0", [](const errors::Err&) {});
  ASSERT_GT(debug.Port(), 0);
  int local = Connect("127.0.0.1", debug.Port());
  EXPECT_GE(local, 0);
  if (local >= 0) ::close(local);
  if (other.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  int remote = Connect(other, debug.Port());
  EXPECT_LT(remote, 0) << "reachable on " << other;
  if (remote >= 0) ::close(remote);
}

}  // namespace
