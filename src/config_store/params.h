// The parameters of the configuration tree: their names and defaults, in
// table order. ConfigStore reads them (creating a missing one with its
// default), zkconfig checks the names it is given against them and
// --check-config lists them.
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
