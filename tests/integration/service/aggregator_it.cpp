// Runs the real service binary: start-up line, liveness, debug server, the
// orderly stop on SIGTERM/SIGINT and its exit status. The service reads its
// settings from the local stack's configuration tree; its search store is a
// host that never answers, so it never starts consuming.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../../unit/service/service_fixture.h"
#include "logging/format.h"
#include "stack_env.h"
#include "zk_settings.h"

// POSIX leaves this declaration to the program. The Service constructor reads it to build the
// child's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using servicetest::FreePort;
using servicetest::GetStatus;
using servicetest::PostStatus;

// The service running as a child process, its standard output in a file.
class Service {
 public:
  explicit Service(std::vector<std::string> extraEnv) {
    // The process id keeps parallel test runs apart, the counter keeps the services of one run
    // apart.
    logPath_ =
        std::filesystem::temp_directory_path() /
        ("aggregator-it-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".log");
    // The ports are picked here and handed to the child through its environment, so the test knows
    // them without reading the log.
    health_ = FreePort();
    debug_ = FreePort();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      // Inherited settings of these families are dropped, so the shell that starts the test cannot
      // influence the service. The needed ones are added back below with known values.
      if (kv.starts_with("ZK_") || kv.starts_with("OS_") || kv.starts_with("KAFKA_") ||
          kv.starts_with("AGGREGATOR_")) {
        continue;
      }
      env.push_back(kv);
    }
    for (const char* name : {"ZK_URI", "ZK_DIGEST_USER", "ZK_DIGEST_PASSWORD"}) {
      env.push_back(std::string(name) + "=" + testsupport::Stack(name));
    }
    env.push_back("AGGREGATOR_HEALTH_ADDR=127.0.0.1:" + std::to_string(health_));
    env.push_back("AGGREGATOR_DEBUG_ADDR=127.0.0.1:" + std::to_string(debug_));
    for (auto& e : extraEnv) env.push_back(e);
    std::vector<char*> envp;
    // The pointers refer to the strings inside env, so they are collected only once env is
    // complete; a later push_back could move the strings. The null pointer ends the list.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The certificate files are looked up relative to the working directory.
    const std::string certs = testsupport::Stack("STACK_CERTS_DIR");
    // Applies to the child alone. File actions run in the order they are added, so the log file is
    // opened after the directory change.
    posix_spawn_file_actions_addchdir_np(&actions, certs.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // A mutable copy, because argv takes char*. This path becomes the child's argv[0], which the
    // cmdline check relies on.
    std::string bin = AGGREGATOR_BIN;
    char* argv[] = {bin.data(), nullptr};
    // posix_spawn returns zero on success and an error number otherwise; the test asks spawned()
    // before anything else.
    spawned_ = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Service() {
    // Covers tests that end early. A child that StopWith has already collected must not be
    // signalled again, because its process id may belong to another process by then.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(logPath_);
  }

  bool spawned() const { return spawned_; }

  // An address in the middle of the executable's code, from the process's
  // memory map.
  std::uintptr_t CodeAddress() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/maps").c_str(), "r");
    if (f == nullptr) return 0;
    char line[512];
    std::uintptr_t found = 0;
    while (found == 0 && std::fgets(line, sizeof line, f) != nullptr) {
      std::string l = line;
      // Takes the first mapping that is executable and belongs to the binary. If there is none, or
      // the map cannot be opened, the result is 0.
      if (l.find(" r-xp ") != std::string::npos && l.find(AGGREGATOR_BIN) != std::string::npos) {
        const auto dash = l.find('-');
        // A map line starts with the range in hexadecimal: 00401000-00403000 gives the middle
        // 0x402000. The parse of the end stops at the blank after it.
        const std::uintptr_t begin = std::stoull(l.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(l.substr(dash + 1), nullptr, 16);
        found = begin + (end - begin) / 2;
      }
    }
    std::fclose(f);
    return found;
  }
  int health() const { return health_; }
  int debug() const { return debug_; }

  // Waits until the liveness endpoint answers (safety deadline only).
  bool WaitReady() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Both signs are required: the liveness endpoint has to answer and the log has to report the
      // pool as initialised, since the tests inspect both.
      if (PostStatus(health_, "/api/v1/aggregator/isalive") == 200 &&
          Log().find("Aggregator Pool Inited") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Sends the signal and returns the exit status (-1 when it did not exit).
  int StopWith(int sig) {
    kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // With WNOHANG waitpid returns 0 while the child is still running, which keeps the loop
      // under the deadline. Death by a signal counts as -1, and after a timeout reaped_ stays
      // false, so the destructor kills the child.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string Log() const {
    std::FILE* f = std::fopen(logPath_.c_str(), "rb");
    if (f == nullptr) return "";
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string all = Log();
    std::size_t start = 0;
    // A final newline adds no empty entry: "a\n" gives one line. Empty lines in between are kept,
    // and so is a last line that is still being written.
    while (start < all.size()) {
      auto end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path logPath_;
  int health_ = 0;
  int debug_ = 0;
  pid_t pid_ = -1;
  bool spawned_ = false;
  bool reaped_ = false;
};

// Gives the first match, or -1. Since -1 sorts before any real position, order checks must also
// make sure that their first position is not negative.
int IndexOf(const std::vector<std::string>& lines, const std::string& part) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// The tree holds the service's settings: level debug, and a search store
// that never answers (plain mode, a port nobody listens on).
class StackSettings : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(testsupport::StackUp()) << "local stack not up (scripts/stack up)";
    // The result is an error text, so "" means that the settings were written. The store address
    // uses a port that was just found free.
    ASSERT_EQ(
        testsupport::WriteServiceSettings({{"loglevel", "debug"},
                                           {"osuri", "127.0.0.1:" + std::to_string(FreePort())},
                                           {"ossecuremode", "no"}}),
        "");
  }
};
// Registered during static initialisation, hence before the tests run. GoogleTest takes ownership
// of the object, so it is not deleted here.
const auto* const kStackSettings =
    ::testing::AddGlobalTestEnvironment(new StackSettings);  // NOLINT

class ServiceRun : public ::testing::TestWithParam<int> {};

TEST_P(ServiceRun, StartsServesAndStopsInOrder) {
  Service svc({"AGGREGATOR_THREADS=3"});
  ASSERT_TRUE(svc.spawned());
  ASSERT_TRUE(svc.WaitReady()) << svc.Log();

  auto lines = svc.Lines();
  ASSERT_FALSE(lines.empty());
  // key=value line; at level debug it carries the source location.
  EXPECT_TRUE(std::regex_match(
      lines.front(),
      std::regex(R"re(level="info" msg="Starting VORN aggregator" source="[^"]+:[0-9]+")re")))
      << lines.front();
  // Three threads were requested, so brokers 1 to 3 must be announced and a fourth must not. The
  // log escapes the newline of the message, so the expected text holds a backslash and an n.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_GE(IndexOf(lines, "msg=\"Running: Aggregator Brokers#" + std::to_string(i) + "\\n\""),
              0);
  }
  EXPECT_EQ(IndexOf(lines, "Aggregator Brokers#4"), -1);

  // Only POST on the exact path is accepted: GET gives 405, and a trailing slash gives 404.
  EXPECT_EQ(PostStatus(svc.health(), "/api/v1/aggregator/isalive"), 200);
  EXPECT_EQ(GetStatus(svc.health(), "/api/v1/aggregator/isalive"), 405);
  EXPECT_EQ(PostStatus(svc.health(), "/api/v1/aggregator/isalive/"), 404);
  EXPECT_EQ(GetStatus(svc.debug(), "/debug/pprof/"), 200);
  httplib::Client dbg("127.0.0.1", svc.debug());
  auto cmdline = dbg.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->body, AGGREGATOR_BIN);

  EXPECT_EQ(svc.StopWith(GetParam()), 0) << svc.Log();
  // Read again after the exit, when the log is complete.
  lines = svc.Lines();
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_FALSE(lines.empty());
  const int poolStop = IndexOf(lines, "msg=\"Received stop request\"");
  const int poolStopped = IndexOf(lines, "msg=\"Aggregator Brokers Pool stopped\"");
  // The port numbers are part of the expected message text; in this test the servers listen on the
  // ports from health() and debug().
  const int health =
      IndexOf(lines, "msg=\"Unable to Start Health server on PORT 8087 : http: Server closed\"");
  const int debug =
      IndexOf(lines, "msg=\"Unable to Start Debug HTTP server on PORT 6060: http: Server closed\"");
  // With the first position at 0 or above, the chain of comparisons also proves that the later
  // messages exist, because a missing one would be -1.
  EXPECT_GE(poolStop, 0);
  EXPECT_LT(poolStop, poolStopped);
  EXPECT_LT(poolStopped, health);
  EXPECT_LT(health, debug);
  EXPECT_NE(lines.back().find("level=\"info\" msg=\"VORN aggregator stopped gracefully.\""),
            std::string::npos)
      << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceRun, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "TERM" : "INT"; });

// google-pprof reads a CPU profile straight from the debug server.
TEST(DebugServer, GooglePprofReadsARemoteProfile) {
  if (access("/usr/bin/google-pprof", X_OK) != 0) GTEST_SKIP() << "google-pprof not installed";
  Service svc({});
  ASSERT_TRUE(svc.spawned());
  ASSERT_TRUE(svc.WaitReady()) << svc.Log();

  // Work for the service while it is profiled: looking up an address of the
  // executable reads its symbol table.
  const std::string code = logging::Sprintf("0x%x", svc.CodeAddress());
  // "0x0" is what CodeAddress gives when it finds no mapping, and looking that up would not
  // exercise the symbol table.
  ASSERT_NE(code, "0x0");
  std::atomic<bool> done{false};
  std::thread load([&] {
    httplib::Client cli("127.0.0.1", svc.debug());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);  // headers and body go out in separate writes
    while (!done) cli.Post("/debug/pprof/symbol", code, "text/plain");
  });
  auto tmp = std::filesystem::temp_directory_path() / ("pprof-it-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  // Standard error is merged into the output, so the checks below see progress messages as well as
  // the report.
  const std::string cmd = "PPROF_TMPDIR=" + tmp.string() +
                          " google-pprof --seconds=2 --text " AGGREGATOR_BIN " http://127.0.0.1:" +
                          std::to_string(svc.debug()) + "/debug/pprof/profile 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the profiler to finish. Only then is done set, so the load lasts as long as
  // the profile is being taken.
  const int rc = pclose(p);
  done = true;
  load.join();
  std::filesystem::remove_all(tmp);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Wrote profile to"), std::string::npos) << out;
  // At least one sample is demanded, which the load thread provides; a profile of an idle service
  // could be empty.
  EXPECT_TRUE(std::regex_search(out, std::regex("Total: [1-9][0-9]* samples"))) << out;
  // Names come from the binary's symbol table.
  EXPECT_NE(out.find("service::"), std::string::npos) << out;
  EXPECT_EQ(svc.StopWith(SIGTERM), 0);
}

}  // namespace
