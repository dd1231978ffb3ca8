// The producer against the local stack's broker, over the plain and the SSL
// listener: what it produces is read back by the consumer, and each
// message's completion says whether the broker has it.
#include "kafka/producer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "kafka/kafka.h"
#include "kafka_fixture.h"
#include "kafka_test_util.h"
#include "log_capture.h"
#include "metrics/metrics.h"

namespace {

using kafka_it::Collector;
using namespace std::chrono_literals;

// The completions of the messages produced, as they come.
class Outcomes {
 public:
  kafka::Producer::Done Done() {
    return [this](errors::Err err) {
      std::lock_guard lk(mu_);
      (err ? failed_ : acked_) += 1;
      if (err) last_ = errors::Text(err);
      cv_.notify_all();
    };
  }
  // Waits (bounded) until `n` completions came.
  bool WaitFor(int n, std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return acked_ + failed_ >= n; });
  }
  int Acked() {
    std::lock_guard lk(mu_);
    return acked_;
  }
  int Failed() {
    std::lock_guard lk(mu_);
    return failed_;
  }
  std::string Last() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int acked_ = 0;     // guarded by mu_
  int failed_ = 0;    // guarded by mu_
  std::string last_;  // guarded by mu_
};

class ProducerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    MQIT_REQUIRE_STACK();
    broker_.emplace(GetParam());
  }
  std::optional<kafka_it::UseBroker> broker_;
};

TEST_P(ProducerTest, ProducedMessagesAreAcknowledgedAndConsumedInOrder) {
  const std::string topic = kafka_it::NewTopic("producer");
  auto [producer, err] = kafka::NewProducer(topic, kafka_it::FastSetup());
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  ASSERT_NE(producer, nullptr);
  Outcomes outcomes;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    producer->Produce("k" + n, "v" + n, {{"reason", "r" + n}}, outcomes.Done());
  }
  ASSERT_TRUE(outcomes.WaitFor(3));
  EXPECT_EQ(outcomes.Acked(), 3) << outcomes.Last();

  auto [consumer, cerr] = kafka::NewConsumer(
      topic, {kafka::ManageOffset(kafka_it::NewGroup()), kafka::Manual(), kafka::Oldest()},
      kafka_it::FastSetup());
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

// Messages the broker never acknowledges: each completion gets an error,
// whether the delivery timed out, the topic does not exist (the stack's
// broker creates no topic on its own), or Close gave the message up.
TEST(ProducerFailures, EveryMessageNotAcknowledgedCompletesWithAnError) {
  MQIT_REQUIRE_STACK();
  struct Case {
    const char* name;
    bool reachable;  // the stack's broker, else a closed port
    bool topicExists;
    std::chrono::milliseconds deliveryTimeout;
    std::optional<std::chrono::milliseconds> closeAfter;  // Close with this budget at once
  };
  const Case cases[] = {
      {"unknown topic", true, false, 4000ms, std::nullopt},
      {"unreachable broker", false, true, 3000ms, std::nullopt},
      {"given up at close", false, true, 300000ms, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kafka_it::UseBroker broker(false);
    std::optional<kafka_test::ScopedEnv> env;
    if (!c.reachable) env.emplace().Set("KAFKA_URI", "127.0.0.1:1");
    const std::string topic = c.topicExists && c.reachable ? kafka_it::NewTopic("producer")
                                                           : "mq-missing-" + kafka_it::NewGroup();
    kafka::ProducerOptions options;
    options.deliveryTimeout = c.deliveryTimeout;
    auto [producer, err] = kafka::NewProducer(topic, kafka_it::FastSetup(), options);
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    Outcomes outcomes;
    for (int i = 0; i < 3; ++i) producer->Produce("k", "v", {}, outcomes.Done());
    if (c.closeAfter) {
      producer->Close(*c.closeAfter);
      // Everything given up was completed by the time Close returned.
      EXPECT_EQ(outcomes.Failed(), 3);
      // Nothing goes out after Close: the completion says so at once.
      producer->Produce("k", "v", {}, outcomes.Done());
      EXPECT_EQ(outcomes.Failed(), 4);
    } else {
      ASSERT_TRUE(outcomes.WaitFor(3));
      EXPECT_EQ(outcomes.Failed(), 3);
    }
    EXPECT_EQ(outcomes.Acked(), 0);
    EXPECT_FALSE(outcomes.Last().empty());
  }
}

// The value of an unlabelled series of the process's registry; -1 when
// absent.
double SeriesValue(const std::string& name) {
  const std::string text = metrics::Registry().Expose();
  const std::string head = "\n" + std::string("insights_aggregator_") + name + " ";
  const auto at = text.find(head);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + head.size()));
}

