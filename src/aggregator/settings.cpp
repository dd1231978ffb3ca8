/*
 * Turns environment variables into one Settings value. FromEnvironment looks each variable up
 * through Value, which treats an empty one as unset, and hands the raw text to a small helper that
 * parses it, checks its range and falls back to the default. The helpers here report no failure to
 * their caller: unusable text ends as the default, with a warning in all of them but
 * GatePeriodFrom. The refresh and store settings receive the lookup function itself and do their
 * own reading.
 */
#include "aggregator/settings.h"

#include <cstdint>
#include <cstdlib>

#include "aggcal/aggcal.h"
#include "clog/clog.h"

namespace aggregator {
namespace {

const clog::LogFields kInitLog{clog::mod::AGGREGATOR, clog::op::INIT};

// The variable's value; nullptr when it is unset or empty.
const char* Value(const Getenv& getenv, const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

ConsumerMode ConsumerModeFrom(const char* raw) {
  if (raw == nullptr) return ConsumerMode::kPartition0;
  const std::string m = raw;
  // The comparison is case-sensitive: "Group" is logged and ends as partition0.
  if (m == "group") return ConsumerMode::kGroup;
  if (m != "partition0") {
    kInitLog.Warnf(
        "AGGREGATOR_CONSUMER_MODE=%s is neither \"group\" nor \"partition0\", using "
        "partition0",
        m);
  }
  return ConsumerMode::kPartition0;
}

std::chrono::milliseconds SessionTimeoutFrom(const char* raw) {
  if (raw == nullptr) return kDefaultSessionTimeout;
  auto ms = aggcal::ParseDecimal(raw);
  if (!ms || *ms < 6000 || *ms > 1800000) {
    kInitLog.Warnf(
        "AGGREGATOR_SESSION_TIMEOUT_MS=%s is not a number of milliseconds in 6000..1800000, "
        "using %d",
        raw, kDefaultSessionTimeout.count());
    return kDefaultSessionTimeout;
  }
  return std::chrono::milliseconds(*ms);
}

std::chrono::nanoseconds GatePeriodFrom(const char* raw) {
  if (raw == nullptr) return kGatePeriod;
  char* end = nullptr;
  double secs = std::strtod(raw, &end);
  // The end checks refuse empty and trailing text such as "5s". Writing !(secs > 0) also refuses
  // NaN, which strtod accepts, and the upper limit refuses infinity before the cast below.
  if (end == raw || *end != '\0' || !(secs > 0) || secs > 3600) return kGatePeriod;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}

std::size_t MaxInflightBytesFrom(const char* raw) {
  if (raw == nullptr) return kDefaultMaxInflightMB << 20;
  auto mb = aggcal::ParseDecimal(raw);
  if (!mb || *mb < 1 || *mb > (1 << 20)) {
    kInitLog.Warnf("AGGREGATOR_MAX_INFLIGHT_MB=%s is not a number of MiB in 1..1048576, using %d",
                   raw, kDefaultMaxInflightMB);
    return kDefaultMaxInflightMB << 20;
  }
  // MiB to bytes: 4 becomes 4194304. The largest accepted value gives 2^40, which a 64-bit size_t
  // holds.
  return static_cast<std::size_t>(*mb) << 20;
}

std::size_t MaxUnfinishedFrom(const char* raw) {
  if (raw == nullptr) return kDefaultMaxUnfinished;
  auto n = aggcal::ParseDecimal(raw);
  // The test for less than 1 comes first, so the cast sees positive numbers only.
  if (!n || *n < 1 || static_cast<std::uint64_t>(*n) > kMaxMaxUnfinished) {
    kInitLog.Warnf("AGGREGATOR_MAX_UNFINISHED=%s is not a number of events in 1..%d, using %d", raw,
                   kMaxMaxUnfinished, kDefaultMaxUnfinished);
    return kDefaultMaxUnfinished;
  }
  return static_cast<std::size_t>(*n);
}

}  // namespace

Settings Settings::FromEnvironment(const Getenv& getenv) {
  Settings s;
  if (const char* v = Value(getenv, "AGGREGATOR_HEALTH_ADDR")) s.service.healthAddr = v;
  if (const char* v = Value(getenv, "AGGREGATOR_DEBUG_ADDR")) s.service.debugAddr = v;
  s.service.workers = aggcal::WorkerCountSetting(Value(getenv, "AGGREGATOR_THREADS"))
                          .value_or(aggcal::kDefaultWorkers);
  s.consumer.mode = ConsumerModeFrom(Value(getenv, "AGGREGATOR_CONSUMER_MODE"));
  s.consumer.sessionTimeout = SessionTimeoutFrom(Value(getenv, "AGGREGATOR_SESSION_TIMEOUT_MS"));
  // Assigned only when set, so the topic that ConsumerSettings starts with survives otherwise.
  if (const char* v = Value(getenv, "AGGREGATOR_TOPIC")) s.consumer.topic = v;
  s.gatePeriod = GatePeriodFrom(Value(getenv, "AGGREGATOR_GATE_PERIOD"));
  s.maxInflightBytes = MaxInflightBytesFrom(Value(getenv, "AGGREGATOR_MAX_INFLIGHT_MB"));
  s.maxUnfinished = MaxUnfinishedFrom(Value(getenv, "AGGREGATOR_MAX_UNFINISHED"));
  if (const char* v = Value(getenv, "AGGREGATOR_DEAD_LETTER_TOPIC")) s.deadLetterTopic = v;
  s.refresh = aggrest::RefreshSettings::From(getenv);
  s.store = analytics::StoreSettings::From(getenv);
  return s;
}

}  // namespace aggregator
