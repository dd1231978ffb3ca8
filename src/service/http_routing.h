// Routing by path alone, whatever the method (internal to the servers).
#pragma once

#include <httplib.h>

#include <charconv>
#include <string>

#include "service/http_server.h"

namespace service {

// Sends every request to one handler. The library routes by method and
// insists on a length for a POST, so requests without a body are taken
// before its routing, and requests with one after it has read the body.
// A body above `maxBody` is answered 413 before anything of it is read, one
// of unknown length 411; the connection is then closed.
inline void RouteEverything(httplib::Server& server, const httplib::Server::Handler& handler,
                            std::size_t maxBody = ServerLimits{}.maxBody) {
  server.set_pre_routing_handler(
      [handler, maxBody](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Transfer-Encoding")) {
          res.status = 411;
          res.set_header("Connection", "close");
          CloseConnectionAfterAnswer();
          return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Content-Length")) {
          const std::string len = req.get_header_value("Content-Length");
          std::size_t n = 0;
          auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
          if (ec != std::errc() || end != len.data() + len.size() || n > maxBody) {
            res.status = 413;
            res.set_header("Connection", "close");
            CloseConnectionAfterAnswer();
            return httplib::Server::HandlerResponse::Handled;
          }
          return httplib::Server::HandlerResponse::Unhandled;
        }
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
