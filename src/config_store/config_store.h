// The configuration store: the product's shared ZooKeeper tree.
//
// ConfigStore is the configuration logic over a Store (config_store/zk_calls.h):
// on first use it connects to the ensemble named by ZK_URI over mutual TLS,
// authenticates with its digest identity (ZK_DIGEST_USER and
// ZK_DIGEST_PASSWORD, or ZK_DIGEST_FILE) and makes sure the upper part of the
// tree exists. Parameters (config_store/params.h) are read on demand and
// created with their defaults when missing; the log level is followed.
// Thread-safe. The service builds one (NewConfigStore) and hands it to
// whatever reads the tree; tests build their own with a fake or a
// differently dialled store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/params.h"
#include "config_store/zk/proto.h"
#include "config_store/zk_calls.h"
#include "errors/errors.h"
#include "locking/mutex.h"
#include "logging/logging.h"

namespace config_store {

// Node paths of the configuration tree.
struct Paths {
  static constexpr std::string_view root = "/halvex";
  static constexpr std::string_view product = "/halvex/vorn";
  static constexpr std::string_view config = "/halvex/vorn/config";
  static constexpr std::string_view loglevel = "/halvex/vorn/config/loglevel";
  static constexpr std::string_view recovery = "/halvex/vorn/config/recovery";
  static constexpr std::string_view agentconfig = "/halvex/vorn/config/agentconfig";
  static constexpr std::string_view datascale = "/halvex/vorn/config/datascale";
  static constexpr std::string_view dataservers = "/halvex/vorn/config/datascale/dataservers";
  static constexpr std::string_view datagateways = "/halvex/vorn/config/datascale/datagateways";
  static constexpr std::string_view serverkey = "/halvex/vorn/config/datascale/serverkey";
  static constexpr std::string_view mediavolume = "/halvex/vorn/config/mediavolume";
  static constexpr std::string_view servername = "/halvex/vorn/config/mediavolume/servername";
  static constexpr std::string_view mediavolpath = "/halvex/vorn/config/mediavolume/mediavolpath";
};

// The nodes InitCZK makes sure of, in creation order, with their data.
struct InitialNode {
  std::string_view path;
  std::string_view data;
};
std::span<const InitialNode> InitialNodes();

// "ZK_URI" split at every ",".
std::vector<std::string> SplitServers(std::string_view uri);

// The service's digest identity in the tree.
struct DigestIdentity {
  std::string user;
  std::string password;
};

// From ZK_DIGEST_USER and ZK_DIGEST_PASSWORD, else from the file named by
// ZK_DIGEST_FILE (one line "user:password"). Error texts never contain the
// secret.
std::expected<DigestIdentity, errors::Err> LoadDigestIdentity(
    const std::function<std::string(const char*)>& getenv);

// "user:base64(sha1(user:password))", the id of the digest scheme.
std::string DigestId(const DigestIdentity& identity);

// The access-control entry of every node the service creates.
zk::ACL DigestACL(const DigestIdentity& identity);

// The values last read from the tree, per parameter (lower-case name). While
// the store cannot answer (no quorum, unreachable, session lost) reads answer
// these instead of failing, so that a running service rebuilds its clients on
// the settings it ran with rather than on environment fallbacks it may not
// have. One warning per outage, one line when the tree answers again.
// Thread-safe.
class KeptSettings {
 public:
  // A value the tree answered; ends an outage.
  void Keep(std::string_view name, std::string value);
  // The kept value for a read that failed with `err` because the store could
  // not answer; starts an outage when there is one. nullopt: never read.
  std::optional<std::string> During(std::string_view name, const errors::Err& err);
  std::optional<std::string> Value(std::string_view name) const;
  // Whether the last read answered from a kept value (until the tree answers a read again).
  bool Stale() const;

 private:
  mutable locking::Mutex mu_;
  std::map<std::string, std::string, std::less<>> values_ AGG_GUARDED_BY(mu_);
  bool stale_ AGG_GUARDED_BY(mu_) = false;
};

struct LogLevelWatch {
  std::string level;
  std::unique_ptr<logging::LevelStream> later;
};

class ConfigStore {
 public:
  // A pause: true when the whole pause passed, false when a stop request cut
  // it short (the caller then gives up what it was retrying).
  using Pause = std::function<bool(std::chrono::milliseconds)>;

  struct Deps {
    StoreFactory connect;
    std::function<std::string(const char*)> getenv;
    Pause sleep;
  };

