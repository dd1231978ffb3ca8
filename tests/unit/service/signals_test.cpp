// Stop signals end the service; this binary blocks them before any thread
// starts, as the service's main does.
#include "service/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "log_capture.h"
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
  auto run = std::async(std::launch::async,
                        [&] { return service::Service(config, service::ServiceHooks{}).Run(); });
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
  service::Pause shared;
  std::atomic<int> attempts{0};
  bool gateRan = false;
  service::ServiceHooks hooks;
  hooks.shareStopWait = [&](service::Pause p) { shared = std::move(p); };
  hooks.initSearchStore = [&] {
    if (++attempts == 1) kill(getpid(), SIGTERM);
    return errors::Plain("no search store hosts");
  };
  hooks.runGate = [&](const service::Pools&, service::ConsumerSlot&, service::SignalChannel&) {
    gateRan = true;
    return errors::Err{};
  };
  auto run = std::async(std::launch::async, [&] { return service::Service(config, hooks).Run(); });
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_FALSE(gateRan);
  EXPECT_EQ(log.CountContaining("Error initializing ES"), 0u);
  EXPECT_EQ(log.Lines().back().msg, "VORN aggregator stopped gracefully.");
  // The wait handed to the subsystems outlives the service and stays ended.
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared(std::chrono::hours(1)));
}

}  // namespace

int main(int argc, char** argv) {
  service::BlockStopSignals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
