#include "aggcal/aggcal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include "log_capture.h"

// The record only stores consumers; a stand-in type is enough here (this
// binary does not link the message-queue library).
namespace kafka {
class Consumer {
 public:
  int id = 0;
};
}  // namespace kafka

namespace {

using testsupport::LogCapture;

struct ParseCase {
  const char* text;
  std::optional<std::int64_t> want;
};

class ParseDecimalTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDecimalTable, AcceptsOnlyWholeSignedDecimals) {
  EXPECT_EQ(aggcal::ParseDecimal(GetParam().text), GetParam().want) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDecimalTable,
    ::testing::Values(ParseCase{"8", 8}, ParseCase{"+8", 8}, ParseCase{"-8", -8},
                      ParseCase{"-0", 0}, ParseCase{"007", 7},
                      ParseCase{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                      ParseCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                      ParseCase{"9223372036854775808", std::nullopt}, ParseCase{" 8", std::nullopt},
                      ParseCase{"8 ", std::nullopt}, ParseCase{"", std::nullopt},
                      ParseCase{"+", std::nullopt}, ParseCase{"-", std::nullopt},
                      ParseCase{"+-8", std::nullopt}, ParseCase{"-+8", std::nullopt},
                      ParseCase{"0x8", std::nullopt}, ParseCase{"1_000", std::nullopt},
                      ParseCase{"abc", std::nullopt}, ParseCase{"8.0", std::nullopt}));

// One setting of AGGREGATOR_THREADS after another: the count is process-wide,
// so a value that does not parse keeps the count the previous one left.
struct EnvStep {
  const char* value;  // nullptr: unset
  std::int64_t want;
  bool warns;
};

TEST(WorkerCountFromEnv, FollowsTheEnvironmentStepByStep) {
  LogCapture log;
  const EnvStep steps[] = {
      {"5", 5, false},       {nullptr, 5, false},
      {"abc", 5, false},     {"8", 8, false},
      {" 8", 8, false},      {"8 ", 8, false},
      {"", 8, false},        {"+7", 7, false},
      {"0", 5, true},        {"12", 12, false},
      {"-3", 5, true},       {"1025", 5, true},
      {"1024", 1024, false}, {"9223372036854775808", 1024, false},
      {"1", 1, false},
  };
  for (const auto& s : steps) {
    if (s.value == nullptr) {
      unsetenv("AGGREGATOR_THREADS");
    } else {
      setenv("AGGREGATOR_THREADS", s.value, 1);
    }
    auto warningsBefore = log.Matching("out of range").size();
    EXPECT_EQ(aggcal::WorkerCountFromEnv(), s.want) << (s.value ? s.value : "(unset)");
    auto warnings = log.Matching("out of range");
    ASSERT_EQ(warnings.size(), warningsBefore + (s.warns ? 1 : 0)) << s.value;
    if (s.warns) {
      EXPECT_EQ(warnings.back(), std::string("AGGREGATOR_THREADS=") + s.value +
                                     " out of range 1..1024, using 5 workers");
      EXPECT_EQ(log.Lines().back().level, "warning");
    }
  }
  unsetenv("AGGREGATOR_THREADS");
}

TEST(NewCAL, StartsTheNamedPoolAndStopsIt) {
  LogCapture log;
  setenv("AGGREGATOR_THREADS", "3", 1);
  auto cal = aggcal::NewCAL();
  unsetenv("AGGREGATOR_THREADS");

  ASSERT_NE(cal->AggregatorBrokers, nullptr);
  EXPECT_EQ(cal->AggregatorBrokers->NumWorkers(), 3);
  EXPECT_EQ(cal->AggregatorBrokers->Name(), "Aggregator Brokers");
  EXPECT_EQ(cal->GetAggConsumer(), nullptr);
  EXPECT_EQ(log.Matching("^Aggregator Pool Inited with workers=3\\\\n$").size(), 1u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(log.WaitFor("^Running: Aggregator Brokers#" + std::to_string(i) + "\\\\n$"));
  }

  auto consumer = std::make_shared<kafka::Consumer>();
  cal->SetAggConsumer(consumer);
  cal->Stop();
  // Stopping the record leaves the consumer in place.
  EXPECT_EQ(cal->GetAggConsumer(), consumer);
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].msg, "Everyone stopped!!");
  EXPECT_EQ(lines.back().msg, "Aggregator Brokers Pool stopped");
  EXPECT_NE(cal->AggregatorBrokers->AddTask(nullptr), nullptr);
}

TEST(CAL, ConsumerSlotIsSafeAcrossThreads) {
  aggcal::CAL cal(pool::NewWorkerPool(0));
  auto a = std::make_shared<kafka::Consumer>();
  auto b = std::make_shared<kafka::Consumer>();
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) cal.SetAggConsumer(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    auto seen = cal.GetAggConsumer();
    EXPECT_TRUE(seen == nullptr || seen == a || seen == b);
  }
  writer.join();
}

TEST(NewCAL, TheBulkSendersStartWithTheWorkerCountInFlightAndStopWithThePool) {
  LogCapture log;
  auto plain = aggcal::NewCAL(2);
  EXPECT_EQ(plain->BulkSenders, nullptr);
  plain->Stop();

  auto cal = aggcal::NewCAL(3, {.threads = 8, .inFlight = 0});
  ASSERT_NE(cal->BulkSenders, nullptr);
  EXPECT_EQ(cal->BulkSenders->Name(), "Bulk Senders");
  EXPECT_EQ(cal->BulkSenders->NumWorkers(), 8);
  EXPECT_EQ(cal->BulkSenders->RunLimit(), 3);
  auto fixed = aggcal::NewCAL(3, {.threads = 6, .inFlight = 6});
  EXPECT_EQ(fixed->BulkSenders->RunLimit(), 6);
  fixed->Stop();

  cal->Stop();
  struct Nothing final : pool::Task {
    void Execute() override {}
    std::string String() const override { return "{}"; }
  };
  EXPECT_NE(cal->BulkSenders->AddTask(std::make_shared<Nothing>()), nullptr);
  EXPECT_NE(cal->AggregatorBrokers->AddTask(std::make_shared<Nothing>()), nullptr);
}

}  // namespace
