// The service binary during its start-up: a stop request is honoured in
// every state the start-up can hang in, and without a configuration store the
// settings come from the environment at once. Needs no stack: the stores are
// loopback ports nobody listens on, or a stand-in search store that answers
// every request with 200.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFinal = "VORN aggregator stopped gracefully.";

std::string Bin() {
  const char* b = std::getenv("AGGREGATOR_BIN");
  return b ? b : "build/bin/aggregator";
}

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// A search store that is up: every request answers 200 with an empty object.
class StandInStore {
 public:
  StandInStore() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StandInStore() {
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  int Requests() const { return requests_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class Startup : public ::testing::Test {
 protected:
  // Starts the service with the base environment (no configuration store,
  // no stores at all) overridden by `env`.
  void Start(const std::string& name, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all = {
        {"ZK_URI", ""},
        {"ZK_DIGEST_USER", ""},
        {"ZK_DIGEST_PASSWORD", ""},
        {"ZK_DIGEST_FILE", ""},
        {"OS_URI", ""},
        {"OS_SECURE_MODE", ""},
        {"KAFKA_URI", ""},
        {"KAFKA_SECURE_MODE", ""},
        {"AGGREGATOR_GATE_PERIOD", ""},
        {"AGGREGATOR_HEALTH_ADDR", Loopback(testsupport::FreePort())},
        {"AGGREGATOR_DEBUG_ADDR", Loopback(testsupport::FreePort())},
    };
    for (const auto& [k, v] : env) all[k] = v;
    log_ = (std::filesystem::temp_directory_path() /
            ("aggregator-startup-" + name + "-" + std::to_string(::getpid()) + ".log"))
               .string();
    started_ = Clock::now();
    proc_ = std::make_unique<testsupport::Process>(std::vector<std::string>{Bin()}, all,
                                                   std::filesystem::temp_directory_path().string(),
                                                   log_);
  }
  void TearDown() override {
    proc_.reset();
    if (!log_.empty()) std::filesystem::remove(log_);
  }
  std::string Output() const { return proc_->Output(); }

  std::unique_ptr<testsupport::Process> proc_;
  std::string log_;
  Clock::time_point started_;
};

struct StopCase {
  const char* name;
  // The environment of the state; "$STORE" is replaced by the stand-in
  // search store's address, "$DEAD" by a port nobody listens on.
  std::map<std::string, std::string> env;
  // The line that shows the service has reached the state (empty: the first line).
  const char* reached;
};

class StopDuring : public Startup, public ::testing::WithParamInterface<StopCase> {};

// Every wait of the start-up ends on SIGTERM: the process ends within 5 s
// (the stop deadlines of service managers are 30 s and more), after its
// orderly stop, with status 0.
TEST_P(StopDuring, EndsWithinFiveSecondsWithTheFinalLine) {
  const StopCase& c = GetParam();
  StandInStore store;
  const std::string dead = Loopback(testsupport::FreePort());
  std::map<std::string, std::string> env;
  for (auto [k, v] : c.env) {
    if (v == "$STORE") v = Loopback(store.Port());
    if (v == "$DEAD") v = dead;
    env[k] = v;
  }
  Start(c.name, env);
  const std::string reached = *c.reached ? c.reached : "Starting VORN aggregator";
  ASSERT_TRUE(proc_->WaitForOutput(reached, 60s)) << Output();
  // Into the wait that follows the line.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(proc_->Running()) << Output();

  ASSERT_TRUE(proc_->Signal(SIGTERM));
  const int status = proc_->Wait(5s);
  EXPECT_EQ(status, 0) << "-1: still running 5 s after SIGTERM\n" << Output();
  const std::string out = Output();
  EXPECT_NE(out.find(kFinal), std::string::npos) << out;
  EXPECT_EQ(out.find("Going down"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error initializing ES"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    States, StopDuring,
    ::testing::Values(
        // The search store client's attempts, 3 s apart.
        StopCase{"NoConfigurationStoreNoSearchStoreHosts", {}, "Invalid Opensearch details"},
        // The configuration store's connection attempts, 3 s apart.
        StopCase{"ConfigurationStoreUnreachable",
                 {{"ZK_URI", "$DEAD"}, {"ZK_DIGEST_USER", "u"}, {"ZK_DIGEST_PASSWORD", "p"}},
                 ""},
        // The wait for a configuration store that does not answer at start
        // (it used to be the minute between two reads of "osuri", then an exit).
        StopCase{"WaitingForTheConfigurationStore",
                 {{"ZK_URI", "$DEAD"}, {"ZK_DIGEST_USER", "u"}, {"ZK_DIGEST_PASSWORD", "p"}},
                 "Waiting for the configuration store"},
        // The gate's period (30 s) between checks of a store that is down.
        StopCase{"SearchStoreUnreachable",
                 {{"OS_URI", "$DEAD"}, {"OS_SECURE_MODE", "no"}, {"AGGREGATOR_GATE_PERIOD", "1"}},
                 "open search is down!"},
        // The broker connection attempts (about a minute in all).
        StopCase{"BrokerUnreachable",
                 {{"OS_URI", "$STORE"},
                  {"OS_SECURE_MODE", "no"},
                  {"KAFKA_URI", "$DEAD"},
                  {"KAFKA_SECURE_MODE", "no"},
                  {"AGGREGATOR_GATE_PERIOD", "0.2"}},
                 "Configured Kafka URI"}),
    [](const auto& info) { return std::string(info.param.name); });

// No ZK_URI: nothing to retry. The search store and the broker named in the
// environment are used within a second (this took three minutes of retries).
TEST_F(Startup, WithoutConfigurationStoreTheEnvironmentIsUsedAtOnce) {
  StandInStore store;
  const std::string broker = Loopback(testsupport::FreePort());
  Start("nozk", {{"OS_URI", Loopback(store.Port())},
                 {"OS_SECURE_MODE", "no"},
                 {"KAFKA_URI", broker},
                 {"KAFKA_SECURE_MODE", "no"},
                 {"AGGREGATOR_GATE_PERIOD", "0.1"}});
  const auto deadline = started_ + 1s;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  EXPECT_TRUE(proc_->WaitForOutput("Successfully configured open search params", left()))
      << Output();
  EXPECT_TRUE(proc_->WaitForOutput("Configured Kafka URI: " + broker, left())) << Output();
  EXPECT_GT(store.Requests(), 0) << "the store of OS_URI was asked";
  const std::string out = Output();
  EXPECT_EQ(testsupport::Count(out, "No configuration store (ZK_URI not set)"), 1) << out;
  EXPECT_EQ(out.find("retrying in"), std::string::npos) << out;

  ASSERT_TRUE(proc_->Signal(SIGTERM));
  EXPECT_EQ(proc_->Wait(5s), 0) << Output();
}

// A hang-up used to kill the process without its stop steps (and a service
// manager counted that as a clean end): it now stops in order like SIGTERM.
TEST_F(Startup, HangUpStopsInOrder) {
  const std::string dead = Loopback(testsupport::FreePort());
  Start("hangup", {{"OS_URI", dead}, {"OS_SECURE_MODE", "no"}, {"AGGREGATOR_GATE_PERIOD", "1"}});
  ASSERT_TRUE(proc_->WaitForOutput("open search is down!", 60s)) << Output();
  ASSERT_TRUE(proc_->Signal(SIGHUP));
  EXPECT_EQ(proc_->Wait(5s), 0) << Output();
  EXPECT_NE(Output().find(kFinal), std::string::npos) << Output();
}

// A datagram socket standing in for the service manager's NOTIFY_SOCKET.
class ManagerSocket {
 public:
  ManagerSocket() {
    path_ = (std::filesystem::temp_directory_path() /
             ("aggregator-notify-" + std::to_string(::getpid()) + ".sock"))
                .string();
    std::filesystem::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A bound for a service that never notifies, not a speed requirement.
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~ManagerSocket() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  const std::string& Path() const { return path_; }
  // The next datagram; "" when none came.
  std::string Next() {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The service manager hears READY=1 once the servers listen, even with the
// search store down at boot (the unit's start must not fail for that), and
// STOPPING=1 when it stops. The settings in force are visible: one line on
// standard output and the settings_info gauge.
TEST_F(Startup, TellsTheServiceManagerItIsReadyOnceItServes) {
  ManagerSocket manager;
  const int health = testsupport::FreePort();
  Start("notify", {{"OS_URI", Loopback(testsupport::FreePort())},
                   {"OS_SECURE_MODE", "no"},
                   {"NOTIFY_SOCKET", manager.Path()},
                   {"AGGREGATOR_HEALTH_ADDR", Loopback(health)},
                   {"AGGREGATOR_CONSUMER_MODE", "group"}});
  ASSERT_EQ(manager.Next(), "READY=1") << Output();
  httplib::Client client("127.0.0.1", health);
  auto alive = client.Post("/api/v1/aggregator/isalive");
  ASSERT_TRUE(alive) << "not listening when READY=1 came\n" << Output();
  EXPECT_EQ(alive->status, 200);
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("insights_aggregator_settings_info{consumer_mode=\"group\",topic="
                               "\"InsightsEvents\",workers=\"5\""),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(Output().find("consumer_mode=\"group\" topic=\"InsightsEvents\" workers=\"5\""),
            std::string::npos)
      << Output();
  EXPECT_NE(Output().find("msg=\"Settings in force\" version=\""), std::string::npos) << Output();

  ASSERT_TRUE(proc_->Signal(SIGTERM));
  EXPECT_EQ(manager.Next(), "STOPPING=1") << Output();
  EXPECT_EQ(proc_->Wait(5s), 0) << Output();
}

// The TCP ports a process listens on: its own sockets (/proc/PID/fd) in the
// listening state (0A) of /proc/PID/net/tcp and tcp6.
std::set<int> ListeningPorts(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;
      ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

struct DebugSwitchCase {
  const char* name;
  const char* debugAddr;  // "$PORT": a free loopback port
  bool listens;
};

class DebugSwitch : public Startup, public ::testing::WithParamInterface<DebugSwitchCase> {};

// Switched off (or given nothing), the process listens on its health port
// alone; given an address it listens there too, and answers only requests
// addressed to loopback.
TEST_P(DebugSwitch, ListensOnlyWhereToldAndAnswersLoopbackHosts) {
  const DebugSwitchCase& c = GetParam();
  const int health = testsupport::FreePort();
  const int debug = testsupport::FreePort();
  const std::string addr = std::string(c.debugAddr) == "$PORT" ? Loopback(debug) : c.debugAddr;
  Start(std::string("debug-") + c.name, {{"OS_URI", Loopback(testsupport::FreePort())},
                                         {"OS_SECURE_MODE", "no"},
                                         {"AGGREGATOR_HEALTH_ADDR", Loopback(health)},
                                         {"AGGREGATOR_DEBUG_ADDR", addr}});
  ASSERT_TRUE(proc_->WaitForOutput("Health server listening on", 60s)) << Output();
  const std::set<int> want = c.listens ? std::set<int>{health, debug} : std::set<int>{health};
  EXPECT_EQ(ListeningPorts(proc_->Pid()), want) << Output();
  if (c.listens) {
    httplib::Client client("127.0.0.1", debug);
    auto own = client.Get("/debug/pprof/cmdline");  // Host: 127.0.0.1:<port>
    ASSERT_TRUE(own) << Output();
    EXPECT_EQ(own->status, 200);
    auto rebound = client.Get("/debug/pprof/cmdline", {{"Host", "evil.example"}});
    ASSERT_TRUE(rebound) << Output();
    EXPECT_EQ(rebound->status, 403);
  } else {
    EXPECT_NE(Output().find("Debug server off (AGGREGATOR_DEBUG_ADDR=off): nothing listens for "
                            "profiles"),
              std::string::npos)
        << Output();
    EXPECT_NE(Output().find("debug_addr=\"off\""), std::string::npos) << Output();
  }
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  EXPECT_EQ(proc_->Wait(10s), 0) << Output();
}

INSTANTIATE_TEST_SUITE_P(Cases, DebugSwitch,
                         ::testing::Values(DebugSwitchCase{"Off", "off", false},
                                           DebugSwitchCase{"Unset", "", false},
                                           DebugSwitchCase{"On", "$PORT", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* output;  // must appear in the output
};

class Command : public Startup, public ::testing::WithParamInterface<CommandCase> {};

// Asking the binary about itself starts nothing (--version used to start a
// second service).
TEST_P(Command, AnswersAndStartsNothing) {
  const CommandCase& c = GetParam();
  std::vector<std::string> argv = {Bin()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  log_ = (std::filesystem::temp_directory_path() /
          ("aggregator-command-" + std::string(c.name) + "-" + std::to_string(::getpid()) + ".log"))
             .string();
  proc_ =
      std::make_unique<testsupport::Process>(argv, std::map<std::string, std::string>{},
                                             std::filesystem::temp_directory_path().string(), log_);
  EXPECT_EQ(proc_->Wait(10s), c.status) << Output();
  EXPECT_NE(Output().find(c.output), std::string::npos) << Output();
  EXPECT_EQ(Output().find("Starting VORN aggregator"), std::string::npos) << Output();
}

INSTANTIATE_TEST_SUITE_P(
    Options, Command,
    ::testing::Values(
        CommandCase{"Version", {"--version"}, 0, "aggregator "},
        CommandCase{"Help", {"--help"}, 0, "AGGREGATOR_CONSUMER_MODE=partition0"},
        CommandCase{"ListSettings", {"--list-settings"}, 0, "AGGREGATOR_SESSION_TIMEOUT_MS=30000"},
        CommandCase{"Unknown", {"--verison"}, 2, "usage: aggregator"},
        CommandCase{"TwoOptions", {"--version", "--help"}, 2, "usage: aggregator"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
