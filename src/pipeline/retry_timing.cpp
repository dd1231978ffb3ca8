#include "pipeline/retry_timing.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <random>

#include "logging/logging.h"

namespace pipeline {

namespace {

const logging::LogFields kLog{logging::mod::AGGREST, logging::op::HANDLER};

}  // namespace

std::chrono::milliseconds Backoff::Delay(int failedAttempts) const {
  double ms = static_cast<double>(base.count());
  for (int i = 1; i < failedAttempts && ms < static_cast<double>(cap.count()); ++i) ms *= 2;
  ms = std::min(ms, static_cast<double>(cap.count()));
  double r;
  if (random) {
    r = random();
  } else {
    thread_local std::minstd_rand gen{std::random_device{}()};
    r = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms / 2 + ms / 2 * r));
}

RetryTimer::RetryTimer() : thread_([this](std::stop_token st) { Run(st); }) {}

RetryTimer::~RetryTimer() { Stop(); }

void RetryTimer::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    locking::MutexLock lk(mu_);
    if (stopped_) return;
    due_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  cv_.notify_all();
}

void RetryTimer::Stop() {
  {
    locking::MutexLock lk(mu_);
    stopped_ = true;
    due_.clear();
  }
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t RetryTimer::Pending() const {
  locking::MutexLock lk(mu_);
  return due_.size();
}

void RetryTimer::Run(std::stop_token stop) {
  locking::UniqueLock lk(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lk, stop, [&]() AGG_REQUIRES(mu_) { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin()->first;
    if (std::chrono::steady_clock::now() < first) {
      cv_.wait_until(lk, stop, first, [&]() AGG_REQUIRES(mu_) {
        return !due_.empty() && due_.begin()->first < first;
      });
      continue;
    }
    auto fn = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lk.unlock();
    // A callback that throws must not end the thread: every later retry
    // would wait for good.
    try {
      fn();
    } catch (const std::exception& e) {
      kLog.Errorf("A delayed callback threw, the timer goes on: %s", e.what());
    } catch (...) {
      kLog.Errorf("A delayed callback threw, the timer goes on");
    }
    fn = nullptr;
    lk.lock();
  }
}

}  // namespace pipeline
