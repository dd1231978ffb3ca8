/*
 * Runs a service as a child process and measures it from outside. The constructor forks the child
 * with its output on a pipe, and a reader thread copies that output to the log and feeds complete
 * lines to the tally, the arrival times and the tail, all under one mutex so getters can be called
 * during the run. The free functions and the thread sampler work from pids alone and read /proc
 * afresh at each call or sample. The sampler gathers counts on its own thread and turns them into
 * shares once that thread is joined.
 */
#include "service_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2ebench {

namespace {
constexpr std::size_t kTailLines = 30;
}

ServiceRun::ServiceRun(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                       const std::string& cwd, const std::string& logPath) {
  log_ = std::fopen(logPath.c_str(), "we");
  int fds[2];
  // On failure pid_ keeps its -1, so Started() and Running() are false and Stop() returns -1.
  // O_CLOEXEC closes both pipe ends at exec, while the dup2 copies on 1 and 2 do not carry the
  // flag and stay open in the service.
  if (log_ == nullptr || ::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // Runs after the fork, so the benchmark's own environment is unchanged.
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        ::unsetenv(k.c_str());
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
    // A signal mask survives exec: were SIGTERM blocked here, the service would inherit that and
    // Stop() would have to wait out its limit and kill it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exit status 126 means the directory could not be entered, 127 that exec failed. A relative
    // argv[0] is resolved from cwd, since the chdir comes first, and execv does not search PATH.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  // The parent's write end is closed by now; while it stayed open, the reader would never see end
  // of file.
  reader_ = std::jthread([this, fd = fds[0]] { Read(fd); });
}

ServiceRun::~ServiceRun() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();  // ends at end of file
  // The reader writes to log_ without a lock, so the join has to come first.
  if (log_ != nullptr) std::fclose(log_);
}

void ServiceRun::Read(int fd) {
  std::string pending;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // One time stamp serves every line completed by this read. It is taken before the lock, so
    // waiting for a getter does not delay it.
    const auto now = Clock::now();
    std::fwrite(buf, 1, static_cast<std::size_t>(n), log_);
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::lock_guard lk(mu_);
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      // The view points into pending, which must not change until the loop is over; tail_ stores
      // its own copy.
      std::string_view line(pending.data() + start, nl - start);
      bool chunk = false;
      if (tally_.Add(line, &chunk)) {
        if (!firstEvent_) firstEvent_ = now;
        lastEvent_ = now;
      }
      if (chunk) lastChunk_ = now;
      if (line.find("Updating Volume Summary for Volume with ID") != std::string_view::npos) {
        lastRefresh_ = now;
      }
      tail_.emplace_back(line);
      if (tail_.size() > kTailLines) tail_.pop_front();
      start = nl + 1;
    }
    // Keeps an unfinished line for the next read: after "ab\ncd" start is 3 and "cd" stays. Text
    // without a final newline reaches the log but not the tally or the tail.
    pending.erase(0, start);
  }
  std::fflush(log_);
  ::close(fd);
}

