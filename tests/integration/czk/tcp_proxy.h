// A loopback TCP relay to stand between a client and a server in tests: it
// can cut every relayed connection and refuse new ones for a while, as a
// server restart or a network failure would.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace czktest {

class TcpProxy {
 public:
  TcpProxy(std::string upstreamIp, std::uint16_t upstreamPort);
  ~TcpProxy();

  std::uint16_t Port() const { return port_; }
  // Closes every relayed connection.
  void Cut();
  // While refusing, new connections are closed at once.
  void SetRefusing(bool refusing);
  int Accepted() const;

 private:
  struct Pair;
  void AcceptLoop(std::stop_token stop);
  static void Relay(std::shared_ptr<Pair> pair);

  std::string upstreamIp_;
  std::uint16_t upstreamPort_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;  // guards the fields below
  bool refusing_ = false;
  int accepted_ = 0;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::vector<std::jthread> relays_;

  std::jthread acceptor_;
};

}  // namespace czktest
