// Stop signals routed into a channel of capacity 1.
//
// SIGINT, SIGTERM and SIGHUP are blocked in every thread (BlockStopSignals,
// called first thing in main, before any thread exists) and read by one
// listener thread through a signalfd, so nothing runs in an asynchronous
// signal handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "errors/errors.h"
#include "locking/mutex.h"

namespace service {

// A channel of signal numbers with capacity 1. Thread-safe.
class SignalChannel {
 public:
  // Puts a signal in; dropped (false) when one is already waiting.
  bool Notify(int sig);
  // Waits for a signal and takes it.
  int Receive();
  // Waits at most `timeout`; nullopt when no signal came.
  std::optional<int> ReceiveFor(std::chrono::nanoseconds timeout);

  // Waits `d`, or less when a stop signal arrives (or has already arrived):
  // true when the whole wait passed, false when a stop signal cut it short.
  // Takes nothing out of the channel, so the gate still sees the signal.
  // Every pause of the start-up waits through this, so that a stop request
  // is honoured at once wherever the start-up stands.
  bool SleepFor(std::chrono::nanoseconds d);
  // Whether a signal has ever been put in (also one dropped on a full slot).
  bool StopRequested();

 private:
  locking::Mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_ AGG_GUARDED_BY(mu_);
  bool stopped_ AGG_GUARDED_BY(mu_) = false;  // never reset
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; threads started later
// inherit the mask.
errors::Err BlockStopSignals();

// Reads SIGINT, SIGTERM and SIGHUP on a thread of its own and passes them into a
// channel. The signals must already be blocked in every thread.
class SignalListener {
 public:
  explicit SignalListener(SignalChannel& channel);
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;
  ~SignalListener();

  // Nullptr when the listener runs.
  errors::Err Status() const { return status_; }

 private:
  void Run(SignalChannel& channel);

  int signalFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the listener
  errors::Err status_;
  std::thread thread_;
};

}  // namespace service
