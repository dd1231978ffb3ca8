#include "service/service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fake_parts.h"
#include "kafka/producer.h"
#include "log_capture.h"
#include "logging/logging.h"
#include "service/settings.h"
#include "service_fixture.h"

namespace {

using servicetest::FakeParts;
using servicetest::FreePort;
using servicetest::GetStatus;
using servicetest::HeldPort;
using servicetest::PostStatus;
using servicetest::ServiceOn;
using testsupport::LogCapture;
using namespace std::chrono_literals;

constexpr const char* kFinal = "VORN aggregator stopped gracefully.";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    healthPort_ = FreePort();
    debugPort_ = FreePort();
    config_.healthAddr = "127.0.0.1:" + std::to_string(healthPort_);
    config_.debugAddr = "127.0.0.1:" + std::to_string(debugPort_);
    config_.debugServer = true;
    config_.subscribeSignals = false;
    config_.initPause = 0ms;
  }
  // Index of the first line with this message; -1 when absent.
  int IndexOf(const std::string& msg) {
    auto lines = log_.Lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].msg == msg) return static_cast<int>(i);
    }
    return -1;
  }
  std::string LevelOf(const std::string& msg) {
    for (auto& l : log_.Lines()) {
      if (l.msg == msg) return l.level;
    }
    return "";
  }

  LogCapture log_;
  service::ServiceConfig config_;
  int healthPort_ = 0;
  int debugPort_ = 0;
};

class NoteTask final : public pool::Task {
 public:
  explicit NoteTask(std::atomic<bool>* ran) : ran_(ran) {}
  void Execute() override { ran_->store(true); }

 private:
  std::atomic<bool>* ran_;
};

// A dead-letter producer on a broker nobody runs: what it is given stays
// queued until its close gives it up.
std::shared_ptr<kafka::Producer> UnreachableProducer() {
  kafka::ClientSetup setup;
  setup.readParam =
      [port = FreePort()](std::string_view name) -> std::expected<std::string, errors::Err> {
    if (name == "kafkauri") return "127.0.0.1:" + std::to_string(port);
    return "no";
  };
  auto [producer, err] = kafka::NewProducer("dead-letters", setup);
  EXPECT_EQ(err, nullptr);
  return std::move(producer);
}

TEST_F(ServiceTest, OrderlyStopEndsThePoolThenTheDeadLettersThenTheServersBeforeTheFinalLine) {
  struct Parts : FakeParts {
    int healthPort = 0, debugPort = 0;
    int initCalls = 0;
    std::shared_ptr<pool::WorkerPool> handedPool;
    std::shared_ptr<kafka::Producer> deadLetters;
    std::atomic<bool> taskRan{false};
    errors::Err InitStoreClient(search_store::OpenSearch&) override {
      ++initCalls;
      return nullptr;
    }
    std::shared_ptr<kafka::Producer> NewDeadLetterProducer(
        const service::Settings&, const std::shared_ptr<config_store::ConfigStore>&) override {
      deadLetters = UnreachableProducer();
      return deadLetters;
    }
    std::shared_ptr<pipeline::Aggregation> NewEventPath(const service::Settings&,
                                                        search_store::OpenSearch&,
                                                        const service::Pools& p,
                                                        pipeline::DeadLetterSink) override {
      handedPool = p.workers;
      return nullptr;
    }
    errors::Err RunGate(const service::GateInputs& in, service::ConsumerSlot&,
                        service::SignalChannel&) override {
      EXPECT_EQ(in.pools.workers, handedPool);
      EXPECT_EQ(in.pools.workers->Name(), "Aggregator Brokers");
      EXPECT_EQ(PostStatus(healthPort, "/api/v1/aggregator/isalive"), 200);
      EXPECT_EQ(GetStatus(debugPort, "/debug/pprof/"), 200);
      EXPECT_EQ(in.pools.workers->AddTask(std::make_shared<NoteTask>(&taskRan)), nullptr);
      EXPECT_TRUE(LogCapture::Eventually([&] { return taskRan.load(); }));
      // Outgoing at the stop: given up once the flush's budget is spent.
      deadLetters->Produce("k", "v", {}, [](errors::Err err) {
        if (err) logging::Info("outgoing flushed");
      });
      return nullptr;
    }
  };
  auto parts = std::make_unique<Parts>();
  parts->healthPort = healthPort_;
  parts->debugPort = debugPort_;
  Parts& seen = *parts;
  config_.deadLetterFlush = 0ms;

  auto svc = ServiceOn(config_, std::move(parts));
  EXPECT_EQ(svc.Run(), 0);
  EXPECT_EQ(seen.initCalls, 1);

  auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().msg, "Starting VORN aggregator");
  EXPECT_EQ(lines.front().level, "info");
  EXPECT_EQ(lines.back().msg, kFinal);
  EXPECT_EQ(lines.back().level, "info");

  // In stop order: the pool (running tasks finish), the outgoing dead letters, the liveness
  // server, the debug server, the final line.
  const int poolStop = IndexOf("Received stop request");
  const int poolStopped = IndexOf("Aggregator Brokers Pool stopped");
  const int flushed = IndexOf("outgoing flushed");
  const int healthClosed =
      IndexOf("Unable to Start Health server on PORT 8087 : http: Server closed");
  const int debugClosed =
      IndexOf("Unable to Start Debug HTTP server on PORT 6060: http: Server closed");
  ASSERT_GE(poolStop, 0);
  EXPECT_LT(poolStop, poolStopped);
  EXPECT_LT(poolStopped, flushed);
  EXPECT_LT(flushed, healthClosed);
  EXPECT_LT(healthClosed, debugClosed);
  EXPECT_LT(debugClosed, static_cast<int>(lines.size()) - 1);
  EXPECT_EQ(LevelOf("Unable to Start Health server on PORT 8087 : http: Server closed"), "error");
  EXPECT_EQ(LevelOf("Unable to Start Debug HTTP server on PORT 6060: http: Server closed"), "info");

  // The servers are gone.
  EXPECT_EQ(PostStatus(healthPort_, "/api/v1/aggregator/isalive"), -1);
  EXPECT_EQ(GetStatus(debugPort_, "/debug/pprof/"), -1);
}

