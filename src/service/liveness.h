// The liveness server (":8087"):
//
//   POST /api/v1/aggregator/isalive   200, empty body, as long as the process
//                                     serves HTTP; depends on nothing else
//   GET  /metrics                     the metrics registry, Prometheus text 0.0.4
//   GET  /ready                       200 "consuming" while events are being
//                                     consumed, else 503 with the reason
//
// Another method on one of these paths answers 405, any other path 404. The
// server holds to ServerLimits (4 KiB bodies, 8 KiB request lines and 64 KiB
// heads, 10 s per request, a thread per connection up to a cap and 16 per
// client address), so that idle or abusive clients never keep the liveness
// answer waiting; the liveness and readiness paths have reserved slots of
// their own for when other addresses hold every other slot.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/http_server.h"

namespace service {

inline constexpr std::string_view kLivenessPath = "/api/v1/aggregator/isalive";
inline constexpr std::string_view kMetricsPath = "/metrics";
inline constexpr std::string_view kReadyPath = "/ready";

struct Readiness {
  bool ready = false;
  std::string reason;  // the answer's text: "consuming", or why not
};

struct LivenessRoutes {
  // Asked at each GET /ready. Empty: not ready, "starting".
  std::function<Readiness()> ready;
  // The exposition. Empty: metrics::Registry().
  std::function<std::string()> metrics;
};

ServerPtr NewLivenessServer(LivenessRoutes routes = {}, const ServerLimits& limits = {});

}  // namespace service
