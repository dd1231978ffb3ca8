// Test support: a TCP relay on loopback that a test can cut and restore, to
// take a store away from its client and give it back, as a server restart or
// a network failure would.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace testsupport {

class TcpProxy {
 public:
  // Relays 127.0.0.1:<Port()> to target ("host:port"; the host may be a
  // name).
  explicit TcpProxy(std::string target);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return listener_.Port(); }
  // Closes every relayed connection; new ones are relayed as before.
  void CloseConnections();
  // Closes every relayed connection and refuses new ones (accepted, then
  // closed) until Restore.
  void Cut();
  // Relays new connections again.
  void Restore();
  // New connections are accepted and kept waiting, nothing read from them,
  // until Release: clients that start one after the other reach the target
  // at the same moment (a race between them made to happen).
  void Hold();
  // Relays the waiting connections and, from now on, new ones.
  void Release();
  // Connections accepted and kept waiting since Hold.
  int Waiting() const;
  // Connections relayed so far.
  int Accepted() const;

 private:
  struct Pair;
  int Dial() const;
  void RelayLocked(int client);  // needs mu_
  static void Relay(std::shared_ptr<Pair> pair);

  std::string host_, port_;
  LoopbackListener listener_;

  mutable std::mutex mu_;  // guards the fields below
  bool refusing_ = false;
  bool holding_ = false;
  std::vector<int> waiting_;  // client sides accepted while holding
  int accepted_ = 0;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::vector<std::jthread> relays_;

  std::jthread acceptor_;
};

}  // namespace testsupport