bool ServiceRun::Running() {
  // A status of 0 or more means the child was already reaped, so its pid must not be waited for
  // again.
  if (pid_ <= 0 || status_ >= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // An exit code is kept as it is; death by SIGTERM (15) gives 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

int ServiceRun::Stop(std::chrono::seconds limit) {
  if (!Running()) return status_;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + limit;
  while (Running()) {
    // Checked about every 50 ms, so the kill may come slightly after the limit. The status is then
    // 137 (128 + 9).
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = 128 + SIGKILL;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status_;
}

// Returns a copy made under the lock, so the caller's figures stay fixed while the reader goes on
// counting.
LogTally ServiceRun::Tally() const {
  std::lock_guard lk(mu_);
  return tally_;
}

std::optional<ServiceRun::Clock::time_point> ServiceRun::FirstEvent() const {
  std::lock_guard lk(mu_);
  return firstEvent_;
}

std::optional<ServiceRun::Clock::time_point> ServiceRun::LastChunk() const {
  std::lock_guard lk(mu_);
  return lastChunk_;
}

std::optional<ServiceRun::Clock::time_point> ServiceRun::LastEvent() const {
  std::lock_guard lk(mu_);
  return lastEvent_;
}

std::optional<ServiceRun::Clock::time_point> ServiceRun::LastRefresh() const {
  std::lock_guard lk(mu_);
  return lastRefresh_;
}

std::string ServiceRun::Tail() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& l : tail_) out += "  | " + l + "\n";
  return out;
}

// ---- /proc ---------------------------------------------------------------------

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Stat {
  pid_t ppid = 0;
  unsigned long long ticks = 0;  // utime + stime
};

std::optional<Stat> ReadStat(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  auto close = s.rfind(')');
  // A process that has ended reads as an empty string and ends up here.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (in >> field && f.size() < 13) f.push_back(field);
  if (f.size() < 13) return std::nullopt;
  // f[0] is the state (field 3): ppid is field 4, utime 14, stime 15.
  Stat st;
  st.ppid = static_cast<pid_t>(std::stol(f[1]));
  st.ticks = std::stoull(f[11]) + std::stoull(f[12]);
  return st;
}

}  // namespace

std::optional<long> PeakRSSKiB(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix. strtol skips the padding and stops at the unit:
    // "VmHWM:   1234 kB" gives 1234.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// Sums clock ticks and divides once: 250 ticks at 100 per second are 2.5 s. Grandchildren are not
// counted, and a child that has ended no longer contributes.
double TreeCPUSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  unsigned long long ticks = 0;
  if (auto st = ReadStat(pid)) ticks += st->ticks;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long child = std::strtol(e->d_name, &end, 10);
      // Keeps only names that are wholly a positive number, which drops entries such as "self" and
      // "..".
      if (*end != '\0' || child <= 0) continue;
      if (auto st = ReadStat(static_cast<pid_t>(child)); st && st->ppid == pid) ticks += st->ticks;
    }
    ::closedir(d);
  }
  return static_cast<double>(ticks) / hz;
}

std::string PinTree(pid_t pid, const std::vector<int>& cpus) {
  if (pid <= 0) return "no process";
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  std::vector<pid_t> procs{pid};
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long child = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || child <= 0) continue;
      if (auto st = ReadStat(static_cast<pid_t>(child)); st && st->ppid == pid) {
        procs.push_back(static_cast<pid_t>(child));
      }
    }
    ::closedir(d);
  }
  std::string err;
  // Affinity is set per thread, hence the walk through each task directory. A failure is added to
  // the text and the remaining threads are still tried.
  for (pid_t p : procs) {
    const std::string tasks = "/proc/" + std::to_string(p) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (d == nullptr) {
      err += (err.empty() ? "" : "; ") + tasks + ": " + std::strerror(errno);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long tid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || tid <= 0) continue;
      // A thread that ended meanwhile is no failure.
      if (::sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set) != 0 && errno != ESRCH) {
        err += (err.empty() ? "" : "; ") + std::string("thread ") + e->d_name + ": " +
               std::strerror(errno);
      }
    }
    ::closedir(d);
  }
  return err;
}

pid_t PidFromFile(const std::string& path) {
  std::string s = ReadFile(path);
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // end equals the start when no digits were read, so a missing or empty file gives -1; "1234\n"
  // gives 1234.
  return end != s.c_str() && v > 0 ? static_cast<pid_t>(v) : -1;
}

ThreadSampler::ThreadSampler(pid_t pid, std::size_t workers, std::chrono::milliseconds period)
    : pid_(pid), workers_(workers) {
  thread_ = std::jthread([this, period](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      Sample();
      std::unique_lock lk(mu);
      // The predicate is always false, so the wait ends on the period or at once on a stop
      // request. The local mutex is there because the wait needs a lock.
      cv.wait_for(lk, st, period, [] { return false; });
    }
  });
}

