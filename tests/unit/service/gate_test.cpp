#include "service/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include "log_capture.h"
#include "metrics/thread_exceptions.h"
#include "service/settings.h"

namespace {

using namespace std::chrono_literals;

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.period = 20ms;
    deps_.storeHealth = [this] {
      ++checks_;
      return storeDown_
                 ? errors::New(errors::ErrOSInitFailed, "Opensearch validate request failed.")
                 : nullptr;
    };
    deps_.createIndices = [this] {
      ++creates_;
      return indicesErr_;
    };
    deps_.newConsumer = [this](const kafka::ClientSetup::Sleeper&) {
      ++starts_;
      return kafka::NewConsumerResult{nullptr, errors::Plain("no broker")};
    };
  }
  // Runs the gate; sends the stop signal after `checks` health checks.
  errors::Err Run(int checks) {
    std::thread stopper([&] {
      while (checks_.load() < checks) std::this_thread::sleep_for(1ms);
      signals_.Notify(15);
    });
    auto err = service::RunGate(consumer_, signals_, deps_);
    stopper.join();
    return err;
  }

  testsupport::LogCapture log_;
  service::ConsumerSlot consumer_;
  service::SignalChannel signals_;
  service::GateDeps deps_;
  std::atomic<int> checks_{0}, creates_{0}, starts_{0};
  bool storeDown_ = false;
  errors::Err indicesErr_;
};

TEST_F(Gate, StoreNeverUpMeansNoIndicesNoConsumerAndACleanStop) {
  storeDown_ = true;
  EXPECT_EQ(Run(3), nullptr);
  EXPECT_EQ(creates_, 0);
  EXPECT_EQ(starts_, 0);
  std::string log = log_.Text();
  EXPECT_GE(
      Count(log, "open search is down! : ErrOSInitFailed: Opensearch validate request failed."), 3)
      << log;
  EXPECT_EQ(Count(log, "Turning off kafka"), 0) << log;
  EXPECT_EQ(Count(log, "Exiting from kafka routine"), 1) << log;
}

TEST_F(Gate, SignalBeforeTheFirstTickChecksNothing) {
  deps_.period = 1h;
  signals_.Notify(2);
  EXPECT_EQ(service::RunGate(consumer_, signals_, deps_), nullptr);
  EXPECT_EQ(checks_, 0);
}

// The store used to be checked first one whole period after the start, so
// /ready answered 503 for that long at every start. With a period of an hour
// the stop is sent only once the first check ran: it must run before any
// period has passed (the bound below only keeps a faulty gate from hanging).
TEST_F(Gate, FirstCheckComesAtTheStartNotAfterAPeriod) {
  deps_.period = 1h;
  storeDown_ = true;
  std::thread stopper([&] {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (checks_.load() < 1 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(1ms);
    }
    signals_.Notify(15);
  });
  EXPECT_EQ(service::RunGate(consumer_, signals_, deps_), nullptr);
  stopper.join();
  EXPECT_EQ(checks_, 1) << "the stop came before the first check";
}

TEST_F(Gate, IndicesThatCannotBeCreatedEndTheGate) {
  indicesErr_ = errors::New(errors::ErrOSInitFailed, "Failed to check if index exists");
  auto err = service::RunGate(consumer_, signals_, deps_);
  EXPECT_EQ(err, indicesErr_);
  EXPECT_EQ(starts_, 0);
  EXPECT_NE(log_.Text().find("Error while creating open search indices ErrOSInitFailed: Failed to "
                             "check if index exists"),
            std::string::npos);
}

TEST_F(Gate, ConsumerThatCannotStartEndsTheGate) {
  auto err = service::RunGate(consumer_, signals_, deps_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "no broker");
  EXPECT_EQ(creates_, 1);
  EXPECT_EQ(starts_, 1);
  EXPECT_NE(log_.Text().find("VORN-Aggregator:Error while consuming the Message Queue data: no "
                             "broker\\nAggregator: Going down"),
            std::string::npos);
}

// The outage is an error at every failed check; its end is logged once, at
// info, before consumption starts again.
TEST_F(Gate, TheStoreAnsweringAgainIsLoggedAtInfo) {
  deps_.storeHealth = [this] {
    return ++checks_ <= 2 ? errors::New(errors::ErrOSInitFailed, "down") : nullptr;
  };
  ASSERT_NE(service::RunGate(consumer_, signals_, deps_), nullptr);  // "no broker"
  EXPECT_EQ(log_.CountPrefix("open search is down! : "), 2);
  EXPECT_TRUE(log_.Has("info", "open search answers again after 2 failed health checks"))
      << log_.Text();
}

