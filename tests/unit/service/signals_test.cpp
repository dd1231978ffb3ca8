// Stop signals end the service; this binary blocks them before any thread
// starts, as the service's main does.
#include "service/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "fake_parts.h"
#include "log_capture.h"
#include "search_store/opensearch.h"
#include "service/service.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST(SignalChannel, HoldsOneSignal) {
  service::SignalChannel ch;
  EXPECT_FALSE(ch.ReceiveFor(1ms).has_value());
  EXPECT_TRUE(ch.Notify(SIGTERM));
  EXPECT_FALSE(ch.Notify(SIGINT));  // full: dropped
  EXPECT_EQ(ch.Receive(), SIGTERM);
  EXPECT_FALSE(ch.ReceiveFor(1ms).has_value());
  EXPECT_TRUE(ch.Notify(SIGINT));
  EXPECT_EQ(ch.ReceiveFor(1s), SIGINT);
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, ReachesTheListener) {
  service::SignalChannel ch;
  service::SignalListener listener(ch);
  ASSERT_EQ(listener.Status(), nullptr);
  ASSERT_EQ(kill(getpid(), GetParam()), 0);
  EXPECT_EQ(ch.ReceiveFor(20s), GetParam());
}

TEST_P(StopSignal, EndsTheServiceInOrder) {
  testsupport::LogCapture log;
  service::ServiceConfig config;
  const int health = servicetest::FreePort();
  config.healthAddr = "127.0.0.1:" + std::to_string(health);
  config.debugAddr = "127.0.0.1:" + std::to_string(servicetest::FreePort());
  config.debugServer = true;
  auto run = std::async(std::launch::async, [&] {
    return servicetest::ServiceOn(config, std::make_unique<servicetest::FakeParts>()).Run();
  });
  // Running once the pool is built (the last step before the gate).
  ASSERT_TRUE(testsupport::LogCapture::Eventually(
      [&] { return log.CountContaining("Aggregator Pool Inited") > 0; }));
  EXPECT_EQ(servicetest::PostStatus(health, "/api/v1/aggregator/isalive"), 200);
  ASSERT_EQ(kill(getpid(), GetParam()), 0);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(log.Lines().back().msg, "VORN aggregator stopped gracefully.");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "TERM" : "INT"; });

TEST(SignalChannel, SleepForEndsOnAStopAndLeavesTheSignalForTheGate) {
  service::SignalChannel ch;
  EXPECT_TRUE(ch.SleepFor(1ms));
  EXPECT_FALSE(ch.StopRequested());
  auto sleeper = std::async(std::launch::async, [&] { return ch.SleepFor(1h); });
  ch.Notify(SIGTERM);
  ASSERT_EQ(sleeper.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
  EXPECT_EQ(ch.Receive(), SIGTERM);
  // The stop stays requested once the signal is taken.
  EXPECT_TRUE(ch.StopRequested());
  EXPECT_FALSE(ch.SleepFor(1h));
}

// A stop signal while the search store client is being initialised ends the
// pauses at once and the service stops in order with status 0.
TEST(StopDuringStartUp, EndsTheInitialisationAndStopsInOrder) {
  testsupport::LogCapture log;
  service::ServiceConfig config;
  config.healthAddr = "127.0.0.1:" + std::to_string(servicetest::FreePort());
  config.debugAddr = "127.0.0.1:" + std::to_string(servicetest::FreePort());
  config.debugServer = true;
  config.initPause = std::chrono::hours(1);
  // The store client is kept beyond the service; its parameter "osuri"
  // never reads.
  struct Parts : servicetest::FakeParts {
    std::shared_ptr<search_store::OpenSearch> store;
    std::shared_ptr<std::atomic<int>> uriReads = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> attempts{0};
    bool gateRan = false;
    std::shared_ptr<search_store::OpenSearch> NewStoreClient(
        const service::Settings&, const std::shared_ptr<config_store::ConfigStore>&) override {
      search_store::Deps deps = search_store::Deps::Default();
      deps.storeConfigured = [] { return true; };
      deps.readParam =
          [reads = uriReads](std::string_view name) -> std::expected<std::string, errors::Err> {
        if (name == "osuri") ++*reads;
        return std::unexpected(errors::Plain("no answer"));
      };
      store = std::make_shared<search_store::OpenSearch>(std::move(deps));
      return store;
    }
    errors::Err InitStoreClient(search_store::OpenSearch&) override {
      if (++attempts == 1) kill(getpid(), SIGTERM);
      return errors::Plain("no search store hosts");
    }
    errors::Err RunGate(const service::GateInputs&, service::ConsumerSlot&,
                        service::SignalChannel&) override {
      gateRan = true;
      return nullptr;
    }
  };
  auto parts = std::make_unique<Parts>();
  Parts& seen = *parts;
  auto svc = servicetest::ServiceOn(config, std::move(parts));
  auto run = std::async(std::launch::async, [&] { return svc.Run(); });
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(seen.attempts.load(), 1);
  EXPECT_FALSE(seen.gateRan);
  EXPECT_EQ(log.CountContaining("Error initializing ES"), 0u);
  EXPECT_EQ(log.Lines().back().msg, "VORN aggregator stopped gracefully.");
  // The wait handed to the store client outlives the service and stays
  // ended: a parameter that does not read is not tried again after it.
  ASSERT_TRUE(seen.store);
  EXPECT_NE(seen.store->Init(), nullptr);
  EXPECT_EQ(seen.uriReads->load(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  service::BlockStopSignals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
