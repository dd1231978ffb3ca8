#include "service/debug_server.h"

#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <httplib.h>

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