TEST_F(Gate, IntakeHandsEachMessageToThePoolAndStopCountsWhatComesBack) {
  // A pool without free workers keeps what it gets: the intake never waits
  // for a worker.
  auto idle = pool::NewWorkerPool(0);
  idle->Do("Aggregator Brokers");
  pipeline::Delivery::Deps d;
  d.submit = [p = idle](std::shared_ptr<pool::Task> t) {
    return p->AddTask(std::move(t)) == nullptr;
  };
  auto delivery = std::make_shared<pipeline::Delivery>(std::move(d));
  auto gen = delivery->Open(nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        service::HandleEvent(*delivery, gen, kafka::Message{"fileInfo", "{}", "InsightsEvents", i}),
        nullptr);
  }
  EXPECT_EQ(Count(log_.Text(), "Added fileInfo request to aggregator pool for processing"), 3);
  EXPECT_EQ(delivery->Close(gen), 3u);
  // A closed generation takes nothing more.
  EXPECT_NE(service::HandleEvent(*delivery, gen, kafka::Message{"fileInfo", "{}", "t", 3}),
            nullptr);
  idle->Stop();
  // The dropped tasks are consumed again: not counted as lost by the pool.
  EXPECT_EQ(log_.Text().find("DATALOSS"), std::string::npos);
}

// A stop signal while a consumer is being started ends its attempts; that is
// a stop, not a failure to consume.
TEST_F(Gate, StopDuringAConsumerStartIsNoFailure) {
  std::atomic<bool> pauseCut{false};
  deps_.newConsumer = [&](const kafka::ClientSetup::Sleeper& pause) {
    ++starts_;
    pauseCut = !pause(1h);
    return kafka::NewConsumerResult{nullptr, errors::Plain("no broker")};
  };
  std::thread stopper([&] {
    while (starts_.load() < 1) std::this_thread::sleep_for(1ms);
    signals_.Notify(15);
  });
  auto err = service::RunGate(consumer_, signals_, deps_);
  stopper.join();
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(pauseCut.load());
  EXPECT_EQ(starts_.load(), 1);
  const std::string text = log_.Text();
  EXPECT_EQ(Count(text, "Going down"), 0) << text;
  EXPECT_EQ(Count(text, "Exiting from kafka routine"), 1) << text;
}

// A dependency of the gate that throws is an error of that step, never the
// end of the process: a health check that throws counts as the store being
// down (the gate goes on), a failed index creation or consumer start ends
// the gate with an error, as those failures do.
TEST_F(Gate, ADependencyThatThrowsIsAnErrorOfItsStep) {
  enum class Step { kHealth, kIndices, kConsumer };
  struct Case {
    const char* name;
    Step step;
    bool nonStd;    // throws something other than a std::exception
    bool gateEnds;  // the gate returns that error before the stop signal
    std::string logged;
  };
  const Case cases[] = {
      {"health", Step::kHealth, false, false,
       "open search is down! : The search store's health check threw: boom"},
      {"health, not a std::exception", Step::kHealth, true, false,
       "open search is down! : The search store's health check threw: an exception that is not "
       "a std::exception"},
      {"indices", Step::kIndices, false, true, "The creation of the indices threw: boom"},
      {"consumer", Step::kConsumer, false, true,
       "Error while consuming the Message Queue data: The consumer's start threw: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    auto thrower = [nonStd = c.nonStd] {
      if (nonStd) throw 42;
      throw std::runtime_error("boom");
    };
    service::GateDeps deps = deps_;
    checks_ = 0;
    if (c.step == Step::kHealth) {
      deps.storeHealth = [&]() -> errors::Err {
        ++checks_;
        thrower();
        return nullptr;
      };
    }
    if (c.step == Step::kIndices)
      deps.createIndices = [&]() -> errors::Err {
        thrower();
        return nullptr;
      };
    if (c.step == Step::kConsumer) {
      deps.newConsumer = [&](const kafka::ClientSetup::Sleeper&) -> kafka::NewConsumerResult {
        thrower();
        return {};
      };
    }
    const std::uint64_t before = metrics::ThreadExceptions("gate").Value();
    service::SignalChannel signals;  // a stop once received stays requested
    errors::Err err;
    if (c.gateEnds) {
      err = service::RunGate(consumer_, signals, deps);
      ASSERT_NE(err, nullptr);
    } else {
      std::thread stopper([&] {
        while (checks_.load() < 2) std::this_thread::sleep_for(1ms);
        signals.Notify(15);
      });
      err = service::RunGate(consumer_, signals, deps);
      stopper.join();
      EXPECT_EQ(err, nullptr);
    }
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    EXPECT_GE(metrics::ThreadExceptions("gate").Value(), before + 1);
  }
}

