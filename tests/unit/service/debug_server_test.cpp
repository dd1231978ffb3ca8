#include "service/debug_server.h"

#include <arpa/inet.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "logging/format.h"
#include "service/symbolizer.h"

namespace {

using namespace std::chrono_literals;

// A function that only the executable's full symbol table names.
__attribute__((noinline)) unsigned LocalMarker(unsigned x) {
  asm volatile("");
  return x * 3 + 1;
}

bool ProfilerRunning() {
  ProfilerState state;
  ProfilerGetCurrentState(&state);
  return state.enabled != 0;
}

// Keeps a CPU busy so that a profile has samples.
class Burner {
 public:
  Burner()
      : thread_([this] {
          volatile std::uint64_t x = 0;
          while (!stop_.load(std::memory_order_relaxed))
            x = x + LocalMarker(static_cast<unsigned>(x));
        }) {}
  ~Burner() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DebugServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = service::NewDebugServer();
    interrupt_ = d.interrupt;
    runner_ = std::make_unique<service::ServerRunner>(std::move(d.server), d.interrupt);
    runner_->Start("127.0.0.1:0", [](const errors::Err&) {});
    ASSERT_GT(runner_->Port(), 0);
  }
  httplib::Client Client() {
    httplib::Client cli("127.0.0.1", runner_->Port());
    cli.set_read_timeout(60s);
    return cli;
  }
  std::function<void()> interrupt_;
  std::unique_ptr<service::ServerRunner> runner_;
};

struct PageCase {
  const char* name;
  const char* method;
  const char* path;
  int status;
  const char* bodyHas;  // a part of the answer
};

class DebugPages : public DebugServerTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(DebugPages, Answer) {
  const auto& c = GetParam();
  httplib::Request req;
  req.method = c.method;
  req.path = c.path;
  auto cli = Client();
  auto res = cli.send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, c.status);
  EXPECT_NE(res->body.find(c.bodyHas), std::string::npos) << res->body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugPages,
    ::testing::Values(
        PageCase{"Index", "GET", "/debug/pprof/", 200, "<a href='profile'>profile</a>"},
        PageCase{"IndexLinksSymbol", "GET", "/debug/pprof/", 200, "<a href='symbol'>symbol</a>"},
        PageCase{"Trace", "GET", "/debug/pprof/trace", 501, "not available"},
        PageCase{"UnknownProfile", "GET", "/debug/pprof/goroutine", 404, "Unknown profile\n"},
        PageCase{"NoSlashRedirects", "GET", "/debug/pprof", 301, ""},
        PageCase{"OtherPath", "GET", "/metrics", 404, "404 page not found\n"},
        PageCase{"SymbolCount", "GET", "/debug/pprof/symbol", 200, "num_symbols: 1\n"},
        PageCase{"PostWithoutBody", "POST", "/debug/pprof/symbol", 200, "num_symbols: 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The Host rule: only what names loopback on its face, nothing resolved.
TEST(LoopbackHost, Table) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"localhost:6060", true},
      {"LocalHost:1", true},
      {"127.0.0.1", true},
      {"127.0.0.1:6060", true},
      {"127.255.3.4:80", true},
      {"[::1]", true},
      {"[::1]:6060", true},
      {"[0:0:0:0:0:0:0:1]:6060", true},
      // DNS rebinding: the attacker's name, whatever it resolves to.
      {"evil.example", false},
      {"evil.example:6060", false},
      {"127.0.0.1.nip.io", false},
      {"localhost.evil.example", false},
      {"localhost.", false},
      {"ip6-localhost", false},
      {"", false},
      {":6060", false},
      {"128.0.0.1", false},
      {"10.0.0.1:6060", false},
      {"0.0.0.0:6060", false},
      {"127.1", false},       // not dotted-quad
      {"0177.0.0.1", false},  // octal spelling
      {"::1", false},         // IPv6 without brackets
      {"[::1", false},
      {"[::1]x", false},
      {"[::2]:6060", false},
      {"[::ffff:127.0.0.1]", false},
      {"[::1%lo]", false},
      {"localhost:", false},
      {"localhost:http", false},
      {"localhost:6060:1", false},
      {"localhost :6060", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::LoopbackHost(c.host), c.loopback) << "\"" << c.host << "\"";
  }
}

// One raw exchange: the request as given, the status of the answer (-1: no
// answer).
int RawStatus(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  }
  ::close(fd);
  int status = -1;
  if (answer.starts_with("HTTP/1.")) status = std::atoi(answer.c_str() + 9);
  return status;
}

struct HostCase {
  const char* name;
  const char* method;
  const char* path;
  std::string host;  // "$PORT" is replaced by the server's port
  int status;
};

class DebugHost : public DebugServerTest, public ::testing::WithParamInterface<HostCase> {};

