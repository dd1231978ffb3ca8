#include "service/pools.h"

#include <charconv>
#include <thread>

#include "logging/logging.h"

namespace service {

Pools Pools::Start(std::int64_t workers, BulkSenderSize bulk) {
  Pools p;
  if (bulk.threads > 0) {
    p.bulkSenders = pool::NewWorkerPool(bulk.threads);
    p.bulkSenders->SetRunLimit(bulk.inFlight > 0 ? bulk.inFlight : workers);
    p.bulkSenders->Do("Bulk Senders");
  }
  p.workers = pool::NewWorkerPool(workers);
  p.workers->Do("Aggregator Brokers");
  logging::LogFields{logging::mod::AGGCAL, logging::op::INIT}.Debugf(
      "Aggregator Pool Inited with workers=%v\n", workers);
  return p;
}

void Pools::Stop() const {
  std::thread bulk;
  if (bulkSenders) bulk = std::thread([senders = bulkSenders] { senders->Stop(); });
  if (workers) workers->Stop();
  if (bulk.joinable()) bulk.join();
  logging::LogFields{logging::mod::AGGCAL, logging::op::STOP}.Debug(
      "Aggregator Brokers Pool stopped");
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads a leading '-' but not a '+'.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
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

}  // namespace service
