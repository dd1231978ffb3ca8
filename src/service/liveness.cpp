#include "service/liveness.h"

#include <chrono>
#include <string>

#include "metrics/metrics.h"
#include "service/http_routing.h"

namespace service {
namespace {

const char* const kTextPlain = "text/plain; charset=utf-8";

bool MethodIs(const httplib::Request& req, httplib::Response& res, std::string_view allowed) {
  const bool readOnly = allowed == "GET";
  if (req.method == allowed || (readOnly && req.method == "HEAD")) return true;
  res.status = 405;
  res.set_header("Allow", readOnly ? "GET, HEAD" : std::string(allowed));
  return false;
}

}  // namespace

ServerPtr NewLivenessServer(LivenessRoutes routes, const ServerLimits& limits) {
  ServerLimits held = limits;
  // The probes' paths: what a reserved slot answers while other addresses
  // hold every slot. The metrics scrape can wait for a slot of its own.
  if (held.reservedPaths.empty()) {
    held.reservedPaths = {std::string(kLivenessPath), std::string(kReadyPath)};
  }
  auto server = NewHeldServer(held);
  // The library would answer 404 for a route's path with another method.
  RouteEverything(
      *server, [routes = std::move(routes)](const httplib::Request& req, httplib::Response& res) {
        if (req.path == kLivenessPath) {
          if (MethodIs(req, res, "POST")) res.status = 200;
        } else if (req.path == kMetricsPath) {
          if (!MethodIs(req, res, "GET")) return;
          res.set_content(routes.metrics ? routes.metrics() : metrics::Registry().Expose(),
                          std::string(metrics::kContentType));
        } else if (req.path == kReadyPath) {
          if (!MethodIs(req, res, "GET")) return;
          const Readiness r = routes.ready ? routes.ready() : Readiness{false, "starting"};
          res.status = r.ready ? 200 : 503;
          res.set_content(r.reason + "\n", kTextPlain);
        } else {
          res.status = 404;
          res.set_content("404 page not found\n", kTextPlain);
        }
      });
  return server;
}

}  // namespace service
