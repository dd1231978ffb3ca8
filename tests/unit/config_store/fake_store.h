// An in-memory Store for the configuration logic's unit tests: nodes with
// their data and access control, one-shot watches, and failures injected per
// call ("create /halvex/vorn", "exists /halvex", "auth", "get ...").
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config_store/zk_calls.h"

namespace config_store_test {

class FakeStore final : public config_store::Store {
 public:
  struct Node {
    std::string data;
    std::vector<config_store::zk::ACL> acl;
  };

  errors::Err AddAuth(const std::string& scheme, const std::string& auth) override {
    std::lock_guard lk(mu);
    auths.emplace_back(scheme, auth);
    return Failure("auth");
  }

  std::expected<bool, errors::Err> Exists(const std::string& path) override {
    std::lock_guard lk(mu);
    if (auto err = Failure("exists " + path)) return std::unexpected(err);
    const bool present = nodes.contains(path);
    if (auto it = createdBetween.find(path); it != createdBetween.end() && !present) {
      nodes[path] = Node{it->second, {}};
      createdBetween.erase(it);
    }
    return present;
  }

  errors::Err Create(const std::string& path, std::string_view data, std::int32_t flags,
                     const std::vector<config_store::zk::ACL>& acl) override {
    std::lock_guard lk(mu);
    if (auto err = Failure("create " + path)) return err;
    if (nodes.contains(path))
      return config_store::zk::MakeError(config_store::zk::Code::kNodeExists);
    flagsSeen.push_back(flags);
    created.push_back(path);
    nodes[path] = Node{std::string(data), acl};
    return nullptr;
  }

  std::expected<std::string, errors::Err> Get(const std::string& path) override {
    std::lock_guard lk(mu);
    if (auto err = Failure("get " + path)) return std::unexpected(err);
    auto it = nodes.find(path);
    if (it == nodes.end())
      return std::unexpected(config_store::zk::MakeError(config_store::zk::Code::kNoNode));
    return it->second.data;
  }

  std::expected<config_store::WatchedData, errors::Err> GetW(const std::string& path) override {
    std::lock_guard lk(mu);
    ++getWCalls;
    if (!getWErrors.empty()) {
      auto err = getWErrors.front();
      getWErrors.pop_front();
      return std::unexpected(err);
    }
    auto it = nodes.find(path);
    if (it == nodes.end())
      return std::unexpected(config_store::zk::MakeError(config_store::zk::Code::kNoNode));
    auto w = std::make_shared<config_store::zk::Watch>();
    watches[path].push_back(w);
    return config_store::WatchedData{it->second.data, w};
  }

  void Close() override {
    std::lock_guard lk(mu);
    ++closes;
    for (auto& [path, list] : watches) {
      for (auto& w : list) {
        w->Fire({config_store::zk::event::kNone, config_store::zk::state::kClosed, path,
                 config_store::zk::MakeError(config_store::zk::Code::kClosing)});
      }
    }
    watches.clear();
  }

  bool Connected() const override { return connected.load(); }

  // Another client's change of a node.
  void Write(const std::string& path, const std::string& data) {
    std::lock_guard lk(mu);
    nodes[path].data = data;
    FireLocked(path, config_store::zk::event::kNodeDataChanged, nullptr);
  }
  void Remove(const std::string& path) {
    std::lock_guard lk(mu);
    nodes.erase(path);
    FireLocked(path, config_store::zk::event::kNodeDeleted, nullptr);
  }
  // Ends the watches of a path without a change (as an expired session does).
  void EndWatches(const std::string& path) {
    std::lock_guard lk(mu);
    FireLocked(path, config_store::zk::event::kNone,
               config_store::zk::MakeError(config_store::zk::Code::kSessionExpired));
  }

  std::mutex mu;
  std::map<std::string, Node> nodes;
  std::vector<std::string> created;
  std::vector<std::int32_t> flagsSeen;
  std::vector<std::pair<std::string, std::string>> auths;
  std::map<std::string, errors::Err> fail;  // call -> error it returns
  std::deque<errors::Err> getWErrors;       // returned by the next GetW calls
  // path -> data another client creates right after this client's Exists
  // found the path missing (the race of two first uses).
  std::map<std::string, std::string> createdBetween;
  std::map<std::string, std::vector<std::shared_ptr<config_store::zk::Watch>>> watches;
  std::atomic<bool> connected{true};
  int getWCalls = 0;
  int closes = 0;

 private:
  errors::Err Failure(const std::string& call) {
    auto it = fail.find(call);
    return it == fail.end() ? nullptr : it->second;
  }
  void FireLocked(const std::string& path, std::int32_t type, const errors::Err& err) {
    auto it = watches.find(path);
    if (it == watches.end()) return;
    for (auto& w : it->second) w->Fire({type, config_store::zk::state::kSyncConnected, path, err});
    watches.erase(it);
  }
};

}  // namespace config_store_test
