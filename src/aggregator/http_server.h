// Runs an HTTP server on a thread of its own with a graceful shutdown.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "errors/errors.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace aggregator {

// Owns a library server; usable where the library's types are not visible.
struct ServerDeleter {
  void operator()(httplib::Server* server) const;
};
using ServerPtr = std::unique_ptr<httplib::Server, ServerDeleter>;

// The reason a serve loop gives after a graceful shutdown.
extern const errors::Err ErrServerClosed;

struct ListenAddress {
  std::string host;  // "0.0.0.0" when the address names only a port
  int port = 0;
};

// "host:port", ":port" (all interfaces) or "[v6]:port"; port 0 picks a free one.
std::expected<ListenAddress, errors::Err> ParseListenAddress(std::string_view addr);

class ServerRunner {
 public:
  using OnEnd = std::function<void(const errors::Err&)>;

  // beforeStop runs at the start of Shutdown, e.g. to cut long requests short.
  explicit ServerRunner(ServerPtr server, std::function<void()> beforeStop = {});
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;
  ~ServerRunner();

  // Binds the address and serves on a thread of its own. onEnd receives why
  // serving ended: the failure to listen (called before Start returns), or
  // ErrServerClosed once Shutdown has stopped the loop. Call once.
  void Start(std::string_view addr, OnEnd onEnd);

  // The bound port; 0 before a successful Start.
  int Port() const { return port_.load(); }

  // Stops accepting, waits until the requests in flight are answered and the
  // serve loop has ended. Returns the failure to do so (none is known today).
  errors::Err Shutdown();

 private:
  ServerPtr server_;
  std::function<void()> beforeStop_;
  std::atomic<int> port_{0};
  std::atomic<bool> loopEnded_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // serialises Shutdown calls; guards thread_
  std::thread thread_;
};

}  // namespace aggregator
