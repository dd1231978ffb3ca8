// The service's settings from its environment: read once by the entry at
// start and handed down to the parts that use them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "pipeline/records.h"
#include "pipeline/refresh_scheduler.h"
#include "search_store/host_selection.h"
#include "service/gate.h"
#include "service/service_config.h"

namespace service {

// Looks an environment variable up: its value, or nullptr when it is not set
// (std::getenv for the service).
using Getenv = std::function<const char*(const char*)>;

// An unset or empty variable keeps the default.
struct Settings {
  // AGGREGATOR_HEALTH_ADDR and AGGREGATOR_DEBUG_ADDR: the listen addresses
  // (the debug server's "off", any letter case, unset or empty: none, and
  // debugAddr reads "off");
  // AGGREGATOR_THREADS: the workers of the event pool (1 to 1024; a value
  // outside falls back to 5 with a warning, one that is not a whole number
  // keeps 5 silently); AGGREGATOR_BULK_IN_FLIGHT: the bulk senders ("auto",
  // the default, or 1 to 256; another value is logged and auto kept).
  ServiceConfig service;
  // Whether the bulk requests in flight follow the store's write threads
  // (no number was set).
  bool BulkInFlightAuto() const { return service.bulkSenders.inFlight == 0; }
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
  // AGGREGATOR_MAX_EVENT_BYTES (1024 to 1073741824) and
  // AGGREGATOR_MAX_CHUNK_FILES (1 to 100000000): what one event may hold,
  // its payload's bytes and a file chunk's records; an event over either is
  // refused for good. A value that does not fit is logged and the default
  // kept.
  pipeline::ChunkBounds bounds;
  // AGGREGATOR_DEAD_LETTER_TOPIC: where events refused for good go; empty:
  // nowhere (see DeadLetter).
  std::string deadLetterTopic;
  // AGGREGATOR_REFRESH_DEBOUNCE and AGGREGATOR_REFRESH_MAX_DELAY: seconds,
  // fractions allowed, in (0, 86400]; a value outside is logged and the
  // default kept.
  pipeline::RefreshSettings refresh;
  // AGGREGATOR_STORE_HOST_POLICY and AGGREGATOR_STORE_ANSWER_TIMEOUT.
  search_store::StoreSettings store;

  // Trust in the configuration tree.
  // AGGREGATOR_REQUIRE_TLS: "yes" refuses to start on a plain connection to
  // the search store or the broker, whatever the tree or the fallbacks say;
  // "no" (the default when unset) allows it with a warning. Another value is
  // logged and counts as "yes".
  bool requireTLS = false;
  // AGGREGATOR_TREE_WRITERS: the identities ("scheme:id") besides the
  // service's own that may write the parameter nodes it reads; an entry not
  // of that form is logged and left out.
  std::vector<std::string> treeWriters;

  // Reads every setting, once each.
  static Settings FromEnvironment(const Getenv& getenv);
};

// One environment variable the service reads, wherever it is read (this
// module, the configuration store, the store clients, TLS). The table is the
// one list of them: `aggregator --help` prints it, the packaged settings file
// lists every packaged entry with its default, and --check-config checks each
// value against `check`.
struct SettingInfo {
  std::string_view name;
  // As the packaged settings file shows it ("" when unset by default).
  std::string_view defaultValue;
  std::string_view meaning;
  // In the packaged settings file; false for the settings of tests and demos.
  bool packaged = true;
  // The problem of a set, non-empty value ("AGGREGATOR_X=v is not ..."),
  // nullopt when it is fine; nullptr: any value is taken.
  std::optional<std::string> (*check)(std::string_view value) = nullptr;
};
std::span<const SettingInfo> SettingTable();

// The problems of the set values in `getenv`, in table order: one text per
// value the service would not take as given (it falls back on the default).
std::vector<std::string> SettingProblems(const Getenv& getenv);

// "partition0" or "group".
std::string_view ConsumerModeName(ConsumerMode mode);

// The settings in force as name and value, in the order of the start line;
// those read elsewhere (host policy, log format) as given or their default.
std::vector<std::pair<std::string, std::string>> SettingsInForce(const Settings& settings,
                                                                 const Getenv& getenv);

// Makes the version and the settings in force visible at any log level: one
// line on standard output (level="info" msg="Settings in force"
// version="..." commit="..." consumer_mode="..." topic="..." ...), and the
// gauge settings_info.
void AnnounceSettings(const Settings& settings, const Getenv& getenv);

// That line in the given layout, without its line feed.
std::string SettingsLine(const std::vector<std::pair<std::string, std::string>>& inForce,
                         logging::LineFormat format);
// The log's own settings, read and applied before the first line.
struct LogSetup {
  // AGGREGATOR_LOG_LEVEL: the level when no configuration store is
  // configured (with one, its "loglevel" rules); empty: none given.
  std::string level;
  // AGGREGATOR_LOG_FORMAT: "text" (key=value, the default) or "json".
  logging::LineFormat format = logging::LineFormat::kText;
  // A value that does not fit is ignored, with one of these warnings.
  std::vector<std::string> warnings;

  // Reads both variables, logging nothing.
  static LogSetup FromEnvironment(const Getenv& getenv);
  // Sets the layout, then the level: from `source` when a configuration store
  // is configured, else `level` when given, else as without a store (debug).
  // Then writes the warnings, whatever the level.
  void Apply(bool storeConfigured, logging::LevelSource source) const;
};

}  // namespace service
