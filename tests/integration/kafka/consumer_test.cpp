// The consumer against the local stack's broker, over the plain and the SSL
// listener: where reading starts, what reaches the handler, and what the
// group's committed offset on the broker becomes.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "kafka/kafka.h"
#include "kafka_fixture.h"
#include "kafka_test_util.h"
#include "log_capture.h"
#include "metrics/thread_exceptions.h"

namespace {

using kafka_it::Collector;
using testsupport::LogCapture;

class ConsumerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    MQIT_REQUIRE_STACK();
    broker_.emplace(GetParam());
  }

  std::shared_ptr<kafka::Consumer> Open(const std::string& topic,
                                        std::vector<kafka::ConsumerOption> options) {
    auto [consumer, err] = kafka::NewConsumer(topic, std::move(options), kafka_it::FastSetup());
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    return err ? nullptr : consumer;
  }

  static std::vector<std::int64_t> Offsets(const std::vector<kafka::Message>& messages) {
    std::vector<std::int64_t> out;
    for (const auto& m : messages) out.push_back(m.Offset);
    return out;
  }

  std::optional<kafka_it::UseBroker> broker_;
};

TEST_P(ConsumerTest, FreshGroupWithOldestReadsFromTheOldestMessage) {
  const std::string topic = kafka_it::NewTopic();
  kafka_it::Produce(topic, 3, "m");
  LogCapture log;
  auto c =
      Open(topic, {kafka::ManageOffset(kafka_it::NewGroup()), kafka::Manual(), kafka::Oldest()});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Offset(), -1);  // the group has committed nothing
  EXPECT_EQ(log.Count(R"(Next offset to consume : -1\n)"), 1) << log.Text();

  Collector got;
  ASSERT_EQ(c->Handle(got.Handler()), nullptr);
  EXPECT_EQ(log.Count("oldest setting enabled: setting offset to -2"), 1) << log.Text();
  ASSERT_TRUE(got.WaitFor(3));
  auto messages = got.Messages();
  ASSERT_EQ(messages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].Offset, i);
    EXPECT_EQ(messages[i].Key, "m-key-" + std::to_string(i));
    EXPECT_EQ(messages[i].Value, "m-" + std::to_string(i));
    EXPECT_EQ(messages[i].Topic, topic);
  }
  EXPECT_EQ(got.MaxInFlight(), 1);
  EXPECT_EQ(c->Close(), nullptr);
}

TEST_P(ConsumerTest, MarksMoveOnlyForwardAndAreCommittedOnClose) {
  const std::string topic = kafka_it::NewTopic();
  const std::string group = kafka_it::NewGroup();
  kafka_it::Produce(topic, 12, "m");
  {
    auto c = Open(topic, {kafka::ManageOffset(group), kafka::Manual(), kafka::Oldest()});
    ASSERT_NE(c, nullptr);
    Collector got;
    ASSERT_EQ(c->Handle(got.Handler()), nullptr);
    ASSERT_TRUE(got.WaitFor(12));
    // Manual: handling marks nothing by itself; the workers mark 7, 9, 8.
    c->CommitOffset(7);
    c->CommitOffset(9);
    c->CommitOffset(8);  // late and lower: changes nothing
    EXPECT_EQ(c->Offset(), 8);
    EXPECT_EQ(c->Close(), nullptr);
  }
  EXPECT_EQ(kafka_it::Committed(group, topic), 10);

  // The next consumer of the group starts there.
  LogCapture log;
  auto c = Open(topic, {kafka::ManageOffset(group), kafka::Manual(), kafka::Oldest()});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Offset(), 10);
  Collector got;
  ASSERT_EQ(c->Handle(got.Handler()), nullptr);
  ASSERT_TRUE(got.WaitFor(2));
  EXPECT_EQ(Offsets(got.Messages()), (std::vector<std::int64_t>{10, 11}));
  EXPECT_EQ(log.Count("oldest setting enabled: setting offset to -2"), 0);
  EXPECT_EQ(c->Close(), nullptr);
}

