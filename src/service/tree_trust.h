// The service's trust in what decides how safe it runs: the settings that
// make a connection plain (AGGREGATOR_REQUIRE_TLS refuses them), who may
// write the tree's parameter nodes, and the digest file's mode. Checked at
// start and by --check-config with the same rules.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/config_store.h"
#include "errors/errors.h"
#include "service/settings.h"

namespace service {

// Reads one tree parameter: the configuration store at start, the read-only
// snapshot in --check-config.
using TreeReader = std::function<std::expected<std::string, errors::Err>(std::string_view)>;

// The plain connections the tree and the environment lead to, one text each
// (naming the store, the source of the setting and what to do): the search
// store's and the broker's secure mode "no", and a search store host given
// with an http:// scheme. The sources are taken as the clients take them:
// the tree's "osuri" or "kafkauri" when it reads non-empty (its mode from
// the tree too), else the environment. `storeConfigured` false: the
// environment alone.
std::vector<std::string> PlainConnections(const TreeReader& read, bool storeConfigured,
                                          const Getenv& getenv);

// At start, once the configuration store answered: logs a warning for the
// digest file's mode and for each parameter node others may write, then,
// with settings.requireTLS, returns the refused plain connections joined
// with "; " (empty: the start goes on).
std::string CheckTrustAtStart(const Settings& settings, config_store::ConfigStore& config,
                              const Getenv& getenv);

}  // namespace service
