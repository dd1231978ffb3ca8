// The connection threads a server owns: joined when they are waited for,
// and a finished one joined at the next start, so the set does not grow
// with the connections served.
#include "service/connection_threads.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Until every thread started has run its task to the end.
void UntilNoneRuns(const service::ConnectionThreads& threads) {
  while (threads.Running() > 0) std::this_thread::yield();
}

TEST(ConnectionThreads, JoinAllWaitsForEveryThreadAndJoinsIt) {
  service::ConnectionThreads threads;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  // Each task keeps the token alive until its thread ends.
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 8; ++i) {
    threads.Start([go, token] { go.wait(); });
  }
  EXPECT_EQ(threads.Running(), 8u);
  std::thread releaser([&] { release.set_value(); });
  threads.JoinAll();
  releaser.join();
  EXPECT_EQ(threads.Held(), 0u);
  // Joined: nothing of the tasks is left.
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ConnectionThreads, AFinishedThreadIsJoinedAtTheNextStart) {
  service::ConnectionThreads threads;
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 50; ++i) {
    threads.Start([token] {});
    UntilNoneRuns(threads);
    // The one that just finished and is not joined yet, at most.
    EXPECT_LE(threads.Held(), 1u);
  }
  threads.JoinAll();
  EXPECT_EQ(threads.Held(), 0u);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ConnectionThreads, DestroyedWithThreadsRunningItJoinsThem) {
  auto token = std::make_shared<int>(0);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::thread releaser;
  {
    service::ConnectionThreads threads;
    for (int i = 0; i < 4; ++i) threads.Start([go, token] { go.wait(); });
    releaser = std::thread([&] { release.set_value(); });
  }
  releaser.join();
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