// A browser sends the name it was given: a page of evil.example whose name
// now resolves to 127.0.0.1 still says Host: evil.example.
TEST_P(DebugHost, OnlyLoopbackIsAnswered) {
  const auto& c = GetParam();
  std::string host = c.host;
  if (auto at = host.find("$PORT"); at != std::string::npos) {
    host.replace(at, 5, std::to_string(runner_->Port()));
  }
  httplib::Request req;
  req.method = c.method;
  req.path = c.path;
  req.set_header("Host", host);
  auto res = Client().send(req);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, c.status) << host;
  if (c.status == 403) {
    EXPECT_NE(res->body.find("addressed to loopback only"), std::string::npos) << res->body;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugHost,
    ::testing::Values(
        HostCase{"EvilCmdline", "GET", "/debug/pprof/cmdline", "evil.example", 403},
        HostCase{"EvilWithPort", "GET", "/debug/pprof/cmdline", "evil.example:$PORT", 403},
        HostCase{"EvilIndex", "GET", "/debug/pprof/", "evil.example", 403},
        HostCase{"EvilRedirect", "GET", "/debug/pprof", "evil.example", 403},
        HostCase{"EvilSymbol", "POST", "/debug/pprof/symbol", "evil.example", 403},
        HostCase{"EvilProfile", "GET", "/debug/pprof/profile?seconds=1", "evil.example", 403},
        HostCase{"EvilOtherPath", "GET", "/metrics", "evil.example", 403},
        HostCase{"OtherInterface", "GET", "/debug/pprof/cmdline", "192.168.1.10:$PORT", 403},
        HostCase{"LoopbackWithPort", "GET", "/debug/pprof/cmdline", "127.0.0.1:$PORT", 200},
        HostCase{"LoopbackNoPort", "GET", "/debug/pprof/cmdline", "127.0.0.1", 200},
        HostCase{"Localhost", "GET", "/debug/pprof/", "localhost:$PORT", 200},
        HostCase{"V6Loopback", "GET", "/debug/pprof/", "[::1]:$PORT", 200},
        HostCase{"LoopbackSymbol", "POST", "/debug/pprof/symbol", "127.0.0.1:$PORT", 200}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a Host header, or with two, nothing names loopback: refused, on
// HTTP/1.0 as on HTTP/1.1.
TEST_F(DebugServerTest, MissingOrRepeatedHostIsRefused) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string port = std::to_string(runner_->Port());
  const Case cases[] = {
      {"Http10WithoutHost", "GET /debug/pprof/cmdline HTTP/1.0\r\n\r\n", 403},
      {"Http11WithoutHost", "GET /debug/pprof/cmdline HTTP/1.1\r\nConnection: close\r\n\r\n", 403},
      {"TwoHosts",
       "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
       403},
      {"EmptyHost", "GET /debug/pprof/cmdline HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 403},
      {"Http10Loopback", "GET /debug/pprof/cmdline HTTP/1.0\r\nHost: localhost\r\n\r\n", 200},
      {"LowerCaseName",
       "GET /debug/pprof/cmdline HTTP/1.1\r\nhost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawStatus(runner_->Port(), c.request), c.status) << c.name;
  }
}

TEST_F(DebugServerTest, CmdlineIsTheArgumentsSeparatedByNul) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream raw;
  raw << in.rdbuf();
  auto res = Client().Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The kernel's list ends each argument with NUL; the answer separates them.
  EXPECT_EQ(res->body + '\0', raw.str());
  EXPECT_NE(res->body.back(), '\0');
}

TEST_F(DebugServerTest, SymbolLookupNamesFunctionsOfThisProcess) {
  const auto local = reinterpret_cast<std::uintptr_t>(&LocalMarker) + 2;
  const auto demangle = reinterpret_cast<std::uintptr_t>(&service::Demangle);
  const std::string body = logging::Sprintf("0x%x+zz+0+0x%x", local, demangle);
  auto res = Client().Post("/debug/pprof/symbol", body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(
      res->body,
      logging::Sprintf("num_symbols: 1\n0x%x\t(anonymous namespace)::LocalMarker(unsigned int)\n"
                       "0x%x\tservice::Demangle(std::__cxx11::basic_string<char, "
                       "std::char_traits<char>, std::allocator<char> > const&)\n",
                       local, demangle));

  // A GET carries the addresses in its query.
  auto viaGet = Client().Get(logging::Sprintf("/debug/pprof/symbol?0x%x", local));
  ASSERT_TRUE(viaGet);
  EXPECT_EQ(viaGet->body,
            logging::Sprintf(
                "num_symbols: 1\n0x%x\t(anonymous namespace)::LocalMarker(unsigned int)\n", local));
}

TEST(Symbolizer, NamesSharedLibraryFunctions) {
  service::Symbolizer s;
  auto name = s.Lookup(reinterpret_cast<std::uintptr_t>(&::qsort) + 1);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "qsort");
  EXPECT_FALSE(s.Lookup(16).has_value());
}

// The CPU profile in gperftools' format: a header of five words (0, 3, 0,
// sampling period in microseconds, 0), then the samples, then the memory map.
TEST_F(DebugServerTest, ProfileReturnsACpuProfile) {
  Burner burn;
  auto res = Client().Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"profile\"");
  ASSERT_GT(res->body.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t header[5];
  std::memcpy(header, res->body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_EQ(header[4], 0u);
  EXPECT_NE(res->body.find("service_debug_test"), std::string::npos) << "no memory map";
  EXPECT_FALSE(ProfilerRunning());
}

TEST_F(DebugServerTest, OneProfileAtATime) {
  auto first = std::async(std::launch::async,
                          [&] { return Client().Get("/debug/pprof/profile?seconds=2"); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ProfilerRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(ProfilerRunning());
  auto second = Client().Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 500);
  EXPECT_EQ(second->body, "Could not enable CPU profiling: cpu profiling already in use\n");
  auto res = first.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A shutdown must not wait out the remaining seconds of a profile.
TEST_F(DebugServerTest, ShutdownCutsARunningProfileShort) {
  auto profile = std::async(std::launch::async, [port = runner_->Port()] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30s);  // far below the profile's length
    return cli.Get("/debug/pprof/profile?seconds=3600");
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ProfilerRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(ProfilerRunning());
  EXPECT_EQ(runner_->Shutdown(), nullptr);
  auto res = profile.get();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(ProfilerRunning());
}

}  // namespace
