// The calls the configuration logic makes on the ZooKeeper store, behind a
// narrow interface: the real implementation wraps zk::Client; unit tests use
// an in-memory fake.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/zk/client.h"
#include "config_store/zk/proto.h"
#include "errors/errors.h"

namespace config_store {

struct WatchedData {
  std::string data;
  std::shared_ptr<zk::Watch> watch;  // fires once, on the node's next change
};

// All calls are thread-safe and block until the store answers or fails.
class Store {
 public:
  virtual ~Store() = default;
  virtual errors::Err AddAuth(const std::string& scheme, const std::string& auth) = 0;
  virtual std::expected<bool, errors::Err> Exists(const std::string& path) = 0;
  virtual errors::Err Create(const std::string& path, std::string_view data, std::int32_t flags,
                             const std::vector<zk::ACL>& acl) = 0;
  virtual std::expected<std::string, errors::Err> Get(const std::string& path) = 0;
  virtual std::expected<WatchedData, errors::Err> GetW(const std::string& path) = 0;
  // The node's access-control list. Stores that cannot tell answer an error.
  virtual std::expected<std::vector<zk::ACL>, errors::Err> GetACL(const std::string& path) {
    return std::unexpected(errors::Plain("access control of " + path + " cannot be read here"));
  }
  virtual void Close() = 0;
  // Whether the session is connected now (the client reconnects by itself).
  virtual bool Connected() const { return true; }
};

// Creates a client for the server list ("host" or "host:port" entries); the
// client connects in the background.
using StoreFactory = std::function<std::expected<std::shared_ptr<Store>, errors::Err>(
    const std::vector<std::string>&)>;

// The ZooKeeper client over mutual TLS (see initTLS), session timeout 1 s,
// connect timeout 1 s.
StoreFactory ZkStoreFactory();

// A Store over an existing client (also for tests that dial differently).
std::shared_ptr<Store> WrapClient(std::unique_ptr<zk::Client> client);

}  // namespace config_store
