// The delivery engine under test, for the tests of each of its parts
// (delivery_test.cpp, delivery_handover_test.cpp,
// delivery_dead_letters_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "pipeline/delivery.h"

namespace pipeline_test {

using pipeline::Attempt;
using pipeline::Delivery;
using pipeline::Event;

// A worker pool that runs nothing until told, and a retry timer that fires
// when told: the test decides the interleaving.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    Delivery::Deps d;
    d.submit = [this](std::shared_ptr<pool::Task> t) {
      std::lock_guard lk(mu);
      if (poolStopped) return false;
      queue.push_back(std::move(t));
      return true;
    };
    d.attempt = [this](Event& ev) {
      if (during) during(ev);
      std::lock_guard lk(mu);
      ++attempts[ev.offset];
      auto it = script.find(ev.offset);
      if (it == script.end() || it->second.empty()) return Attempt::Done();
      Attempt a = it->second.front();
      it->second.pop_front();
      return a;
    };
    d.after = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      std::lock_guard lk(mu);
      delays.push_back(delay);
      retries.push_back(std::move(fn));
    };
    d.deadLetter = [this](const Event& ev, const pipeline::Refusal& r,
                          std::function<void(errors::Err)> done) {
      {
        std::lock_guard lk(mu);
        deadLetters.push_back(std::to_string(ev.offset) + ":" + r.reason);
        if (holdDeadLetters) {
          deadLetterAnswers.push_back(std::move(done));
          return;
        }
      }
      done(nullptr);
    };
    d.backoff.random = [] { return 0.0; };
    d.maxBytes = maxBytes;
    d.maxUnfinished = maxUnfinished;
    d.now = [this] { return std::chrono::steady_clock::time_point(clock.load()); };
    d.handedOver = [this](const std::vector<std::int32_t>& ps) {
      std::lock_guard lk(mu);
      handedOver.push_back(ps);
    };
    delivery = std::make_shared<Delivery>(std::move(d));
    gen = delivery->Open([this](std::int32_t partition, std::int64_t next) {
      std::lock_guard lk(mu);
      marks.push_back(next);
      partitionMarks.emplace_back(partition, next);
    });
  }
  void TearDown() override { delivery->Stop(); }

  void Submit(std::int64_t offset, std::string kind, std::string payload) {
    ASSERT_EQ(delivery->Submit(gen, std::move(kind), payload, 0, offset), nullptr);
  }
  void SubmitTo(std::int32_t partition, std::int64_t offset, std::string payload) {
    ASSERT_EQ(delivery->Submit(gen, "volumeSummary", payload, partition, offset), nullptr);
  }
  // Runs queued attempts (and what they make runnable) until none is left.
  void RunPool() {
    for (;;) {
      std::shared_ptr<pool::Task> t;
      {
        std::lock_guard lk(mu);
        if (queue.empty()) return;
        t = queue.front();
        queue.pop_front();
      }
      t->Execute();
    }
  }
  void FireRetries() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(mu);
      due.swap(retries);
    }
    for (auto& f : due) f();
  }
  std::int64_t LastMark() {
    std::lock_guard lk(mu);
    return marks.empty() ? -1 : marks.back();
  }
  std::vector<std::pair<std::int32_t, std::int64_t>> PartitionMarks() {
    std::lock_guard lk(mu);
    return partitionMarks;
  }

  static std::string Vol(const std::string& v) { return R"({"volumeID":")" + v + R"("})"; }

  // Answers the oldest dead letter not answered yet.
  void AnswerDeadLetter(errors::Err err) {
    std::function<void(errors::Err)> done;
    {
      std::lock_guard lk(mu);
      ASSERT_FALSE(deadLetterAnswers.empty());
      done = std::move(deadLetterAnswers.front());
      deadLetterAnswers.erase(deadLetterAnswers.begin());
    }
    done(std::move(err));
  }
  // Holds every attempt of `offset` under way until Release(): the event's
  // cancel token as the attempt saw it is kept.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, release = false;
    std::stop_token cancel;
    void WaitStarted() {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return started; });
    }
    void Release() {
      {
        std::lock_guard lk(m);
        release = true;
      }
      cv.notify_all();
    }
  };
  void HoldAttemptsOf(std::int64_t offset, Gate& g) {
    during = [offset, &g](Event& ev) {
      if (ev.offset != offset) return;
      std::unique_lock lk(g.m);
      g.started = true;
      g.cancel = ev.cancel;
      g.cv.notify_all();
      g.cv.wait(lk, [&] { return g.release; });
    };
  }
  std::shared_ptr<pool::Task> PopTask() {
    std::lock_guard lk(mu);
    if (queue.empty()) return nullptr;
    auto t = queue.front();
    queue.pop_front();
    return t;
  }

  testsupport::LogCapture log;
  std::size_t maxBytes = 64u << 20;
  std::size_t maxUnfinished = 50000;
  std::atomic<std::chrono::steady_clock::duration> clock{};
  std::mutex mu;
  std::deque<std::shared_ptr<pool::Task>> queue;
  std::vector<std::function<void()>> retries;
  std::vector<std::chrono::milliseconds> delays;
  std::map<std::int64_t, std::deque<Attempt>> script;  // offset -> attempts' verdicts
  std::map<std::int64_t, int> attempts;
  std::vector<std::int64_t> marks;
  std::vector<std::pair<std::int32_t, std::int64_t>> partitionMarks;
  std::vector<std::vector<std::int32_t>> handedOver;  // each call of Deps::handedOver
  std::vector<std::string> deadLetters;
  bool holdDeadLetters = false;  // answer dead letters by AnswerDeadLetter only
  std::vector<std::function<void(errors::Err)>> deadLetterAnswers;
  // Runs at the start of every attempt, outside the fixture's lock: a test
  // holds an attempt under way with it, or plays the handler.
  std::function<void(Event&)> during;
  bool poolStopped = false;
  std::shared_ptr<Delivery> delivery;
  std::shared_ptr<Delivery::Generation> gen;
};

using Marks = std::vector<std::pair<std::int32_t, std::int64_t>>;

class SmallEngine : public Engine {
 protected:
  void SetUp() override {
    maxBytes = 4096;
    Engine::SetUp();
  }
};

}  // namespace pipeline_test