// A handler that throws is one that failed: the exception is logged and
// counted, the message's offset stays unmarked, and the intake goes on with
// the next message (it used to end the process).
TEST_P(ConsumerTest, AHandlerThatThrowsLeavesItsOffsetUnmarkedAndIntakeGoesOn) {
  const std::string topic = kafka_it::NewTopic();
  const std::string group = kafka_it::NewGroup();
  kafka_it::Produce(topic, 5, "m");
  LogCapture log;
  const std::uint64_t before = metrics::ThreadExceptions("intake").Value();
  auto c = Open(topic, {kafka::ManageOffset(group), kafka::Oldest()});
  ASSERT_NE(c, nullptr);
  Collector got;
  ASSERT_EQ(c->Handle([record = got.Handler()](const kafka::Message& m) -> errors::Err {
    record(m);
    if (m.Offset == 2) throw std::runtime_error("handler blew up");
    if (m.Offset == 4) throw 4;
    return nullptr;
  }),
            nullptr);
  ASSERT_TRUE(got.WaitFor(5));
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_EQ(Offsets(got.Messages()), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  // 3 handled marks 4; the message at 4 threw and is not acknowledged.
  EXPECT_EQ(kafka_it::Committed(group, topic), 4);
  EXPECT_EQ(log.Count("The message handler threw: handler blew up"), 1) << log.Text();
  EXPECT_EQ(log.Count("The message handler threw an exception that is not a std::exception"), 1)
      << log.Text();
  EXPECT_EQ(log.Count("Message of topic " + topic +
                      " partition 0 offset 4 not handled; its offset stays unmarked"),
            1)
      << log.Text();
  EXPECT_EQ(metrics::ThreadExceptions("intake").Value(), before + 2);
}

TEST_P(ConsumerTest, WithoutManualHandledMessagesAreMarkedAndFailedOnesAreNot) {
  const std::string topic = kafka_it::NewTopic();
  const std::string group = kafka_it::NewGroup();
  kafka_it::Produce(topic, 5, "m");
  LogCapture log;
  auto c = Open(topic, {kafka::ManageOffset(group), kafka::Oldest()});
  ASSERT_NE(c, nullptr);
  Collector got;
  ASSERT_EQ(c->Handle(got.Handler(/*failAt=*/4)), nullptr);
  ASSERT_TRUE(got.WaitFor(5));
  EXPECT_EQ(c->Close(), nullptr);
  // 0..3 handled (mark 4); the failed message 4 is not acknowledged.
  EXPECT_EQ(kafka_it::Committed(group, topic), 4);
  EXPECT_EQ(log.Count("error in topic " + topic + R"( handler\n)"), 1) << log.Text();
}

TEST_P(ConsumerTest, OldestAloneReadsFromTheOldestEveryTime) {
  const std::string topic = kafka_it::NewTopic();
  kafka_it::Produce(topic, 3, "m");
  for (int round = 0; round < 2; ++round) {
    LogCapture log;
    auto c = Open(topic, {kafka::Oldest()});
    ASSERT_NE(c, nullptr);
    Collector got;
    ASSERT_EQ(c->Handle(got.Handler()), nullptr);
    EXPECT_EQ(log.Count("oldest setting enabled: setting offset to -2"), 1);
    ASSERT_TRUE(got.WaitFor(3)) << "round " << round;
    EXPECT_EQ(Offsets(got.Messages()), (std::vector<std::int64_t>{0, 1, 2})) << "round " << round;
    c->CommitOffset(2);  // no group: only recorded
    EXPECT_EQ(c->Offset(), 2);
    EXPECT_EQ(c->Close(), nullptr);
  }
}

TEST_P(ConsumerTest, NeitherOptionReadsOnlyNewMessages) {
  const std::string topic = kafka_it::NewTopic();
  kafka_it::Produce(topic, 3, "old");
  auto c = Open(topic, {});
  ASSERT_NE(c, nullptr);
  Collector got;
  ASSERT_EQ(c->Handle(got.Handler()), nullptr);
  // The newest position is fixed once the client has asked for it; produce
  // until something arrives.
  for (int i = 0; i < 60 && !got.WaitFor(1, std::chrono::seconds(1)); ++i) {
    kafka_it::Produce(topic, 1, "new" + std::to_string(i));
  }
  auto messages = got.Messages();
  ASSERT_FALSE(messages.empty());
  for (const auto& m : messages) {
    EXPECT_GE(m.Offset, 3);
    EXPECT_EQ(m.Value.rfind("new", 0), 0u) << m.Value;
  }
  EXPECT_EQ(c->Close(), nullptr);
}

TEST_P(ConsumerTest, CommittedOffsetPastTheEndStartsAtTheEnd) {
  const std::string topic = kafka_it::NewTopic();
  const std::string group = kafka_it::NewGroup();
  kafka_it::Produce(topic, 5, "old");
  kafka_it::CommitFor(group, topic, 1000);
  auto c = Open(topic, {kafka::ManageOffset(group), kafka::Manual(), kafka::Oldest()});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Offset(), 1000);
  Collector got;
  ASSERT_EQ(c->Handle(got.Handler()), nullptr);
  EXPECT_EQ(c->Offset(), 5);
  kafka_it::Produce(topic, 2, "new");
  ASSERT_TRUE(got.WaitFor(2));
  auto messages = got.Messages();
  EXPECT_EQ(Offsets(messages), (std::vector<std::int64_t>{5, 6}));
  EXPECT_EQ(messages[0].Value, "new-0");
  EXPECT_EQ(c->Close(), nullptr);
}

