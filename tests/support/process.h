// Test support: a child process with its own environment and working
// directory, its standard output and error captured in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Process;

// Freezes a process now and then, as a peer starved of CPU behaves: SIGSTOP,
// `frozen`, SIGCONT, `running`, again, until destroyed (which leaves it
// running).
class Stutter {
 public:
  Stutter(const Process& p, std::chrono::milliseconds frozen, std::chrono::milliseconds running);
  ~Stutter();
  Stutter(const Stutter&) = delete;
  Stutter& operator=(const Stutter&) = delete;

 private:
  std::jthread thread_;
};

class Process {
 public:
  // Starts argv[0] with the current environment plus `env` (an empty value
  // removes the variable), in `cwd`, writing stdout and stderr to `logFile`.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd,
          std::string logFile);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  bool Signal(int sig) const;
  // Waits for the exit; returns the exit status, 128+signal when killed, or
  // -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();

  // The captured output so far.
  std::string Output() const;
  // Waits until the output contains `text` (count times); false on timeout or
  // when the process ended first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, int count = 1);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string logFile_;
};

// Number of times `text` occurs in `haystack`.
int Count(const std::string& haystack, const std::string& text);

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
int FreePort();

}  // namespace testsupport
