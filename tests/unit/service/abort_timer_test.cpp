// The stop's abort timer: it runs its action once the delay passed, and a
// timer stopped first ends at once, without the action and without waiting
// out the delay.
#include "service/abort_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;

TEST(AbortTimer, RunsItsActionOnceTheDelayPassed) {
  std::promise<void> ran;
  service::AbortTimer timer(0s, [&ran] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_TRUE(timer.Fired());
}

// Destroyed long before its delay: the thread saw the stop request, ended
// and was joined (a wait that ignored it would hold the test for a day).
TEST(AbortTimer, DestroyedBeforeTheDelayItEndsWithoutTheAction) {
  std::atomic<bool> ran{false};
  auto token = std::make_shared<int>(0);
  std::optional<service::AbortTimer> timer;
  timer.emplace(24h, [&ran, token] { ran.store(true); });
  EXPECT_FALSE(timer->Fired());
  timer.reset();
  EXPECT_FALSE(ran.load());
  // The thread's action, and with it the token, is gone with the timer.
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
