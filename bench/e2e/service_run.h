// The aggregator as a child process whose log lines are read as they come
// (the service flushes every line), timed on arrival and counted; and what
// /proc tells about it and the stores' processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "workload.h"

namespace e2ebench {

class ServiceRun {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts argv[0] in cwd with the current environment plus `env` (an empty
  // value removes the variable); its standard output and error go to
  // logPath and through the tally.
  ServiceRun(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
             const std::string& cwd, const std::string& logPath);
  ~ServiceRun();  // kills the child if it still runs
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  bool Running();

  // SIGTERM, then waits; SIGKILL when it has not ended within `limit`.
  // Returns the exit status (128+signal when killed).
  int Stop(std::chrono::seconds limit);

  LogTally Tally() const;
  // Arrival of the first line of an event's handling.
  std::optional<Clock::time_point> FirstEvent() const;
  // Arrival of the latest line that starts an event's handling.
  std::optional<Clock::time_point> LastEvent() const;
  // Arrival of the latest line that starts a file chunk's handling.
  std::optional<Clock::time_point> LastChunk() const;
  // Arrival of the latest line of a refresh's upsert (the recount is done).
  std::optional<Clock::time_point> LastRefresh() const;
  // The last lines of the output.
  std::string Tail() const;

 private:
  void Read(int fd);

  pid_t pid_ = -1;
  int status_ = -1;
  std::FILE* log_ = nullptr;
  std::jthread reader_;
  mutable std::mutex mu_;
  LogTally tally_;                                // guarded by mu_
  std::optional<Clock::time_point> firstEvent_;   // guarded by mu_
  std::optional<Clock::time_point> lastEvent_;    // guarded by mu_
  std::optional<Clock::time_point> lastChunk_;    // guarded by mu_
  std::optional<Clock::time_point> lastRefresh_;  // guarded by mu_
  std::deque<std::string> tail_;                  // guarded by mu_
};

// ---- /proc ---------------------------------------------------------------------

// Samples the service's threads every `period` (/proc/<pid>/task/*/stat and
// wchan): on a CPU, waiting on the network (poll and the like), or waiting
// on a lock or condition variable (futex). The pool's workers are not named,
// so they are told apart by what they do: the `workers` threads (librdkafka's
// left out) most often seen running or waiting on the network. A worker in a
// futex wait has no task, or, before the refresh scheduler, slept out a
// refresh's debounce.
class ThreadSampler {
 public:
  ThreadSampler(pid_t pid, std::size_t workers, std::chrono::milliseconds period);
  ~ThreadSampler();
  ThreadSampler(const ThreadSampler&) = delete;
  ThreadSampler& operator=(const ThreadSampler&) = delete;

  struct Figures {
    std::size_t samples = 0;  // of the workers, in all
    double running = 0;       // shares of those samples
    double network = 0;
    double futex = 0;
    double other = 0;
  };
  // Stops sampling and returns what was seen.
  Figures Stop();

 private:
  struct Counts {
    std::string comm;
    std::size_t running = 0, network = 0, futex = 0, other = 0;
  };
  void Sample();

  pid_t pid_;
  std::size_t workers_;
  std::map<pid_t, Counts> counts_;  // owned by the sampling thread until it is joined
  std::jthread thread_;
};

// Peak resident set size (VmHWM) in KiB; nullopt when unreadable.
std::optional<long> PeakRSSKiB(pid_t pid);
// CPU time (user + system) of the process and of its direct children, in
// seconds; 0 when it does not exist.
double TreeCPUSeconds(pid_t pid);
// Pins every thread of the process and of its direct children to `cpus`
// (threads they start later inherit it). "" when every thread was pinned,
// else what failed.
std::string PinTree(pid_t pid, const std::vector<int>& cpus);
// The pid in a pid file, or -1.
pid_t PidFromFile(const std::string& path);
// The machine's CPU time from /proc/stat, in seconds summed over all cores.
struct MachineCPU {
  double busy = 0;    // user, nice, system, irq, softirq, steal
  double iowait = 0;  // idle while waiting for I/O
  double total = 0;   // everything, idle included
};
MachineCPU ReadMachineCPU();

// "1.23 0.98 0.75" from /proc/loadavg.
std::string LoadAverage();

}  // namespace e2ebench
