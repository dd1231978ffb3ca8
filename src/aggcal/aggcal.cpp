/*
 * Builds the aggregator's record with its pools already started and stops those pools together.
 * For NewCAL(), the pool size goes from AGGREGATOR_THREADS through WorkerCountSetting and
 * ParseDecimal into a process-wide atomic, and is read back from there. The consumer pointer is
 * the one member that changes after construction, so its setter and getter share a mutex.
 */
#include "aggcal/aggcal.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>

#include "logging/logging.h"

namespace aggcal {
namespace {

// Process-wide worker count; WorkerCountFromEnv overwrites it.
std::atomic<std::int64_t> g_workerCount{kDefaultWorkers};

}  // namespace

void CAL::SetAggConsumer(std::shared_ptr<kafka::Consumer> consumer) {
  std::lock_guard lk(mu_);
  aggConsumer_ = std::move(consumer);
}

std::shared_ptr<kafka::Consumer> CAL::GetAggConsumer() const {
  std::lock_guard lk(mu_);
  // The caller gets its own reference, so the consumer stays alive even if SetAggConsumer replaces
  // it right after the lock is released.
  return aggConsumer_;
}

void CAL::Stop() {
  // Both at once: neither starts what it still holds while the other waits
  // for its running tasks.
  std::thread bulk;
  if (BulkSenders) bulk = std::thread([senders = BulkSenders] { senders->Stop(); });
  AggregatorBrokers->Stop();
  if (bulk.joinable()) bulk.join();
  logging::LogFields{logging::mod::AGGCAL, logging::op::STOP}.Debug(
      "Aggregator Brokers Pool stopped");
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    // This also rejects a second sign: "+-5" leaves "-5" here, which from_chars would accept once
    // the plus is gone.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads a leading '-' but not a '+'.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
  // Digits alone can still overflow: 9223372036854775808 is one past the signed 64-bit maximum and
  // yields no value.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> WorkerCountSetting(const char* raw) {
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  auto n = ParseDecimal(raw);
  if (!n) return std::nullopt;
  if (*n < kMinWorkers || *n > kMaxWorkers) {
    logging::LogFields{logging::mod::AGGCAL, logging::op::INIT}.WarnAlwaysf(
        "AGGREGATOR_THREADS=%s out of range 1..1024, using 5 workers", raw);
    return kDefaultWorkers;
  }
  return n;
}

std::int64_t WorkerCountFromEnv() {
  // With 8 stored, "abc" keeps 8, while "2000" is out of range and stores 5.
  if (auto n = WorkerCountSetting(std::getenv("AGGREGATOR_THREADS"))) g_workerCount.store(*n);
  return g_workerCount.load();
}

std::shared_ptr<CAL> NewCAL() { return NewCAL(WorkerCountFromEnv()); }

std::shared_ptr<CAL> NewCAL(std::int64_t workers, BulkSenderSize bulk) {
  std::shared_ptr<pool::WorkerPool> senders;
  if (bulk.threads > 0) {
    senders = pool::NewWorkerPool(bulk.threads);
    // With 8 threads, inFlight 0 and 5 workers, the limit becomes 5; it is set before the pool
    // starts.
    senders->SetRunLimit(bulk.inFlight > 0 ? bulk.inFlight : workers);
    senders->Do("Bulk Senders");
  }
  auto cal = std::make_shared<CAL>(pool::NewWorkerPool(workers), std::move(senders));
  cal->AggregatorBrokers->Do("Aggregator Brokers");
  logging::LogFields{logging::mod::AGGCAL, logging::op::INIT}.Debugf(
      "Aggregator Pool Inited with workers=%v\n", workers);
  return cal;
}

}  // namespace aggcal
