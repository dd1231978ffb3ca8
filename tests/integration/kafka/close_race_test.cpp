// Workers mark offsets while the owner closes the consumer: no crash, no
// use of a released client, and nothing marked once Close has begun.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kafka/kafka.h"
#include "kafka_fixture.h"

namespace {

TEST(ConsumerCloseRace, CommitOffsetFromSeveralThreadsDuringClose) {
  MQIT_REQUIRE_STACK();
  kafka_it::UseBroker broker(/*secure=*/false);
  const std::string topic = kafka_it::NewTopic("mqrace");
  const std::string group = kafka_it::NewGroup();
  kafka_it::Produce(topic, 20, "m");

  auto [c, err] = kafka::NewConsumer(
      topic, {kafka::ManageOffset(group), kafka::Manual(), kafka::Oldest()}, kafka_it::FastSetup());
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  kafka_it::Collector got;
  ASSERT_EQ(c->Handle(got.Handler()), nullptr);
  ASSERT_TRUE(got.WaitFor(20));

  constexpr int kWorkers = 4;
  // Phase 1: the marks 0..99 in scattered order; all are made before Close.
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&c, w] {
        for (int i = 99 - w; i >= 0; i -= kWorkers) c->CommitOffset(i);
      });
    }
  }
  // Phase 2: marks keep coming while Close runs, and after it.
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> beforeClosed{0};  // highest mark made before Close returned
  std::atomic<std::int64_t> next{100};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (int after = 0; after < 200;) {
          const bool wasClosed = closed.load();
          const std::int64_t o = next.fetch_add(1);
          c->CommitOffset(o);
          if (wasClosed) {
            ++after;
          } else {
            std::int64_t seen = beforeClosed.load();
            while (o > seen && !beforeClosed.compare_exchange_weak(seen, o)) {
            }
          }
        }
      });
    }
    while (next.load() < 400) std::this_thread::yield();
    EXPECT_EQ(c->Close(), nullptr);
    closed = true;
  }
  c->CommitOffset(1'000'000);

  const std::int64_t committed = kafka_it::Committed(group, topic);
  EXPECT_GE(committed, 100);                      // every mark of phase 1 reached the broker
  EXPECT_LE(committed, beforeClosed.load() + 1);  // nothing marked after Close counted
  EXPECT_EQ(got.Messages().size(), 20u);
}

}  // namespace
