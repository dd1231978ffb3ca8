// The number syntax of the settings: what AGGREGATOR_THREADS and the other
// whole-number settings accept (service/settings.cpp, service/pools.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace service {

// A whole decimal integer: optional sign, digits, nothing else, within the
// signed 64-bit range.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

}  // namespace service