TEST(ConsumerSettings, ModeSessionTimeoutAndTopicFromTheEnvironment) {
  struct Case {
    const char* mode;
    const char* session;
    service::ConsumerMode wantMode;
    long long wantSessionMs;
    bool warns;
  };
  using service::ConsumerMode;
  const Case cases[] = {
      {nullptr, nullptr, ConsumerMode::kPartition0, 30000, false},
      {"partition0", nullptr, ConsumerMode::kPartition0, 30000, false},
      {"group", nullptr, ConsumerMode::kGroup, 30000, false},
      {"group", "6000", ConsumerMode::kGroup, 6000, false},
      {"group", "1800000", ConsumerMode::kGroup, 1800000, false},
      {"group", "5999", ConsumerMode::kGroup, 30000, true},  // the broker would refuse it
      {"group", "10s", ConsumerMode::kGroup, 30000, true},
      {"Group", nullptr, ConsumerMode::kPartition0, 30000, true},
  };
  for (const Case& c : cases) {
    testsupport::LogCapture log;
    auto set = [](const char* name, const char* v) {
      if (v) {
        ::setenv(name, v, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("AGGREGATOR_CONSUMER_MODE", c.mode);
    set("AGGREGATOR_SESSION_TIMEOUT_MS", c.session);
    const auto s = service::Settings::FromEnvironment(std::getenv).consumer;
    const std::string name =
        std::string(c.mode ? c.mode : "-") + "/" + (c.session ? c.session : "-");
    EXPECT_EQ(s.mode, c.wantMode) << name;
    EXPECT_EQ(s.sessionTimeout.count(), c.wantSessionMs) << name;
    EXPECT_EQ(s.topic, "InsightsEvents") << name;
    EXPECT_EQ(log.HasPrefix("warning", "AGGREGATOR_"), c.warns) << name << "\n" << log.Text();
  }
  ::unsetenv("AGGREGATOR_CONSUMER_MODE");
  ::unsetenv("AGGREGATOR_SESSION_TIMEOUT_MS");
}

// A dead letter always fits one message of the producer: a value over
// kDeadLetterValueBytes is cut and says so, with its length; a long reason is
// cut too. Provenance is kept either way.
TEST(DeadLetterOf, CutToWhatTheTopicTakes) {
  struct Case {
    const char* name;
    std::size_t valueBytes;
    std::size_t reasonBytes;
    bool cut;
  };
  const Case cases[] = {
      {"small", 100, 10, false},
      {"at the limit", service::kDeadLetterValueBytes, 10, false},
      {"one over", service::kDeadLetterValueBytes + 1, 10, true},
      {"3 MiB, a long reason", 3u << 20, 100000, true},
  };
  for (const Case& c : cases) {
    pipeline::Event ev;
    ev.kind = "fileInfo";
    ev.data.assign(c.valueBytes, 'v');
    ev.partition = 3;
    ev.offset = 42;
    const pipeline::Refusal r{"doc-1", std::string(c.reasonBytes, 'r'), {}};
    const service::DeadLetterMessage m = service::DeadLetterOf(ev, r, "InsightsEvents");
    std::map<std::string, std::string> h(m.headers.begin(), m.headers.end());
    EXPECT_EQ(h["source-topic"], "InsightsEvents") << c.name;
    EXPECT_EQ(h["source-partition"], "3") << c.name;
    EXPECT_EQ(h["source-offset"], "42") << c.name;
    EXPECT_EQ(h["document-id"], "doc-1") << c.name;
    EXPECT_LE(h["reason"].size(), service::kDeadLetterReasonBytes + 64) << c.name;
    std::size_t headerBytes = 0;
    for (const auto& [k, v] : m.headers) headerBytes += k.size() + v.size();
    EXPECT_LT(m.value.size() + headerBytes + ev.kind.size(), std::size_t{1000000}) << c.name;
    if (c.cut) {
      EXPECT_EQ(m.value.size(), service::kDeadLetterValueBytes) << c.name;
      EXPECT_EQ(h["value-cut"], "true") << c.name;
      EXPECT_EQ(h["value-bytes"], std::to_string(c.valueBytes)) << c.name;
    } else {
      EXPECT_EQ(m.value, ev.data) << c.name;
      EXPECT_FALSE(h.contains("value-cut")) << c.name;
    }
  }
}

}  // namespace
