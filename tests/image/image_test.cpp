// The container image (make image) run with podman as a user runs it: on the
// host network against the local stack, its certificates mounted read-only,
// a read-only root file system, no capabilities, a memory limit; settings
// from the environment. A scan lands whole, the probes answer, podman stop
// ends it in order, and a container killed and started again loses nothing.
// Skipped (with the reason) where podman cannot run or the image is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kafka_producer.h"
#include "process.h"
#include "scan_feed.h"
#include "search_http.h"
#include "stack_env.h"
#include "zk_settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Count;
using testsupport::Stack;

constexpr const char* kTopic = "InsightsEvents";
constexpr const char* kGroup = "aggregator";
constexpr const char* kStopped = "VORN aggregator stopped gracefully.";
constexpr const char* kConsuming = "open search is up, Turning on kafka";
constexpr const char* kChunkDone = "Processed fileInfo request successfully";

std::string Image() {
  const char* v = std::getenv("AGG_IMAGE");
  return v != nullptr && *v != '\0' ? v : "vorn-aggregator:latest";
}

// Runs a shell command; its exit status and standard output (stderr merged).
struct ShellRun {
  int status = -1;
  std::string out;
};
ShellRun Sh(const std::string& command) {
  ShellRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Tail(const std::string& s, int lines) {
  std::size_t pos = s.size();
  for (int i = 0; i < lines && pos > 0; ++i) pos = s.rfind('\n', pos - 1);
  return pos == std::string::npos ? s : s.substr(pos);
}

std::string LastLine(const std::string& s) {
  const std::string t = Trimmed(s);
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The podman binary by its full path (the test process starts it directly).
std::string Podman() { return Trimmed(Sh("command -v podman").out); }

// One container of the image, started in the foreground by `podman run`
// (whose exit status is the container's), removed when it ends.
class Container {
 public:
  Container(const std::string& name, const std::string& certs, int healthPort)
      : name_(name), log_((std::filesystem::temp_directory_path() / (name + ".log")).string()) {
    Sh("podman rm -f " + name_);
    std::vector<std::string> argv = {
        Podman(), "run", "--rm", "--name", name_, "--runtime", "runc", "--network", "host",
        // Nothing writable but /tmp, where the service writes the OpenSSL
        // settings of its TLS policy at start (an emptyDir on Kubernetes;
        // podman's own tmpfs folders of --read-only are left out).
        "--read-only", "--read-only-tmpfs=false", "--tmpfs", "/tmp:rw,size=16m,mode=1777",
        "--cap-drop=all", "--security-opt", "no-new-privileges", "--memory", "256m", "--volume",
        certs + ":/etc/opt/marnex/vorn/certs:ro",
        // The service's settings, as an operator gives them.
        "--env", "ZK_URI=" + Stack("ZK_URI"), "--env", "ZK_DIGEST_USER=" + Stack("ZK_DIGEST_USER"),
        "--env", "ZK_DIGEST_PASSWORD=" + Stack("ZK_DIGEST_PASSWORD"), "--env",
        "AGGREGATOR_HEALTH_ADDR=127.0.0.1:" + std::to_string(healthPort), Image()};
    command_.clear();
    for (const auto& a : argv) {
      const bool secret = a.starts_with("ZK_DIGEST_PASSWORD=");
      command_ += (command_.empty() ? "" : " ") + (secret ? "ZK_DIGEST_PASSWORD=..." : a);
    }
    proc_ = std::make_unique<testsupport::Process>(argv, std::map<std::string, std::string>{}, ".",
                                                   log_);
  }
  ~Container() {
    Sh("podman rm -f -t 0 " + name_);
    std::filesystem::remove(log_);
  }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  testsupport::Process& P() { return *proc_; }
  const std::string& Name() const { return name_; }
  std::string Log() const { return proc_->Output(); }
  const std::string& Command() const { return command_; }
  // The container's exit status as podman reports it after `podman <verb>`.
  int End(const std::string& verb, std::chrono::seconds limit) {
    const ShellRun r = Sh("podman " + verb + " " + name_);
    EXPECT_EQ(r.status, 0) << "podman " << verb << ": " << r.out;
    return proc_->Wait(limit);
  }

 private:
  std::string name_;
  std::string log_;
  std::string command_;
  std::unique_ptr<testsupport::Process> proc_;
};

class ImageRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Sh("command -v podman").status != 0) {
      skip_ = "podman is not installed (scripts/install-deps installs it)";
    } else if (const ShellRun info = Sh("podman info --format '{{.Host.OCIRuntime.Name}}'");
               info.status != 0) {
      skip_ = "podman cannot run here: " + Trimmed(info.out);
    } else if (Sh("podman image exists " + Image()).status != 0) {
      skip_ = "no image " + Image() + " (make image)";
    } else if (!testsupport::StackUp()) {
      skip_ = "local stack not up (scripts/stack up)";
    }
    if (!skip_.empty()) {
      std::printf("skipped: %s\n", skip_.c_str());
      std::fflush(stdout);
      return;
    }
    ASSERT_EQ(testsupport::WriteStackServiceSettings(Stack("OS_URI")), "");
    producer_ = new testsupport::Producer(Stack("KAFKA_PLAIN_URI"));
    // The service's certificates, readable by the image's user: a Secret or
    // a mounted folder gives them that way.
    certs_ =
        (std::filesystem::temp_directory_path() / testsupport::UniqueName("image-certs")).string();
    std::filesystem::copy(Stack("STACK_CERTS_DIR") + "/certs", certs_,
                          std::filesystem::copy_options::recursive);
    const std::string user =
        Trimmed(Sh("podman image inspect --format '{{.Config.User}}' " + Image()).out);
    if (::geteuid() == 0) {
      ASSERT_EQ(Sh("chown -R " + user + " " + certs_).status, 0);
    } else {
      // Rootless: the image's ids map into this user's subordinate ids.
      ASSERT_EQ(Sh("podman unshare chown -R " + user + " " + certs_).status, 0);
    }
  }
  static void TearDownTestSuite() {
    delete producer_;
    producer_ = nullptr;
    if (certs_.empty()) return;
    if (::geteuid() == 0) {
      std::filesystem::remove_all(certs_);
    } else {
      Sh("podman unshare rm -rf " + certs_);
    }
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Waits until every file of the scan is in the index and the committed
  // position is at the end of the topic; the files found.
  static long long Drain(const faults::Scan& scan, Container& c, std::chrono::seconds limit) {
    long long found = -1;
    const auto deadline = Clock::now() + limit;
    while (c.P().Running() && Clock::now() < deadline) {
      found = faults::CountFiles(scan);
      const long long end = producer_->EndOffset(kTopic);
      if (found == static_cast<long long>(scan.fileIDs.size()) && end > 0 &&
          producer_->CommittedOffset(kGroup, kTopic) == end) {
        break;
      }
      std::this_thread::sleep_for(500ms);
    }
    return found;
  }

  static std::string skip_;
  static std::string certs_;
  static testsupport::Producer* producer_;
};

