// The producer against the local stack's broker, over the plain and the SSL
// listener: what it produces is read back by the consumer.
#include "mq/producer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "kafka_fixture.h"
#include "mq/mq.h"

namespace {

using mqit::Collector;

class ProducerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    MQIT_REQUIRE_STACK();
    broker_.emplace(GetParam());
  }
  std::optional<mqit::UseBroker> broker_;
};

TEST_P(ProducerTest, ProducedMessagesAreConsumedInOrder) {
  const std::string topic = mqit::NewTopic("producer");
  auto [producer, err] = mq::NewProducer(topic, mqit::FastSetup());
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  ASSERT_NE(producer, nullptr);
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(producer->Produce("k" + n, "v" + n, {{"reason", "r" + n}}), nullptr);
  }
  producer->Flush(std::chrono::seconds(30));

  auto [consumer, cerr] = mq::NewConsumer(
      topic, {mq::ManageOffset(mqit::NewGroup()), mq::Manual(), mq::Oldest()}, mqit::FastSetup());
  ASSERT_EQ(cerr, nullptr) << errors::Text(cerr);
  Collector got;
  ASSERT_EQ(consumer->Handle(got.Handler()), nullptr);
  ASSERT_TRUE(got.WaitFor(3));
  const auto messages = got.Messages();
  ASSERT_EQ(messages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].Key, "k" + std::to_string(i));
    EXPECT_EQ(messages[i].Value, "v" + std::to_string(i));
    EXPECT_EQ(messages[i].Offset, i);
  }
  EXPECT_EQ(consumer->Close(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Listeners, ProducerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SSL" : "Plain"; });

}  // namespace
