// The liveness endpoint: POST on /api/v1/aggregator/isalive answers 200.
#pragma once

#include <memory>
#include <string_view>

#include "aggregator/http_server.h"

namespace aggregator {

inline constexpr std::string_view kLivenessPath = "/api/v1/aggregator/isalive";

// A server whose only route is the liveness route. Its answer depends on
// nothing else in the service. Another method on the path answers 405, any
// other path 404. Read limit 30 s, write limit 60 s.
ServerPtr NewLivenessServer();

}  // namespace aggregator
