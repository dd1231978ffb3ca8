// Every answer to an offset commit is counted under a small fixed set of
// outcomes, and a failing commit is logged once a minute per reason rather
// than once a second.
#include "kafka/commits.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "log_capture.h"
#include "metrics/metrics.h"

namespace {

using namespace std::chrono_literals;

// The series' value as exposed; -1 when absent.
double Commits(const std::string& outcome) {
  const std::string text = metrics::Registry().Expose();
  const std::string head = "offset_commits_total{outcome=\"" + outcome + "\"} ";
  const auto at = text.find(head);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + head.size()));
}

int LinesWith(const testsupport::LogCapture& log, const std::string& part) {
  int n = 0;
  for (const auto& line : log.Lines()) {
    if (line.Message().find(part) != std::string::npos) ++n;
  }
  return n;
}

TEST(CommitOutcome, MapsTheClientsCodesToAFixedSet) {
  struct Case {
    rd_kafka_resp_err_t err;
    const char* outcome;  // nullptr: not a commit
  };
  const Case cases[] = {
      {RD_KAFKA_RESP_ERR_NO_ERROR, "ok"},
      {RD_KAFKA_RESP_ERR__NO_OFFSET, nullptr},
      {RD_KAFKA_RESP_ERR_ILLEGAL_GENERATION, "illegal_generation"},
      {RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID, "unknown_member_id"},
      {RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS, "rebalance_in_progress"},
      {RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE, "coordinator_unavailable"},
      {RD_KAFKA_RESP_ERR_NOT_COORDINATOR, "coordinator_unavailable"},
      {RD_KAFKA_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS, "coordinator_unavailable"},
      {RD_KAFKA_RESP_ERR__WAIT_COORD, "coordinator_unavailable"},
      {RD_KAFKA_RESP_ERR__TIMED_OUT, "timed_out"},
      {RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT, "timed_out"},
      {RD_KAFKA_RESP_ERR__TRANSPORT, "other"},
      {RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rd_kafka_err2name(c.err));
    const char* got = kafka::CommitOutcome(c.err);
    if (c.outcome == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.outcome);
    }
  }
}

TEST(CountCommit, CountsEachOutcomeAndExposesAllFromTheStart) {
  for (const char* o : {"ok", "illegal_generation", "unknown_member_id", "rebalance_in_progress",
                        "coordinator_unavailable", "timed_out", "other"}) {
    EXPECT_GE(Commits(o), 0) << o;
  }
  const auto ok = Commits("ok");
  const auto gen = Commits("illegal_generation");
  const auto other = Commits("other");
  kafka::CountCommit(RD_KAFKA_RESP_ERR_NO_ERROR, "periodic");
  kafka::CountCommit(RD_KAFKA_RESP_ERR_NO_ERROR, "periodic");
  kafka::CountCommit(RD_KAFKA_RESP_ERR_ILLEGAL_GENERATION, "periodic");
  kafka::CountCommit(RD_KAFKA_RESP_ERR__NO_OFFSET, "periodic");  // nothing to commit
  EXPECT_EQ(Commits("ok"), ok + 2);
  EXPECT_EQ(Commits("illegal_generation"), gen + 1);
  EXPECT_EQ(Commits("other"), other);
}

TEST(CountCommit, LogsAFailingCommitOncePerReason) {
  testsupport::LogCapture log;
  for (int i = 0; i < 5; ++i) {
    kafka::CountCommit(RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID, "periodic");
    kafka::CountCommit(RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS, "hand-over");
    kafka::CountCommit(RD_KAFKA_RESP_ERR_NO_ERROR, "periodic");
  }
  EXPECT_EQ(LinesWith(log, "Offset commit"), 2) << log.Text();
  EXPECT_EQ(LinesWith(log, rd_kafka_err2name(RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID)), 1);
  EXPECT_EQ(LinesWith(log, rd_kafka_err2name(RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS)), 1);
}

TEST(OncePer, SaysYesOncePerKeyPerPeriod) {
  kafka::OncePer once(60s);
  const auto t0 = kafka::OncePer::Clock::time_point{} + 1000s;
  EXPECT_TRUE(once.Due("a", t0));
  EXPECT_FALSE(once.Due("a", t0 + 1s));
  EXPECT_TRUE(once.Due("b", t0 + 1s));  // another key has its own minute
  EXPECT_FALSE(once.Due("a", t0 + 59s));
  EXPECT_TRUE(once.Due("a", t0 + 60s));
  EXPECT_FALSE(once.Due("a", t0 + 119s));  // the period counts from the last yes
  EXPECT_TRUE(once.Due("a", t0 + 120s));
}

}  // namespace
