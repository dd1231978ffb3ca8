// What the Service itself reads of the settings: its listen addresses, the
// search store client's initialisation attempts and the size of its pools.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "service/gate.h"
#include "service/pools.h"

namespace service {

struct ServiceConfig {
  // Listen addresses: the liveness server on all interfaces, the debug
  // server on loopback only (its answers are for the machine's operator).
  // AGGREGATOR_HEALTH_ADDR and AGGREGATOR_DEBUG_ADDR override them (tests and
  // operations, e.g. "127.0.0.1:18087"; ":6060" opens the debug server on
  // every interface; see Settings).
  std::string healthAddr = ":8087";
  std::string debugAddr = "127.0.0.1:6060";  // loopback only unless overridden
  // The debug server switch: off unless AGGREGATOR_DEBUG_ADDR names an
  // address ("off", unset or empty: no debug server, nothing listens).
  bool debugServer = false;
  // Whether SIGINT, SIGTERM and SIGHUP feed the signal channel (tests feed it
  // themselves). The signals must already be blocked in every thread.
  bool subscribeSignals = true;
  // Search store client initialisation: attempts and the pause after each
  // failed one (the last included).
  int initAttempts = 3;
  std::chrono::milliseconds initPause = std::chrono::seconds(3);
  // Workers of the aggregator pool (AGGREGATOR_THREADS).
  std::int64_t workers = kDefaultWorkers;
  // The bulk senders (AGGREGATOR_BULK_IN_FLIGHT); no threads: file chunks
  // run on the aggregator pool.
  BulkSenderSize bulkSenders;
  // How long the dead letters still queued at the orderly stop may take to
  // reach the broker (tests shorten it).
  std::chrono::milliseconds deadLetterFlush = kDeadLetterFlush;
};

}  // namespace service