TEST_P(ConsumerTest, CommittedOffsetBeforeTheOldestStartsAtTheOldest) {
  const std::string topic = kafka_it::NewTopic();
  const std::string group = kafka_it::NewGroup();
  kafka_it::Produce(topic, 10, "m");
  kafka_it::DeleteRecordsBefore(topic, 6);
  kafka_it::CommitFor(group, topic, 2);
  auto c = Open(topic, {kafka::ManageOffset(group), kafka::Manual(), kafka::Oldest()});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Offset(), 2);
  Collector got;
  ASSERT_EQ(c->Handle(got.Handler()), nullptr);
  EXPECT_EQ(c->Offset(), 6);
  // The retained messages are read, not skipped.
  ASSERT_TRUE(got.WaitFor(4));
  EXPECT_EQ(Offsets(got.Messages()), (std::vector<std::int64_t>{6, 7, 8, 9}));
  EXPECT_EQ(c->Close(), nullptr);
}

TEST_P(ConsumerTest, OptionsApplyInOrderAndStopAtTheFirstFailure) {
  const std::string topic = kafka_it::NewTopic();
  LogCapture log;
  auto failing = [](kafka::Consumer&) -> errors::Err { return errors::Plain("boom"); };
  auto [c, err] =
      kafka::NewConsumer(topic, {kafka::Manual(), failing, kafka::Oldest()}, kafka_it::FastSetup());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::Text(err), "boom");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->ManualCommit());
  EXPECT_FALSE(c->FromBeginning());
  EXPECT_EQ(log.Count(R"(Error while initializing new Kafka consumer with custom options, boom\n)"),
            1)
      << log.Text();
  EXPECT_EQ(c->Close(), nullptr);
}

TEST_P(ConsumerTest, HandleRefusesAMissingHandlerAndASecondStart) {
  const std::string topic = kafka_it::NewTopic();
  auto c = Open(topic, {kafka::Oldest()});
  ASSERT_NE(c, nullptr);
  errors::Err err = c->Handle(nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::Text(err), "Empty Message Handler");
  Collector got;
  ASSERT_EQ(c->Handle(got.Handler()), nullptr);
  EXPECT_NE(c->Handle(got.Handler()), nullptr);
  LogCapture log;
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_EQ(log.Count(R"(Partition consumer message channel closed.\n)"), 1) << log.Text();
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_NE(c->Handle(got.Handler()), nullptr);
}

TEST_P(ConsumerTest, HandlerMayCloseItsOwnConsumer) {
  const std::string topic = kafka_it::NewTopic();
  kafka_it::Produce(topic, 3, "m");
  auto c = Open(topic, {kafka::ManageOffset(kafka_it::NewGroup()), kafka::Oldest()});
  ASSERT_NE(c, nullptr);
  Collector got;
  auto collect = got.Handler();
  std::weak_ptr<kafka::Consumer> weak = c;
  std::shared_ptr<kafka::Consumer> owner = c;
  // The handler closes the consumer and drops the last reference to it.
  auto handler = [&, collect](const kafka::Message& m) {
    errors::Err err = collect(m);
    if (auto self = weak.lock()) {
      EXPECT_EQ(self->Close(), nullptr);
    }
    owner.reset();
    return err;
  };
  ASSERT_EQ(c->Handle(handler), nullptr);
  c.reset();
  ASSERT_TRUE(got.WaitFor(1));
  for (int i = 0; i < 100 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(got.Messages().size(), 1u);  // nothing after the close
}

// A handler that closes its consumer while another owner keeps it: the
// intake ends when the handler returns and is joined with the consumer, so
// nothing of it (the handler and what it holds) is left once the owner let
// the consumer go.
TEST_P(ConsumerTest, AnIntakeClosedFromItsHandlerIsJoinedWithTheConsumer) {
  const std::string topic = kafka_it::NewTopic();
  kafka_it::Produce(topic, 3, "m");
  auto c = Open(topic, {kafka::ManageOffset(kafka_it::NewGroup()), kafka::Oldest()});
  ASSERT_NE(c, nullptr);
  Collector got;
  auto collect = got.Handler();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<kafka::Consumer> weak = c;
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> closedSeen = closed->get_future();
  ASSERT_EQ(c->Handle([collect, weak, token, closed](const kafka::Message& m) {
    errors::Err err = collect(m);
    if (auto self = weak.lock()) {
      EXPECT_EQ(self->Close(), nullptr);
    }
    // The handler holds the consumer no more; it has yet to return.
    closed->set_value();
    return err;
  }),
            nullptr);
  closedSeen.wait();
  c.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(token.use_count(), 1) << "the intake runs on past its consumer";
  EXPECT_EQ(got.Messages().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Listeners, ConsumerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SSL" : "Plain"; });

}  // namespace
