// Routing by path alone, whatever the method (internal to the servers).
#pragma once

#include <httplib.h>

#include <string>

#include "service/http_server.h"

namespace service {

// Sends every request to one handler. The library routes by method and
// insists on a length for a POST, so requests without a body are taken
// before its routing, and requests with one after it has read the body.
// The held server's front has refused bodies over its bound (413) and of
// unknown length (411) before this sees them.
inline void RouteEverything(httplib::Server& server, const httplib::Server::Handler& handler) {
  server.set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length")) return httplib::Server::HandlerResponse::Unhandled;
    handler(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string any = ".*";
  server.Get(any, handler);
  server.Post(any, handler);
  server.Put(any, handler);
  server.Patch(any, handler);
  server.Delete(any, handler);
  server.Options(any, handler);
}

}  // namespace service