TEST_F(ServiceTest, GateFailureEndsWithStatusOneAfterTheOrderlyStop) {
  struct Parts : FakeParts {
    errors::Err RunGate(const service::GateInputs&, service::ConsumerSlot&,
                        service::SignalChannel&) override {
      return errors::Plain("consumer could not be started");
    }
  };
  EXPECT_EQ(ServiceOn(config_, std::make_unique<Parts>()).Run(), 1);
  EXPECT_GE(IndexOf("Aggregator Brokers Pool stopped"), 0);
  EXPECT_EQ(log_.Lines().back().msg, kFinal);
}

// Counts the store client's initialisations (failing `failures` times),
// the event path's building and the gate's run.
struct CountingParts : FakeParts {
  explicit CountingParts(int failures) : failures(failures) {}
  int failures;
  int calls = 0;
  bool gateRan = false;
  bool poolSet = false;
  errors::Err InitStoreClient(search_store::OpenSearch&) override {
    ++calls;
    logging::Info("init attempt");
    return calls <= failures ? errors::Plain("no search store hosts") : nullptr;
  }
  std::shared_ptr<pipeline::Aggregation> NewEventPath(const service::Settings&,
                                                      search_store::OpenSearch&,
                                                      const service::Pools&,
                                                      pipeline::DeadLetterSink) override {
    poolSet = true;
    return nullptr;
  }
  errors::Err RunGate(const service::GateInputs&, service::ConsumerSlot&,
                      service::SignalChannel&) override {
    gateRan = true;
    return nullptr;
  }
};

TEST_F(ServiceTest, SearchStoreInitIsRetriedUntilItWorks) {
  auto parts = std::make_unique<CountingParts>(2);
  CountingParts& seen = *parts;
  auto svc = ServiceOn(config_, std::move(parts));
  EXPECT_EQ(svc.Run(), 0);
  EXPECT_EQ(seen.calls, 3);
  EXPECT_TRUE(seen.gateRan);
}

TEST_F(ServiceTest, SearchStoreInitFailureIsFatal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(ServiceOn(config_, std::make_unique<CountingParts>(3)).Run(),
              ::testing::ExitedWithCode(1), "");

  // The child wrote into the same log file.
  EXPECT_EQ(log_.CountContaining("init attempt"), 3u);
  EXPECT_EQ(LevelOf("Error initializing ES, exiting, err: no search store hosts\\n"), "fatal");
  EXPECT_EQ(log_.Lines().back().msg,
            "Error initializing ES, exiting, err: no search store hosts\\n");
  EXPECT_EQ(IndexOf(kFinal), -1);
  EXPECT_EQ(log_.CountContaining("Aggregator Pool Inited"), 0u);
}

// At level panic the fatal call returns; the failed start must still end
// with status 1, after the servers are shut down.
TEST_F(ServiceTest, SearchStoreInitFailureAtPanicLevelStillEndsWithStatusOne) {
  logging::ClogInit({.OutputFile = nullptr, .Level = "panic"});
  auto parts = std::make_unique<CountingParts>(3);
  CountingParts& seen = *parts;
  auto svc = ServiceOn(config_, std::move(parts));
  EXPECT_EQ(svc.Run(), 1);
  EXPECT_EQ(seen.calls, 3);
  EXPECT_FALSE(seen.gateRan);
  EXPECT_FALSE(seen.poolSet);
  EXPECT_EQ(PostStatus(healthPort_, "/api/v1/aggregator/isalive"), -1);
}

