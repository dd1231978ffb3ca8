#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::string cwd, std::string logFile)
    : logFile_(std::move(logFile)) {
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        ::unsetenv(k.c_str());
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
    // Signals blocked by the test harness must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

bool Process::Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

bool Process::Running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string Process::Output() const {
  std::ifstream in(logFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, int count) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Count(Output(), text) >= count) return true;
    if (!Running() || std::chrono::steady_clock::now() > deadline) {
      return Count(Output(), text) >= count;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int Count(const std::string& haystack, const std::string& text) {
  if (text.empty()) return 0;
  int n = 0;
  for (auto pos = haystack.find(text); pos != std::string::npos;
       pos = haystack.find(text, pos + text.size())) {
    ++n;
  }
  return n;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Stutter::Stutter(const Process& p, std::chrono::milliseconds frozen,
                 std::chrono::milliseconds running)
    : thread_([&p, frozen, running](std::stop_token stop) {
        while (!stop.stop_requested()) {
          p.Signal(SIGSTOP);
          std::this_thread::sleep_for(frozen);
          p.Signal(SIGCONT);
          std::this_thread::sleep_for(running);
        }
      }) {}

Stutter::~Stutter() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace testsupport
