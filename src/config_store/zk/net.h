// Connections of the ZooKeeper client: name resolution, TCP connect with a
// time limit, and a byte stream over a plain socket or a TLS session.
//
// A Conn is non-blocking and used by one thread at a time (the client's I/O
// thread); Read and Write report when they must wait for the socket.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace config_store::zk {

// One address to dial: the host as configured (kept for certificate checks),
// its port, and one numeric address the host resolved to.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string ip;
  // "host:port" ("[host]:port" for IPv6 literals).
  std::string String() const;
};

// A configured server entry: "host", "host:port", "[v6]" or "[v6]:port";
// defaultPort when the entry has none.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
std::expected<HostPort, errors::Err> SplitHostPort(std::string_view entry,
                                                   std::uint16_t defaultPort);

// Numeric addresses of a host (IPv4 and IPv6), one Endpoint each.
std::expected<std::vector<Endpoint>, errors::Err> Resolve(const HostPort& hp);

// True when the text is an IPv4 or IPv6 literal.
bool IsIpLiteral(std::string_view host);

// An owned socket descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.Release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens a non-blocking TCP connection within the timeout. A stop request
// abandons the attempt.
std::expected<Socket, errors::Err> ConnectTcp(const Endpoint& ep, std::chrono::milliseconds timeout,
                                              std::stop_token stop = {});

enum class Io { kOk, kWantRead, kWantWrite, kClosed, kError };

struct IoResult {
  Io status = Io::kOk;
  std::size_t n = 0;  // bytes moved when kOk
  std::string error;  // text when kError
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual int Fd() const = 0;
  virtual IoResult Read(char* buf, std::size_t len) = 0;
  virtual IoResult Write(const char* buf, std::size_t len) = 0;
};

std::unique_ptr<Conn> PlainConn(Socket sock);

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Runs the TLS client handshake on a connected socket within the timeout.
// The expected server name is `host`: host name check and SNI for names,
// address check for IP literals. The context supplies roots, client pair,
// versions and the verification mode; it may be freed after the call.
std::expected<std::unique_ptr<Conn>, errors::Err> TlsClient(SSL_CTX* ctx, Socket sock,
                                                            std::string_view host,
                                                            std::chrono::milliseconds timeout,
                                                            std::stop_token stop = {});

}  // namespace config_store::zk
