// Runs an HTTP server on a thread of its own with a graceful shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "locking/mutex.h"
#include "service/http_head.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace service {

// Owns a library server; usable where the library's types are not visible.
struct ServerDeleter {
  void operator()(httplib::Server* server) const;
};
using ServerPtr = std::unique_ptr<httplib::Server, ServerDeleter>;

// What a server holds to, whoever connects. Each connection gets a thread
// of its own, so a client that holds sockets open takes no thread from
// another. A connection past the slots it may take is answered 503 and
// closed.
struct ServerLimits {
  // Request bodies above this are answered 413 without being read; bodies
  // of unknown length (chunked) 411.
  std::size_t maxBody = 4096;
  // To receive one whole request (line, headers, body) from its first byte.
  std::chrono::seconds requestDeadline{10};
  // For the first or the next request of an open connection.
  std::chrono::seconds idle{5};
  // For each write of an answer.
  std::chrono::seconds writeTimeout{60};
  // Connection slots.
  int maxConnections = 64;
  // Of those, how many one client address may hold: fewer than all of
  // them, so that one address cannot take every slot.
  int maxPerAddress = 16;
  // Slots beyond maxConnections, each for a client address that holds no
  // other connection, taken only when the others are busy. They answer the
  // paths of reservedPaths alone (503 for any other), wait at most
  // kReservedDeadline for the request and close after one answer: a probe
  // is answered while other addresses hold every slot. None without paths.
  int reservedSlots = 2;
  std::vector<std::string> reservedPaths = {};
  // The request line and the header lines: an overlong request line is
  // answered 414, an overlong header line, head or header count 431, and
  // the connection is closed.
  HeadLimits head = {};
};

// How long a reserved slot waits for its request to come whole.
inline constexpr std::chrono::seconds kReservedDeadline{2};

// A server with those limits; routes are added as on any library server.
ServerPtr NewHeldServer(const ServerLimits& limits = {});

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
  locking::Mutex mu_;  // serialises Shutdown calls
  std::thread thread_ AGG_GUARDED_BY(mu_);
};

}  // namespace service