std::string ImageRun::skip_;
std::string ImageRun::certs_;
testsupport::Producer* ImageRun::producer_ = nullptr;

TEST_F(ImageRun, ScanLandsProbesAnswerAndStopEndsInOrder) {
  const int port = testsupport::FreePort();
  Container c(testsupport::UniqueName("vorn-image"), certs_, port);
  std::printf("started: %s\n", c.Command().c_str());
  const auto started = Clock::now();
  ASSERT_TRUE(c.P().WaitForOutput(kConsuming, 90s)) << Tail(c.Log(), 40);
  const std::string health = "127.0.0.1:" + std::to_string(port);
  testsupport::HttpAnswer ready;
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;
       std::this_thread::sleep_for(200ms)) {
    ready = testsupport::Http("GET", health, "/ready");
    if (ready.status == 200) break;
  }
  const double toReady = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(testsupport::Http("POST", health, "/api/v1/aggregator/isalive").status, 200);
  // Liveness answers POST only: a probe's GET is refused, as the README says.
  EXPECT_EQ(testsupport::Http("GET", health, "/api/v1/aggregator/isalive").status, 405);
  // JSON lines on standard output, the image's default, and none at error
  // level: the start needs nothing the container does not give.
  EXPECT_EQ(c.Log().rfind("{\"", 0), 0u) << Tail(c.Log(), 5);
  EXPECT_EQ(Count(c.Log(), "\"level\":\"error\""), 0) << Tail(c.Log(), 40);

  const faults::Scan scan = faults::MakeScan(81, 2, 400, 100);
  faults::Publisher pub(scan, scan.events.size(), 0ms);
  ASSERT_EQ(pub.Wait(120s), "");
  const long long found = Drain(scan, c, 120s);
  // The container's memory as its cgroup counts it, and the service's peak
  // resident set (the figures the deployment's requests come from).
  const std::string memory =
      Trimmed(Sh("podman stats --no-stream --format '{{.MemUsage}}' " + c.Name()).out);
  const std::string pid = Trimmed(Sh("podman inspect --format '{{.State.Pid}}' " + c.Name()).out);
  const std::string rss = Trimmed(Sh("grep -h VmHWM /proc/" + pid + "/status").out);
  // The service itself (PID 1 of the container) runs as the image's
  // non-root user, without capabilities, on a read-only root.
  const std::string user =
      Trimmed(Sh("podman image inspect --format '{{.Config.User}}' " + Image()).out);
  const std::string uid = user.substr(0, user.find(':'));
  if (::geteuid() == 0) {  // rootless podman maps the ids elsewhere
    EXPECT_EQ(Trimmed(Sh("awk '/^Uid:/ {print $2}' /proc/" + pid + "/status").out), uid);
  }
  EXPECT_NE(uid, "0");
  EXPECT_EQ(Trimmed(Sh("awk '/^CapEff:/ {print $2}' /proc/" + pid + "/status").out),
            "0000000000000000");
  EXPECT_EQ(Trimmed(Sh("podman inspect --format '{{.HostConfig.ReadonlyRootfs}} "
                       "{{.HostConfig.Memory}}' " +
                       c.Name())
                        .out),
            "true 268435456");
  std::printf(
      "ready %.1f s after podman run; %zu events, %lld of %zu files found; cgroup memory "
      "%s; %s\n",
      toReady, scan.events.size(), found, scan.fileIDs.size(), memory.c_str(), rss.c_str());
  EXPECT_EQ(found, static_cast<long long>(scan.fileIDs.size()))
      << faults::MissingFiles(scan).size() << " files missing\n"
      << Tail(c.Log(), 40);

  // SIGTERM from the runtime reaches the service as PID 1; podman's wait is
  // above the service's stop budget (330 s; podman's default of 10 s would
  // cut a long orderly stop with SIGKILL). An idle service ends at once.
  const int status = c.End("stop -t 340", 360s);
  EXPECT_EQ(status, 0) << Tail(c.Log(), 30);
  EXPECT_NE(LastLine(c.Log()).find(kStopped), std::string::npos) << Tail(c.Log(), 10);
  std::printf("podman stop: status %d, last line %s\n", status, LastLine(c.Log()).c_str());
}