// A fatal error of the idempotent producer (librdkafka 2.0.2 raises one
// after a time-out followed by an out-of-order sequence answer, fixed
// upstream later): the client is built anew, the messages it had not
// acknowledged and those produced after the error all reach the topic, and
// the rebuild is counted and logged once.
TEST(ProducerFatalError, RebuiltClientDeliversInFlightAndLaterMessages) {
  MQIT_REQUIRE_STACK();
  kafka_it::UseBroker broker(false);
  testsupport::LogCapture log;
  const std::string topic = kafka_it::NewTopic("producer");
  auto [producer, err] = kafka::NewProducer(topic, kafka_it::FastSetup());
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  Outcomes outcomes;
  producer->Produce("before", "v", {}, outcomes.Done());
  ASSERT_TRUE(outcomes.WaitFor(1));
  ASSERT_EQ(outcomes.Acked(), 1) << outcomes.Last();
  const double restarts = SeriesValue("dead_letter_producer_restarts_total");
  ASSERT_GE(restarts, 0);

  // In flight when the error comes, then after it.
  constexpr int kInFlight = 20, kAfter = 5;
  std::set<std::string> keys = {"before"};
  for (int i = 0; i < kInFlight; ++i) {
    keys.insert("inflight" + std::to_string(i));
    producer->Produce("inflight" + std::to_string(i), "v", {{"n", std::to_string(i)}},
                      outcomes.Done());
  }
  ASSERT_EQ(producer->RaiseFatalErrorForTest(), nullptr);
  for (int i = 0; i < kAfter; ++i) {
    keys.insert("after" + std::to_string(i));
    producer->Produce("after" + std::to_string(i), "v", {}, outcomes.Done());
  }
  ASSERT_TRUE(outcomes.WaitFor(1 + kInFlight + kAfter));
  EXPECT_EQ(outcomes.Failed(), 0) << outcomes.Last();
  EXPECT_EQ(outcomes.Acked(), 1 + kInFlight + kAfter);
  EXPECT_EQ(SeriesValue("dead_letter_producer_restarts_total"), restarts + 1);
  int rebuilt = 0;
  for (const auto& line : log.Lines()) {
    if (line.Message().find("failed fatally") != std::string::npos) ++rebuilt;
  }
  EXPECT_EQ(rebuilt, 1) << log.Text();

  // Each of them is on the topic (one acknowledged by the old client before
  // it failed may be there twice).
  auto [consumer, cerr] = kafka::NewConsumer(
      topic, {kafka::ManageOffset(kafka_it::NewGroup()), kafka::Manual(), kafka::Oldest()},
      kafka_it::FastSetup());
  ASSERT_EQ(cerr, nullptr) << errors::Text(cerr);
  Collector got;
  ASSERT_EQ(consumer->Handle(got.Handler()), nullptr);
  ASSERT_TRUE(got.WaitFor(keys.size()));
  // The producer is idle now: nothing more arrives than what it sent.
  producer->Close(kafka::Producer::kDefaultCloseBudget);
  std::set<std::string> seen;
  for (const auto& m : got.Messages()) seen.insert(m.Key);
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(consumer->Close(), nullptr);
}

}  // namespace
