#include "service/pools.h"

#include <gtest/gtest.h>

#include <thread>

#include "log_capture.h"
#include "service/gate.h"

namespace {

using testsupport::LogCapture;

// AGGREGATOR_THREADS as given: none for what does not parse (the default
// then applies), the default with a warning for a number out of range.
struct WorkerCase {
  const char* value;  // nullptr: unset
  std::optional<std::int64_t> want;
  bool warns;
};

TEST(WorkerCountSetting, TakesWholeNumbersInRangeAndWarnsOutside) {
  LogCapture log;
  const WorkerCase cases[] = {
      {"5", 5, false},
      {nullptr, std::nullopt, false},
      {"abc", std::nullopt, false},
      {"8", 8, false},
      {" 8", std::nullopt, false},
      {"8 ", std::nullopt, false},
      {"", std::nullopt, false},
      {"+7", 7, false},
      {"0", 5, true},
      {"12", 12, false},
      {"-3", 5, true},
      {"1025", 5, true},
      {"1024", 1024, false},
      {"9223372036854775808", std::nullopt, false},
      {"1", 1, false},
  };
  for (const auto& c : cases) {
    auto warningsBefore = log.Matching("out of range").size();
    EXPECT_EQ(service::WorkerCountSetting(c.value), c.want) << (c.value ? c.value : "(unset)");
    auto warnings = log.Matching("out of range");
    ASSERT_EQ(warnings.size(), warningsBefore + (c.warns ? 1 : 0)) << c.value;
    if (c.warns) {
      EXPECT_EQ(warnings.back(), std::string("AGGREGATOR_THREADS=") + c.value +
                                     " out of range 1..1024, using 5 workers");
      EXPECT_EQ(log.Lines().back().level, "warning");
    }
  }
}

TEST(Pools, StartsTheNamedPoolAndStopsIt) {
  LogCapture log;
  auto pools = service::Pools::Start(3);

  ASSERT_NE(pools.workers, nullptr);
  EXPECT_EQ(pools.workers->NumWorkers(), 3);
  EXPECT_EQ(pools.workers->Name(), "Aggregator Brokers");
  EXPECT_EQ(log.Matching("^Aggregator Pool Inited with workers=3\\\\n$").size(), 1u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(log.WaitFor("^Running: Aggregator Brokers#" + std::to_string(i) + "\\\\n$"));
  }

  pools.Stop();
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].msg, "Everyone stopped!!");
  EXPECT_EQ(lines.back().msg, "Aggregator Brokers Pool stopped");
  EXPECT_NE(pools.workers->AddTask(nullptr), nullptr);
}

// The consumers are never used, only compared: no broker is needed.
std::shared_ptr<kafka::Consumer> Unused(int n) {
  return std::shared_ptr<kafka::Consumer>(reinterpret_cast<kafka::Consumer*>(n), [](auto*) {});
}

TEST(ConsumerSlot, IsSafeAcrossThreads) {
  service::ConsumerSlot slot;
  auto a = Unused(8);
  auto b = Unused(16);
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) slot.Set(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    auto seen = slot.Get();
    EXPECT_TRUE(seen == nullptr || seen == a || seen == b);
  }
  writer.join();
}

TEST(Pools, TheBulkSendersStartWithTheWorkerCountInFlightAndStopWithThePool) {
  LogCapture log;
  auto plain = service::Pools::Start(2);
  EXPECT_EQ(plain.bulkSenders, nullptr);
  plain.Stop();

  auto pools = service::Pools::Start(3, {.threads = 8, .inFlight = 0});
  ASSERT_NE(pools.bulkSenders, nullptr);
  EXPECT_EQ(pools.bulkSenders->Name(), "Bulk Senders");
  EXPECT_EQ(pools.bulkSenders->NumWorkers(), 8);
  EXPECT_EQ(pools.bulkSenders->RunLimit(), 3);
  auto fixed = service::Pools::Start(3, {.threads = 6, .inFlight = 6});
  EXPECT_EQ(fixed.bulkSenders->RunLimit(), 6);
  fixed.Stop();

  pools.Stop();
  struct Nothing final : pool::Task {
    void Execute() override {}
    std::string String() const override { return "{}"; }
  };
  EXPECT_NE(pools.bulkSenders->AddTask(std::make_shared<Nothing>()), nullptr);
  EXPECT_NE(pools.workers->AddTask(std::make_shared<Nothing>()), nullptr);
}

}  // namespace
