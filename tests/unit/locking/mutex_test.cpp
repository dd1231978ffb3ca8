#include "locking/mutex.h"

#include <gtest/gtest.h>

#include <future>

namespace {

// Whether another thread finds the mutex free (try_lock from the same thread is undefined).
bool FreeElsewhere(locking::Mutex& mu) {
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.try_lock()) return false;
                      mu.unlock();
                      return true;
                    })
      .get();
}

// A UniqueLock released early must not unlock again when it ends, and one taken again must
// still be released: the state lives in the lock, not in the scope.
TEST(UniqueLock, FollowsUnlockAndRelock) {
  locking::Mutex mu;
  {
    locking::UniqueLock lk(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
    lk.unlock();
    EXPECT_TRUE(FreeElsewhere(mu));
    lk.lock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
  {
    locking::UniqueLock lk(mu);
    lk.unlock();
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

TEST(UniqueLock, WaitsOnConditionVariables) {
  locking::Mutex mu;
  std::condition_variable cv;
  std::condition_variable_any cvAny;
  bool ready = false;
  auto setter = std::async(std::launch::async, [&] {
    locking::MutexLock lk(mu);
    ready = true;
    cv.notify_all();
    cvAny.notify_all();
  });
  {
    locking::UniqueLock lk(mu);
    cv.wait(lk.native(), [&] { return ready; });
    cvAny.wait(lk, [&] { return ready; });
  }
  setter.get();
  EXPECT_TRUE(FreeElsewhere(mu));
}

}  // namespace
