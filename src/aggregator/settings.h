// The service's settings from its environment: read once by the entry at
// start and handed down to the parts that use them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "aggregator/gate.h"
#include "aggregator/service.h"
#include "aggrest/refresh_scheduler.h"
#include "analytics/host_selection.h"

namespace aggregator {

// Looks an environment variable up: its value, or nullptr when it is not set
// (std::getenv for the service).
using Getenv = std::function<const char*(const char*)>;

// An unset or empty variable keeps the default.
struct Settings {
  // AGGREGATOR_HEALTH_ADDR and AGGREGATOR_DEBUG_ADDR: the listen addresses;
  // AGGREGATOR_THREADS: the workers of the event pool (1 to 1024; a value
  // outside falls back to 5 with a warning, one that is not a whole number
  // keeps 5 silently).
  ServiceConfig service;
  // AGGREGATOR_CONSUMER_MODE ("partition0" or "group"),
  // AGGREGATOR_SESSION_TIMEOUT_MS (6000 to 1800000, the range a broker
  // accepts by default) and AGGREGATOR_TOPIC (tests and demos only); a mode
  // or timeout that does not fit is logged and the default kept.
  ConsumerSettings consumer;
  // AGGREGATOR_GATE_PERIOD: seconds between two health checks of the search
  // store, fractions allowed, at most 3600 (tests and demos); a value that
  // does not fit keeps the default silently.
  std::chrono::nanoseconds gatePeriod = kGatePeriod;
  // AGGREGATOR_MAX_INFLIGHT_MB (1 to 1048576), in bytes; a value that does
  // not fit is logged and the default kept.
  std::size_t maxInflightBytes = kDefaultMaxInflightMB << 20;
  // AGGREGATOR_MAX_UNFINISHED (1 to 100000000): events taken from one
  // partition and not finished yet (held in memory, or written and waiting
  // for their follow-up) before the intake pauses the partition; a value
  // that does not fit is logged and the default kept.
  std::size_t maxUnfinished = kDefaultMaxUnfinished;
  // AGGREGATOR_DEAD_LETTER_TOPIC: where events refused for good go; empty:
  // nowhere (see DeadLetter).
  std::string deadLetterTopic;
  // AGGREGATOR_REFRESH_DEBOUNCE and AGGREGATOR_REFRESH_MAX_DELAY: seconds,
  // fractions allowed, in (0, 86400]; a value outside is logged and the
  // default kept.
  aggrest::RefreshSettings refresh;
  // AGGREGATOR_STORE_HOST_POLICY and AGGREGATOR_STORE_ANSWER_TIMEOUT.
  analytics::StoreSettings store;

  // Reads every setting, once each.
  static Settings FromEnvironment(const Getenv& getenv);
};

}  // namespace aggregator
