#include "service/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace service {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The settings come from the environment, which a running process cannot
  // be given anew: a reload would change nothing, so a hang-up stops the
  // service in order like SIGTERM (rather than killing it, the default).
  sigaddset(&set, SIGHUP);
  return set;
}

errors::Err SysError(const char* what) {
  return errors::Plain(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

bool SignalChannel::Notify(int sig) {
  locking::MutexLock lk(mu_);
  stopped_ = true;
  // Several threads may wait: the gate or the entry in Receive*, a start-up
  // pause in SleepFor.
  cv_.notify_all();
  if (slot_) return false;
  slot_ = sig;
  return true;
}

bool SignalChannel::SleepFor(std::chrono::nanoseconds d) {
  locking::UniqueLock lk(mu_);
  return !cv_.wait_for(lk.native(), d, [&]() AGG_REQUIRES(mu_) { return stopped_; });
}

bool SignalChannel::StopRequested() {
  locking::MutexLock lk(mu_);
  return stopped_;
}

int SignalChannel::Receive() {
  locking::UniqueLock lk(mu_);
  cv_.wait(lk.native(), [&]() AGG_REQUIRES(mu_) { return slot_.has_value(); });
  int sig = *slot_;
  slot_.reset();
  return sig;
}

std::optional<int> SignalChannel::ReceiveFor(std::chrono::nanoseconds timeout) {
  locking::UniqueLock lk(mu_);
  if (!cv_.wait_for(lk.native(), timeout, [&]() AGG_REQUIRES(mu_) { return slot_.has_value(); })) {
    return std::nullopt;
  }
  int sig = *slot_;
  slot_.reset();
  return sig;
}

errors::Err BlockStopSignals() {
  sigset_t set = StopSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return errors::Plain(std::string("pthread_sigmask: ") + std::strerror(rc));
  }
  return nullptr;
}

SignalListener::SignalListener(SignalChannel& channel) {
  sigset_t set = StopSignals();
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (signalFd_ < 0) {
    status_ = SysError("signalfd");
    return;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    status_ = SysError("eventfd");
    return;
  }
  thread_ = std::thread(&SignalListener::Run, this, std::ref(channel));
}

SignalListener::~SignalListener() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (signalFd_ >= 0) close(signalFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void SignalListener::Run(SignalChannel& channel) {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;  // e.g. the profiler's SIGPROF
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      ssize_t n = read(signalFd_, &info, sizeof info);
      // A second signal while one is waiting is dropped, as on a full channel.
      if (n == static_cast<ssize_t>(sizeof info)) channel.Notify(static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace service