TEST_F(ImageRun, KilledAndStartedAgainLosesNothing) {
  const faults::Scan scan = faults::MakeScan(82, 2, 1000, 50);
  const long long scanStart = producer_->EndOffset(kTopic);
  ASSERT_GE(scanStart, 0);
  const int port = testsupport::FreePort();
  auto c = std::make_unique<Container>(testsupport::UniqueName("vorn-image"), certs_, port);
  ASSERT_TRUE(c->P().WaitForOutput(kConsuming, 90s)) << Tail(c->Log(), 40);
  faults::Publisher pub(scan, scan.events.size() / 2, 20ms);
  // Killed mid-scan: some chunks written and a position committed.
  long long committed = -1;
  for (auto deadline = Clock::now() + 120s; Clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    if (Count(c->Log(), kChunkDone) >= 2) {
      committed = producer_->CommittedOffset(kGroup, kTopic);
      if (committed > scanStart) break;
    }
  }
  ASSERT_GT(committed, scanStart) << Tail(c->Log(), 40);
  const int killed = c->End("kill -s KILL", 30s);
  EXPECT_EQ(killed, 137) << Tail(c->Log(), 10);
  const long long held = producer_->CommittedOffset(kGroup, kTopic);
  EXPECT_GE(held, committed) << "the committed position went back";
  c.reset();

  Container again(testsupport::UniqueName("vorn-image"), certs_, port);
  ASSERT_TRUE(again.P().WaitForOutput(kConsuming, 90s)) << Tail(again.Log(), 40);
  ASSERT_EQ(pub.Wait(180s), "");
  const long long found = Drain(scan, again, 180s);
  const long long end = producer_->EndOffset(kTopic);
  std::printf(
      "killed at committed %lld (scan from %lld); after the restart %lld of %zu files "
      "found, committed %lld of end %lld\n",
      committed, scanStart, found, scan.fileIDs.size(), producer_->CommittedOffset(kGroup, kTopic),
      end);
  EXPECT_EQ(found, static_cast<long long>(scan.fileIDs.size()))
      << faults::MissingFiles(scan).size() << " files missing\n"
      << Tail(again.Log(), 40);
  EXPECT_EQ(producer_->CommittedOffset(kGroup, kTopic), end);
  EXPECT_EQ(again.End("stop -t 340", 360s), 0) << Tail(again.Log(), 20);
}

}  // namespace
