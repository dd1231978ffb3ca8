// Test support: a listening TCP socket on 127.0.0.1 for in-process servers
// and relays, at a port the system picks.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

namespace testsupport {

class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();  // closes the socket
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Fd() const { return fd_; }
  std::uint16_t Port() const { return port_; }

  // Accepts connections until stop is requested (noticed within 20 ms),
  // handing each new socket to onAccept, which owns it from then on.
  void AcceptUntil(std::stop_token stop, const std::function<void(int fd)>& onAccept) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