ThreadSampler::~ThreadSampler() {
  // Stop() joins the thread and may run only once; after an explicit call the thread is no longer
  // joinable and this is skipped.
  if (thread_.joinable()) Stop();
}

void ThreadSampler::Sample() {
  const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code ec;
  // With the error code, a process that is gone yields an empty range and adds no samples.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const pid_t tid = static_cast<pid_t>(std::atol(name.c_str()));
    const std::string stat = ReadFile(dir + "/" + name + "/stat");
    // "tid (comm) S ...": the state follows the last parenthesis.
    const auto open = stat.find('('), close = stat.rfind(')');
    // A thread that ended since the listing gives an empty stat and is skipped. For "123 (abc) S",
    // open is 4, close is 8 and the state is at 10.
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
      continue;
    }
    Counts& c = counts_[tid];
    if (c.comm.empty()) c.comm = stat.substr(open + 1, close - open - 1);
    const char state = stat[close + 2];
    const std::string wchan = ReadFile(dir + "/" + name + "/wchan");
    auto has = [&](const char* part) { return wchan.find(part) != std::string::npos; };
    // The state is tested before wchan, so a runnable thread counts as running whatever wchan
    // says. The wchan tests match substrings: "ep_poll" counts as network through "poll".
    if (state == 'R') {
      ++c.running;
    } else if (has("futex")) {
      ++c.futex;
    } else if (has("poll") || has("select") || has("sk_wait") || has("wait_woken") || has("tcp") ||
               has("recv")) {
      ++c.network;
    } else {
      ++c.other;
    }
  }
}

ThreadSampler::Figures ThreadSampler::Stop() {
  // counts_ has no lock; the join is what makes it readable here.
  thread_.request_stop();
  thread_.join();
  std::vector<const Counts*> candidates;
  for (const auto& [tid, c] : counts_) {
    if (!c.comm.starts_with("rdk:")) candidates.push_back(&c);
  }
  // Busiest first by running plus network samples: with 2 workers and sums of 90, 40 and 5, the
  // first two are kept. The pointers stay valid because counts_ no longer changes.
  std::sort(candidates.begin(), candidates.end(), [](const Counts* a, const Counts* b) {
    return a->running + a->network > b->running + b->network;
  });
  if (candidates.size() > workers_) candidates.resize(workers_);
  Figures f;
  std::size_t running = 0, network = 0, futex = 0, other = 0;
  for (const Counts* c : candidates) {
    running += c->running;
    network += c->network;
    futex += c->futex;
    other += c->other;
  }
  f.samples = running + network + futex + other;
  // Without samples the shares stay 0 instead of dividing by zero. With 30 running out of 100
  // samples, running is 0.3.
  if (f.samples > 0) {
    const double n = static_cast<double>(f.samples);
    f.running = static_cast<double>(running) / n;
    f.network = static_cast<double>(network) / n;
    f.futex = static_cast<double>(futex) / n;
    f.other = static_cast<double>(other) / n;
  }
  return f;
}

MachineCPU ReadMachineCPU() {
  std::istringstream in(ReadFile("/proc/stat"));
  std::string cpu;
  // user nice system idle iowait irq softirq steal
  unsigned long long v[8] = {};
  in >> cpu;
  // Reads the first line only, which sums all cores. The guest fields after these eight are left
  // out because user and nice already include them.
  for (auto& x : v) in >> x;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  MachineCPU m;
  // Leaves out v[3] (idle) and v[4] (iowait), so busy is total minus those two.
  m.busy = static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / hz;
  m.iowait = static_cast<double>(v[4]) / hz;
  m.total = static_cast<double>(v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7]) / hz;
  return m;
}

std::string LoadAverage() {
  std::istringstream in(ReadFile("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace e2ebench