struct TakenCase {
  const char* name;
  bool debugTaken;
  const char* level;
  const char* prefix;
};

class TakenPort : public ServiceTest, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(TakenPort, IsLoggedAndTheServiceRunsOn) {
  const auto& c = GetParam();
  HeldPort held;
  (c.debugTaken ? config_.debugAddr : config_.healthAddr) =
      "127.0.0.1:" + std::to_string(held.port());
  // The server on the free port answers while the gate runs.
  struct Parts : FakeParts {
    int port = 0;
    bool health = false;
    errors::Err RunGate(const service::GateInputs&, service::ConsumerSlot&,
                        service::SignalChannel&) override {
      if (health) {
        EXPECT_EQ(PostStatus(port, "/api/v1/aggregator/isalive"), 200);
      } else {
        EXPECT_EQ(GetStatus(port, "/debug/pprof/"), 200);
      }
      return nullptr;
    }
  };
  auto parts = std::make_unique<Parts>();
  parts->health = c.debugTaken;
  parts->port = c.debugTaken ? healthPort_ : debugPort_;
  EXPECT_EQ(ServiceOn(config_, std::move(parts)).Run(), 0);
  const std::string msg = std::string(c.prefix) +
                          "listen tcp 127.0.0.1:" + std::to_string(held.port()) +
                          ": bind: Address already in use";
  EXPECT_EQ(LevelOf(msg), c.level) << msg;
  EXPECT_EQ(log_.Lines().back().msg, kFinal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakenPort,
    ::testing::Values(
        TakenCase{"Debug", true, "info", "Unable to Start Debug HTTP server on PORT 6060: "},
        TakenCase{"Health", false, "error", "Unable to Start Health server on PORT 8087 : "}),
    [](const auto& info) { return std::string(info.param.name); });

// The debug server is off unless an address is given.
TEST(ServiceConfig, AddressesComeFromTheEnvironment) {
  unsetenv("AGGREGATOR_HEALTH_ADDR");
  unsetenv("AGGREGATOR_DEBUG_ADDR");
  auto defaults = service::Settings::FromEnvironment(std::getenv).service;
  EXPECT_EQ(defaults.healthAddr, ":8087");
  EXPECT_EQ(defaults.debugAddr, "off");
  EXPECT_FALSE(defaults.debugServer);
  setenv("AGGREGATOR_HEALTH_ADDR", "127.0.0.1:1", 1);
  setenv("AGGREGATOR_DEBUG_ADDR", "", 1);
  auto set = service::Settings::FromEnvironment(std::getenv).service;
  EXPECT_EQ(set.healthAddr, "127.0.0.1:1");
  EXPECT_EQ(set.debugAddr, "off");
  EXPECT_FALSE(set.debugServer);
  setenv("AGGREGATOR_DEBUG_ADDR", "127.0.0.1:2", 1);
  auto on = service::Settings::FromEnvironment(std::getenv).service;
  EXPECT_EQ(on.debugAddr, "127.0.0.1:2");
  EXPECT_TRUE(on.debugServer);
  unsetenv("AGGREGATOR_HEALTH_ADDR");
  unsetenv("AGGREGATOR_DEBUG_ADDR");
}

// Switched off, nothing listens where the debug server would, one info line
// says so, and the service runs as usual.
TEST_F(ServiceTest, DebugServerOffListensNowhere) {
  setenv("AGGREGATOR_DEBUG_ADDR", "off", 1);
  auto settings = service::Settings::FromEnvironment(std::getenv).service;
  unsetenv("AGGREGATOR_DEBUG_ADDR");
  ASSERT_FALSE(settings.debugServer);
  config_.debugServer = settings.debugServer;
  struct Parts : FakeParts {
    int healthPort = 0, debugPort = 0;
    errors::Err RunGate(const service::GateInputs&, service::ConsumerSlot&,
                        service::SignalChannel&) override {
      EXPECT_EQ(PostStatus(healthPort, "/api/v1/aggregator/isalive"), 200);
      EXPECT_EQ(GetStatus(debugPort, "/debug/pprof/"), -1) << "connection not refused";
      return nullptr;
    }
  };
  auto parts = std::make_unique<Parts>();
  parts->healthPort = healthPort_;
  parts->debugPort = debugPort_;
  EXPECT_EQ(ServiceOn(config_, std::move(parts)).Run(), 0);
  const std::string off =
      "Debug server off (AGGREGATOR_DEBUG_ADDR=off): nothing listens for profiles";
  EXPECT_EQ(LevelOf(off), "info") << log_.Text();
  EXPECT_EQ(IndexOf("Unable to Start Debug HTTP server on PORT 6060: http: Server closed"), -1);
  EXPECT_EQ(log_.Lines().back().msg, kFinal);
}

}  // namespace
