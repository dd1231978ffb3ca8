// The outcome of every offset commit, counted by reason
// (offset_commits_total{outcome}), and a failed commit logged once per
// reason per minute; and OncePer, the limiter of such lines.
// Internal to the kafka library; declared here so the unit tests reach it.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "locking/mutex.h"

namespace kafka {

// Says yes to a key at most once per period: for log lines about a fault
// that repeats every second. Thread-safe.
class OncePer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit OncePer(Clock::duration period) : period_(period) {}
  // True the first time `key` is asked, then again once a period has
  // passed since the last true.
  bool Due(std::string_view key, Clock::time_point now = Clock::now());

 private:
  const Clock::duration period_;
  locking::Mutex mu_;
  std::map<std::string, Clock::time_point, std::less<>> last_ AGG_GUARDED_BY(mu_);
};

// The outcome label of a commit's answer, one of a fixed set: "ok",
// "illegal_generation", "unknown_member_id", "rebalance_in_progress",
// "coordinator_unavailable", "timed_out", "other". nullptr for "no offset":
// a round with nothing to commit, not a commit.
const char* CommitOutcome(rd_kafka_resp_err_t err);

// Counts one commit's answer (nothing for "no offset"), keeps the time of a
// taken one (CommitTaken) and logs a failed one once per outcome per minute.
// `what` names the commit in the line ("periodic", "hand-over").
void CountCommit(rd_kafka_resp_err_t err, std::string_view what);

// The stored marks committed at once (at a hand-over and at Close), counted,
// waiting at most
// `timeout`; nullptr when taken or when there was nothing to commit.
errors::Err CommitStoredCounted(rd_kafka_t* rk, std::chrono::milliseconds timeout);

}  // namespace kafka
