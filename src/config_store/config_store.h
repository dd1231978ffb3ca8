// The configuration store: the product's shared ZooKeeper tree.
//
// The service builds one ConfigStore (config_store/config.h, NewConfigStore)
// and hands it to whatever reads the tree. On first use it connects to the
// ensemble named by ZK_URI over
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

// The table entry whose name equals the name in lower case.
std::optional<ParamEntry> IsValidParamName(std::string_view name);

}  // namespace config_store
