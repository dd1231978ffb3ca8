// A small in-process ZooKeeper server for client tests: speaks the wire
// protocol over loopback TCP, keeps nodes in memory, and records what the
// client sent. It can hold answers back (to test pipelining), cut
// connections and expire sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config_store/zk/proto.h"
#include "loopback.h"

namespace config_store_test {

class FakeZkServer {
 public:
  FakeZkServer();
  ~FakeZkServer();

  std::uint16_t Port() const { return listener_.Port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

  void SetNegotiatedTimeout(int ms);
  // Answers other than auth and ping wait until ReleaseAnswers.
  void HoldAnswers();
  void ReleaseAnswers();
  // Closes every open connection.
  void Cut();
  // Forgets every session: a reconnecting client is told its session expired.
  void ExpireSessions();
  // Changes a node as another client would (creating it if missing).
  void Write(const std::string& path, const std::string& data);
  void Put(const std::string& path, const std::string& data);  // without notifications

  // What the client sent, in order: "connect", "auth digest u:p",
  // "setWatches <zxid> /a,/b", "getData /a watch", "exists /a", "ping", ...
  std::vector<std::string> Log() const;
  std::vector<config_store::zk::ConnectRequest> Connects() const;
  int Count(const std::string& prefix) const;
  std::int64_t Zxid() const;

  // Polls the condition until it holds or the limit passes.
  static bool WaitUntil(const std::function<bool()>& cond,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Conn;
  struct Node {
    std::string data;
    std::int64_t mzxid = 0;
    std::int32_t version = 0;
  };

  void Serve(std::shared_ptr<Conn> conn);
  void Send(const std::shared_ptr<Conn>& conn, const std::string& frame, bool holdable);
  void NotifyLocked(const std::string& path, std::int32_t type);
  config_store::zk::Stat StatOf(const Node& n) const;

  testsupport::LoopbackListener listener_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Node> nodes_;
  std::int64_t zxid_ = 0x100;
  int negotiatedMs_ = 30000;
  std::map<std::int64_t, std::string> sessions_;  // id -> password
  std::int64_t nextSession_ = 0x7000;
  bool hold_ = false;
  std::vector<std::pair<std::shared_ptr<Conn>, std::string>> held_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::string> log_;
  std::vector<config_store::zk::ConnectRequest> connects_;
  std::vector<std::jthread> threads_;

  std::jthread acceptor_;
};

}  // namespace config_store_test
