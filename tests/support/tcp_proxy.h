// Test support: a TCP forwarder on loopback that a test can cut and restore,
// to take a store away from the service and give it back.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace testsupport {

class TcpProxy {
 public:
  // Forwards 127.0.0.1:<Port()> to target (host:port).
  explicit TcpProxy(std::string target);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const;
  // Closes every open connection and refuses new ones (accepted then closed).
  void Cut();
  // Forwards again.
  void Restore();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
