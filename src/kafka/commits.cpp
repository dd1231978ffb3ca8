#include "kafka/commits.h"

#include <array>

#include "kafka/consumer_internal.h"
#include "logging/logging.h"
#include "metrics/metrics.h"

namespace kafka {
namespace {

constexpr std::array<const char*, 7> kOutcomes = {
    "ok",
    "illegal_generation",
    "unknown_member_id",
    "rebalance_in_progress",
    "coordinator_unavailable",
    "timed_out",
    "other",
};

metrics::Counter& Commits(const char* outcome) {
  return metrics::Registry().Counter("offset_commits_total",
                                     "Offset commits answered, by outcome (ok or why it failed)",
                                     {{"outcome", outcome}});
}

// Every outcome is exposed from the start, at 0: an alert compares the
// failed ones with the ok ones.
[[maybe_unused]] const bool kCommitOutcomeSeries = [] {
  for (const char* o : kOutcomes) Commits(o);
  return true;
}();

OncePer& FailureLines() {
  static OncePer once(std::chrono::minutes(1));
  return once;
}

}  // namespace

bool OncePer::Due(std::string_view key, Clock::time_point now) {
  locking::MutexLock lk(mu_);
  auto it = last_.find(key);
  if (it == last_.end()) {
    last_.emplace(std::string(key), now);
    return true;
  }
  if (now - it->second < period_) return false;
  it->second = now;
  return true;
}

const char* CommitOutcome(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR__NO_OFFSET: return nullptr;
    case RD_KAFKA_RESP_ERR_NO_ERROR: return "ok";
    case RD_KAFKA_RESP_ERR_ILLEGAL_GENERATION: return "illegal_generation";
    case RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID: return "unknown_member_id";
    case RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS: return "rebalance_in_progress";
    case RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NOT_COORDINATOR:
    case RD_KAFKA_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
    case RD_KAFKA_RESP_ERR__WAIT_COORD: return "coordinator_unavailable";
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE:
    case RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT: return "timed_out";
    default:  // the client's codes are many; the label set stays small
      return "other";
  }
}

void CountCommit(rd_kafka_resp_err_t err, std::string_view what) {
  const char* outcome = CommitOutcome(err);
  if (outcome == nullptr) return;
  Commits(outcome).Inc();
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    CommitTaken();
    return;
  }
  if (FailureLines().Due(outcome)) {
    kLog.Errorf(
        "Offset commit (%s) failed: %s (%s); the marks stay stored and the next commit carries "
        "them (logged once a minute per reason)",
        what, rd_kafka_err2str(err), rd_kafka_err2name(err));
  }
}

errors::Err CommitStoredCounted(rd_kafka_t* rk, std::chrono::milliseconds timeout) {
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_resp_err_t err = rd_kafka_commit_queue(rk, nullptr, q, nullptr, nullptr);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, static_cast<int>(timeout.count()));
    if (ev == nullptr) {
      err = RD_KAFKA_RESP_ERR__TIMED_OUT;
    } else {
      err = rd_kafka_event_error(ev);
      rd_kafka_event_destroy(ev);
    }
  }
  rd_kafka_queue_destroy(q);
  CountCommit(err, "hand-over");
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == RD_KAFKA_RESP_ERR__NO_OFFSET) return nullptr;
  return KafkaError(err);
}

}  // namespace kafka
