// The configuration store: the product's shared ZooKeeper tree.
//
// On first use the service connects to the ensemble named by ZK_URI over
// mutual TLS, authenticates with its digest identity (ZK_DIGEST_USER and
// ZK_DIGEST_PASSWORD, or ZK_DIGEST_FILE) and makes sure the upper part of the
// tree exists. Parameters are read on demand and created with their defaults
// when missing. Thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logging/logging.h"

namespace config_store {

struct ParamEntry {
  std::string_view name;
  std::string_view defaultValue;
};

// The valid parameters and their defaults, in table order.
std::span<const ParamEntry> ParamTable();

// Connects and prepares the tree; does nothing when already connected.
errors::Err InitCZK();

// Whether the process-wide store is connected now (false before the first
// connection and while the client reconnects).
bool StoreReachable();

// Whether ZK_URI names a configuration store. Without one, readers take their
// environment fallbacks at once instead of retrying.
bool StoreConfigured();

// How the connection attempts of the process-wide store pause: `pause` returns
// false when a stop request cut the pause short, and the attempts end there.
// The service entry installs a pause that its stop signal ends.
void SetPause(std::function<bool(std::chrono::milliseconds)> pause);

// The parameter's current data, untrimmed. Unknown names fail with
// "Invalid config parameter".
std::expected<std::string, errors::Err> GetConfigParam(std::string_view name);

// The table entry whose name equals the name in lower case.
std::optional<ParamEntry> IsValidParamName(std::string_view name);

// The current data of the loglevel node, and its later values: Next blocks
// until the node changes and returns nullopt once it is no longer followed.
std::expected<std::pair<std::string, std::unique_ptr<logging::LevelStream>>, errors::Err>
GetLogLevelW();

// The level source for logging: the loglevel node and its later changes.
// Holds a log call up for one pass over the servers at most.
logging::LevelSource LogLevelSource();

}  // namespace config_store