  // How hard InitCZK tries.
  struct InitPolicy {
    int attempts = 3;                       // client creations
    std::chrono::milliseconds pause{3000};  // after each failed creation
    bool pauseAfterLast = true;
    // Longest wait for another caller's InitCZK; nullopt waits as long as it takes.
    std::optional<std::chrono::milliseconds> lockWait;
  };
  static InitPolicy FullPolicy() { return {}; }
  // For the first log call: one client creation and no pauses, so logging is
  // held up by one pass over the servers at most.
  static InitPolicy LogCallPolicy();

  explicit ConfigStore(Deps deps);
  ~ConfigStore();

  // Whether ZK_URI names a store at all. Without one every read fails at
  // once with "Invalid ZK details" and there is nothing to retry.
  bool Configured() const;
  // ZK_URI as given (for log lines).
  std::string ServerList() const { return deps_.getenv("ZK_URI"); }
  // Whether the store is connected now (false before the first connection
  // and while the client reconnects).
  bool Reachable() const;

  // Replaces the pause between connection attempts (Deps.sleep until then).
  // The entry installs one that its stop signal ends. Thread-safe.
  void SetPause(Pause pause);

  errors::Err InitCZK(const InitPolicy& policy = FullPolicy());
  // The parameter's data in the tree; while the store cannot answer (a
  // transient failure), the value last read from the tree when there is one.
  std::expected<std::string, errors::Err> GetConfigParam(std::string_view name);
  // The value last read from the tree for the parameter (lower case), if any.
  std::optional<std::string> KeptValue(std::string_view name) const;
  // Whether reads are answered from kept values: the store could not answer
  // the last read, a kept value answered it, and the store is still not
  // connected (the next read once it is comes from the tree).
  bool AnsweringFromKept() const;
  // Ends a connection attempt under way and refuses later ones (the process
  // is stopping while it waits for the store). An established connection
  // stays. Thread-safe.
  void Interrupt();
  std::expected<LogLevelWatch, errors::Err> GetLogLevelW(const InitPolicy& policy = FullPolicy());

  // The connection handle; null until InitCZK succeeds.
  std::shared_ptr<Store> Handle() const;
  // Whether a store failure may pass by itself (the store unreachable, the
  // connection lost, the session expired) as opposed to a definite answer:
  // errors::Retry of the error's kind, which the result code gave it.
  static bool Transient(const errors::Err& err);
  // Closes and forgets the connection (tests only).
  void CloseForTest();

  // Pause before the loglevel node is read again after the store failed
  // transiently (no server, lost connection, expired session).
  static constexpr std::chrono::milliseconds kRewatchPause{3000};

 private:
  struct Session {
    std::shared_ptr<Store> store;
    zk::ACL acl;  // the entry nodes are created with
  };

  static errors::Err initzNode(Store& store, const zk::ACL& acl, std::string_view path,
                               std::string_view data);
  static errors::Err initConfigParam(Store& store, const zk::ACL& acl, std::string_view name,
                                     std::string_view defaultValue);
  std::optional<Session> Current() const;
  bool PauseFor(std::chrono::milliseconds d);
  std::expected<Session, errors::Err> Connected(const InitPolicy& policy);

  // One InitCZK at a time. A flag under a plain mutex rather than a timed
  // mutex, so that callers can give up after a bounded wait.
  class InitTurn;

  Deps deps_;
  locking::Mutex initMu_;
  std::condition_variable initCv_;
  bool initBusy_ AGG_GUARDED_BY(initMu_) = false;

  locking::Mutex pauseMu_;
  Pause pause_ AGG_GUARDED_BY(pauseMu_);  // empty: deps_.sleep

  mutable locking::Mutex handleMu_;
  std::optional<Session> session_ AGG_GUARDED_BY(handleMu_);  // set once InitCZK succeeds
  // The client InitCZK is preparing, so that Interrupt can close it.
  std::shared_ptr<Store> pending_ AGG_GUARDED_BY(handleMu_);
  bool interrupted_ AGG_GUARDED_BY(handleMu_) = false;

  // Shared with the level follower, which keeps the loglevel it reads.
  std::shared_ptr<KeptSettings> kept_ = std::make_shared<KeptSettings>();

  std::expected<std::string, errors::Err> ReadParam(std::string_view name);
};

// The service's store: ZooKeeper over TLS (ZK_URI and the digest identity
// of the process environment), real sleeping until SetPause replaces it.
std::shared_ptr<ConfigStore> NewConfigStore();

// The level source for logging: the loglevel node of `store` and its later
// changes. Holds a log call up for one pass over the servers at most. When
// the store cannot answer, the level last read from the tree (if any) comes
// with the error, so that the level in force stays.
logging::LevelSource LogLevelSource(std::shared_ptr<ConfigStore> store);

}  // namespace config_store
