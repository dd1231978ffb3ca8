/*
 * Builds, without starting it, an HTTP server whose single catch-all handler checks the path first
 * and the method second, so a wrong path answers 404 whatever the method.
 */
#include "aggregator/liveness.h"

#include <chrono>
#include <string>

#include "aggregator/http_routing.h"

namespace aggregator {

ServerPtr NewLivenessServer() {
  auto server = ServerPtr(new httplib::Server());
  server->set_read_timeout(std::chrono::seconds(30));
  server->set_write_timeout(std::chrono::seconds(60));
  // The library would answer 404 for the route's path with another method.
  RouteEverything(*server, [](const httplib::Request& req, httplib::Response& res) {
    if (req.path != kLivenessPath) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    if (req.method != "POST") {
      res.status = 405;
      // HTTP requires a 405 answer to list the accepted methods in Allow.
      res.set_header("Allow", "POST");
      return;
    }
    res.status = 200;
  });
  return server;
}

}  // namespace aggregator
