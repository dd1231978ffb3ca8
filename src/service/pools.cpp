#include "service/pools.h"

#include <thread>

#include "logging/logging.h"
#include "service/parse.h"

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
