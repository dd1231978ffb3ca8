/*
 * Reads named settings from a ZooKeeper tree over one shared session, creates absent nodes with
 * their defaults, and answers from the values last read while the tree cannot. A read goes through
 * Connected, which reuses the session or runs InitCZK: identity, connection, authentication,
 * initial nodes, and then publication of the session. GetConfigParam remembers a value in
 * KeptSettings and looks there after a transient error. The log level takes a second path, through
 * a watch that LevelFollower renews and that feeds the same kept values. InitTurn admits one
 * connecting thread at a time, and handleMu_ covers just the handles, so Interrupt can close a
 * connection still being made.
 */
#include "config_store/config_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

namespace config_store {

namespace {

// Names must be lower case, because IsValidParamName lowers the request before comparing. The
// array size must match the rows: a spare element would have an empty name and so make "" a valid
// parameter. A default reaches the tree only when its node is absent, so changing one here leaves
// existing trees as they are.
constexpr std::array<ParamEntry, 28> kParams = {{
    {"loglevel", "error"},
    {"throttleenabled", "false"},
    {"throttleduration", "60"},
    {"throttlefilelimit", "100"},
    {"dbuser", ""},
    {"dburi", ""},
    {"dbsecure", "no"},
    {"dbclientca", ""},
    {"dbclientcert", ""},
    {"dbclientkey", ""},
    {"dbconnparam", ""},
    {"osuri", ""},
    {"ossecuremode", "yes"},
    {"esuri", ""},
    {"essecuremode", "yes"},
    {"zkuri", ""},
    {"kafkauri", ""},
    {"kafkasecuremode", "yes"},
    {"clusterenabled", "no"},
    {"cbvprefix", "_CBV"},
    {"vornkey", ""},
    {"ldapadmin", ""},
    {"ldapserverctx", ""},
    {"ldaphost", ""},
    {"db_cred", ""},
    {"domainnames", ""},
    {"hostaddress", ""},
    {"rsa", ""},
}};

// InitCZK creates these from top to bottom, and ZooKeeper refuses a node whose parent is missing,
// so a parent has to stand before its children.
constexpr std::array<InitialNode, 8> kInitialNodes = {{
    {Paths::root, ""},
    {Paths::product, ""},
    {Paths::config, ""},
    {Paths::loglevel, "error"},
    {Paths::recovery, ""},
    {Paths::mediavolume, ""},
    {Paths::mediavolpath, ""},
    {Paths::servername, ""},
}};

constexpr std::string_view kMissingIdentity =
    "Missing ZK digest identity (ZK_DIGEST_USER/ZK_DIGEST_PASSWORD or ZK_DIGEST_FILE)";

// Follows the loglevel node: each Next waits for the current one-shot watch
// and reads the node again with a new watch.
class LevelFollower final : public logging::LevelStream {
 public:
  LevelFollower(std::shared_ptr<Store> store, std::shared_ptr<zk::Watch> watch,
                ConfigStore::Pause sleep, std::shared_ptr<KeptSettings> kept)
      : store_(std::move(store)),
        watch_(std::move(watch)),
        sleep_(std::move(sleep)),
        kept_(std::move(kept)) {}

  // Blocks until the watch ends, then returns the node's data, which may equal the previous level.
  // Once it has returned nothing, watch_ is empty and later calls return nothing at once.
  std::optional<std::string> Next() override {
    if (!watch_) return std::nullopt;
    // A watch that ended without a change (the session expired, the client
    // closed) counts as fired: the read below tells what became of the node.
    watch_->Wait();
    // Transient failures are retried without a limit on attempts; a value, a definite error or a
    // pause cut short ends the loop.
    for (;;) {
      auto read = store_->GetW(std::string(Paths::loglevel));
      if (read) {
        watch_ = std::move(read->watch);
        // Keep receives a copy here; it has to come before the return, which moves the data out.
        kept_->Keep("loglevel", read->data);
        return std::move(read->data);
      }
      if (!ConfigStore::Transient(read.error())) {
        watch_.reset();  // the node is gone or unreadable: no further changes are followed
        return std::nullopt;
      }
      if (!sleep_(ConfigStore::kRewatchPause)) {
        watch_.reset();
        return std::nullopt;
      }
    }
  }

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<zk::Watch> watch_;
  ConfigStore::Pause sleep_;
  std::shared_ptr<KeptSettings> kept_;
};

const logging::LogFields kReadLog{logging::mod::AGGREGATOR, logging::op::READ};

// Padded Base64 takes four characters for each started group of three bytes: a 20-byte SHA-1
// digest gives 4 * ((20 + 2) / 3) = 28. EVP_EncodeBlock also writes a closing NUL, which lands on
// the string's own terminator and is not counted in n.
std::string Base64(const unsigned char* data, std::size_t len) {
  std::string out(4 * ((len + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::span<const ParamEntry> ParamTable() { return kParams; }

std::span<const InitialNode> InitialNodes() { return kInitialNodes; }

// Matches without regard to case and returns the table's spelling, which callers use for the node
// path and the kept value: "OSURI" and "osuri" both end up at "osuri".
std::optional<ParamEntry> IsValidParamName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& entry : kParams) {
    if (entry.name == lower) return entry;
  }
  return std::nullopt;
}

// Neither trims nor drops entries: "a,,b" gives "a", "" and "b", and an empty uri gives one empty
// entry. InitCZK turns an empty uri away before calling this.
std::vector<std::string> SplitServers(std::string_view uri) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = uri.find(',');
    out.emplace_back(uri.substr(0, comma));
    if (comma == std::string_view::npos) break;
    uri.remove_prefix(comma + 1);
  }
  return out;
}

// The environment counts only when both user and password are set; with just one of them, the file
// supplies both. Only the file's first line is read.
std::expected<DigestIdentity, errors::Err> LoadDigestIdentity(
    const std::function<std::string(const char*)>& getenv) {
  DigestIdentity id{getenv("ZK_DIGEST_USER"), getenv("ZK_DIGEST_PASSWORD")};
  if (!id.user.empty() && !id.password.empty()) return id;
  const std::string file = getenv("ZK_DIGEST_FILE");
  if (file.empty()) {
    return std::unexpected(errors::New(errors::ErrConfigReadFailed, std::string(kMissingIdentity)));
  }
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) {
    int e = errno;
    return std::unexpected(errors::New(
        errors::ErrConfigReadFailed, "Cannot read ZK digest file",
        errors::Plain("read " + file + ": " + (e != 0 ? std::strerror(e) : "empty file"))));
  }
  // getline removes the newline only; a carriage return left in place would become part of the
  // password and change the digest.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The user name cannot hold a colon in the digest scheme; the password may.
  auto colon = line.find(':');
  // Splitting at the first colon turns "u:a:b" into user "u" and password "a:b"; ":a" and "u:" are
  // refused because one half is empty.
  if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
    return std::unexpected(errors::New(errors::ErrConfigReadFailed,
                                       "Invalid ZK digest file: expected one line user:password"));
  }
  return DigestIdentity{line.substr(0, colon), line.substr(colon + 1)};
}

// ZooKeeper's digest scheme: the user in clear, then Base64 of SHA-1 over "user:password". The
// server derives the same text from what AddAuth sends, so any difference here would create nodes
// that this very session may not use.
std::string DigestId(const DigestIdentity& identity) {
  const std::string plain = identity.user + ":" + identity.password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(plain.data(), plain.size(), md, &mdLen, EVP_sha1(), nullptr);
  return identity.user + ":" + Base64(md, mdLen);
}

zk::ACL DigestACL(const DigestIdentity& identity) {
  return zk::ACL{zk::perm::kAll, zk::Id{"digest", DigestId(identity)}};
}

// Any successful read ends an outage, whichever setting it was for. The exchange under the lock
// lets one of several concurrent readers see the change, so the message appears once, and it is
// logged after the lock is released.
void KeptSettings::Keep(std::string_view name, std::string value) {
  bool ended = false;
  {
    locking::MutexLock lk(mu_);
    auto it = values_.find(name);
    if (it == values_.end()) {
      values_.emplace(std::string(name), std::move(value));
    } else {
      it->second = std::move(value);
    }
    ended = std::exchange(stale_, false);
  }
  if (ended) {
    kReadLog.WarnAlwaysf(
        "The configuration store answers again: settings are read from the tree (\"%s\" read)",
        name);
  }
}

// Without a kept value for this name it returns before touching stale_, so an outage is announced
// only once a kept value really stands in for a read.
std::optional<std::string> KeptSettings::During(std::string_view name, const errors::Err& err) {
  std::optional<std::string> value;
  bool began = false;
  {
    locking::MutexLock lk(mu_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    value = it->second;
    began = !std::exchange(stale_, true);
  }
  if (began) {
    // Once per outage: every read of it would say the same.
    logging::LogFields{logging::mod::AGGREGATOR, logging::op::READ, err}.WarnAlwaysf(
        "The configuration store cannot answer (%v): the settings last read from the tree are "
        "used until it answers again",
        err);
  }
  return value;
}

std::optional<std::string> KeptSettings::Value(std::string_view name) const {
  locking::MutexLock lk(mu_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool KeptSettings::Stale() const {
  locking::MutexLock lk(mu_);
  return stale_;
}

// Keeps a log call from waiting through a full connection policy: one attempt, no pause, and at
// most a second for the turn. lockWait limits the wait for another thread's attempt, not the
// duration of its own.
ConfigStore::InitPolicy ConfigStore::LogCallPolicy() {
  InitPolicy p;
  p.attempts = 1;
  p.pause = std::chrono::milliseconds::zero();
  p.pauseAfterLast = false;
  p.lockWait = std::chrono::seconds(1);
  return p;
}

ConfigStore::ConfigStore(Deps deps) : deps_(std::move(deps)) {}

ConfigStore::~ConfigStore() = default;

bool ConfigStore::Configured() const { return !deps_.getenv("ZK_URI").empty(); }

void ConfigStore::SetPause(Pause pause) {
  locking::MutexLock lk(pauseMu_);
  pause_ = std::move(pause);
}

// The function is copied out so that the pause runs without pauseMu_; otherwise SetPause would
// block until it ended. A replacement takes effect from the next pause on.
bool ConfigStore::PauseFor(std::chrono::milliseconds d) {
  Pause pause;
  {
    locking::MutexLock lk(pauseMu_);
    pause = pause_ ? pause_ : deps_.sleep;
  }
  return pause(d);
}

// Holds the turn to run InitCZK for its lifetime.
class ConfigStore::InitTurn {
 public:
  // The turn is a flag rather than a held mutex, so a wait can time out and initMu_ is free during
  // network calls. With a wait given, the turn may not be obtained, and the caller must check
  // Held().
  InitTurn(ConfigStore& cs, std::optional<std::chrono::milliseconds> wait) : cs_(cs) {
    locking::UniqueLock lk(cs_.initMu_);
    auto free = [&]() AGG_REQUIRES(cs_.initMu_) { return !cs_.initBusy_; };
    if (wait) {
      held_ = cs_.initCv_.wait_for(lk.native(), *wait, free);
    } else {
      cs_.initCv_.wait(lk.native(), free);
      held_ = true;
    }
    if (held_) cs_.initBusy_ = true;
  }
  ~InitTurn() {
    // A turn that timed out must not clear the flag, which belongs to the thread still connecting.
    if (!held_) return;
    {
      locking::MutexLock lk(cs_.initMu_);
      cs_.initBusy_ = false;
    }
    cs_.initCv_.notify_all();
  }
  bool Held() const { return held_; }

 private:
  ConfigStore& cs_;
  bool held_ = false;
};

bool ConfigStore::Transient(const errors::Err& err) { return errors::Retry(errors::KindOf(err)); }

// Returns a copy, whose shared pointer keeps the store object alive for a caller even if the
// session is swapped out meanwhile.
std::optional<ConfigStore::Session> ConfigStore::Current() const {
  locking::MutexLock lk(handleMu_);
  return session_;
}

std::shared_ptr<Store> ConfigStore::Handle() const {
  locking::MutexLock lk(handleMu_);
  return session_ ? session_->store : nullptr;
}

void ConfigStore::CloseForTest() {
  InitTurn turn(*this, std::nullopt);
  std::optional<Session> old;
  {
    locking::MutexLock lk(handleMu_);
    old.swap(session_);
  }
  if (old) old->store->Close();
}

errors::Err ConfigStore::InitCZK(const InitPolicy& policy) {
  InitTurn turn(*this, policy.lockWait);
  if (!turn.Held()) {
    return errors::Plain("configuration store: another connection attempt is in progress");
  }
  // A caller that waited for its turn usually finds the session the previous holder built, and
  // must not open a second one.
  if (Current()) return nullptr;
  {
    locking::MutexLock hk(handleMu_);
    if (interrupted_) {
      return errors::Plain("configuration store: connection given up for a stop request",
                           errors::Kind::kCancelled);
    }
  }

  const std::string uri = deps_.getenv("ZK_URI");
  if (uri.empty()) return errors::New(errors::ErrConfigReadFailed, "Invalid ZK details");
  // The identity is checked before any connection, so that nodes are never
  // created without their access control.
  auto identity = LoadDigestIdentity(deps_.getenv);
  if (!identity) return identity.error();
  const std::vector<std::string> servers = SplitServers(uri);

  std::shared_ptr<Store> store;
  errors::Err lastErr;
  for (int attempt = 1; attempt <= policy.attempts; ++attempt) {
    auto created = deps_.connect(servers);
    if (created) {
      store = std::move(*created);
      break;
    }
    lastErr = created.error();
    // With three attempts the pause follows the first and second failures, and the third too when
    // pauseAfterLast is set. A pause cut short ends the attempts, and the last connection error is
    // returned.
    if ((attempt < policy.attempts || policy.pauseAfterLast) && !PauseFor(policy.pause)) break;
  }
  if (!store) return lastErr;
  {
    // The flag is checked again in the same locked section that sets pending_. Interrupt sets the
    // flag and reads pending_ under this lock too, so either the stop is seen here or Interrupt
    // finds the store to close.
    locking::MutexLock hk(handleMu_);
    if (interrupted_) {
      store->Close();
      return errors::Plain("configuration store: connection given up for a stop request",
                           errors::Kind::kCancelled);
    }
    pending_ = store;
  }

  // From here on a failure closes the half-made connection; nodes already
  // created stay.
  auto fail = [&](errors::Err err) {
    store->Close();
    locking::MutexLock hk(handleMu_);
    pending_.reset();
    return err;
  };
  // Authentication precedes node creation because the nodes admit only this identity: creating a
  // child under one of them needs the session to hold it already.
  if (auto err = store->AddAuth("digest", identity->user + ":" + identity->password)) {
    return fail(err);
  }
  const zk::ACL acl = DigestACL(*identity);
  for (const auto& node : kInitialNodes) {
    if (auto err = initzNode(*store, acl, node.path, node.data)) return fail(err);
  }
  // The session is published last, so whoever gets it from Current finds the initial nodes in
  // place.
  locking::MutexLock hk(handleMu_);
  pending_.reset();
  session_ = Session{std::move(store), acl};
  return nullptr;
}

// Does not take an InitTurn, which would wait for the very attempt it has to end. The store is
// closed outside handleMu_, which the failing InitCZK needs for its cleanup; that cleanup closes
// the store a second time. An established session is left open.
void ConfigStore::Interrupt() {
  std::shared_ptr<Store> pending;
  {
    locking::MutexLock hk(handleMu_);
    interrupted_ = true;
    pending = pending_;
  }
  // Its waiting calls fail at once (closing), which ends InitCZK.
  if (pending) pending->Close();
}

errors::Err ConfigStore::initzNode(Store& store, const zk::ACL& acl, std::string_view path,
                                   std::string_view data) {
  const std::string p(path);
  auto exists = store.Exists(p);
  if (!exists) return exists.error();
  if (*exists) return nullptr;  // left as it is, whatever its data
  // Another client (a second instance on a fresh tree, or a concurrent first
  // use in this process) may create the node between the two calls: the node
  // then exists, which is all this wanted, and its data is the other's.
  errors::Err err = store.Create(p, data, 0, {acl});
  if (err && errors::KindOf(err) == errors::Kind::kExists) return nullptr;
  return err;
}

errors::Err ConfigStore::initConfigParam(Store& store, const zk::ACL& acl, std::string_view name,
                                         std::string_view defaultValue) {
  return initzNode(store, acl, std::string(Paths::config) + "/" + std::string(name), defaultValue);
}

// The session is looked up again after InitCZK because CloseForTest may remove it in between.
std::expected<ConfigStore::Session, errors::Err> ConfigStore::Connected(const InitPolicy& policy) {
  if (auto s = Current()) return *s;
  if (auto err = InitCZK(policy)) return std::unexpected(err);
  if (auto s = Current()) return *s;
  return std::unexpected(errors::Plain("configuration store: not connected"));
}

// Once "yes" has been read for ossecuremode, a later transient failure still returns "yes"; before
// any successful read the error itself comes back. An unknown name bypasses the kept values.
std::expected<std::string, errors::Err> ConfigStore::GetConfigParam(std::string_view name) {
  auto read = ReadParam(name);
  auto entry = IsValidParamName(name);
  if (!entry) return read;
  if (read) {
    kept_->Keep(entry->name, *read);
    return read;
  }
  // The store not answering is no answer: the value last read stands. A
  // definite answer (no access, say) is returned as it is.
  if (Transient(read.error())) {
    if (auto value = kept_->During(entry->name, read.error())) return std::move(*value);
  }
  return read;
}

std::optional<std::string> ConfigStore::KeptValue(std::string_view name) const {
  return kept_->Value(name);
}

// The stale mark stays until the next successful read, so the connection is checked as well: after
// a reconnect this is false even before any setting is read again.
bool ConfigStore::AnsweringFromKept() const { return kept_->Stale() && !Reachable(); }

// The connection comes before the name check, so a bad name reports the connection error while
// there is no session. Reading back after the creation step returns the stored data, which is
// another client's value if that client created the node first.
std::expected<std::string, errors::Err> ConfigStore::ReadParam(std::string_view name) {
  auto session = Connected(FullPolicy());
  if (!session) return std::unexpected(session.error());
  auto entry = IsValidParamName(name);
  if (!entry) return std::unexpected(errors::Plain("Invalid config parameter"));
  if (auto err = initConfigParam(*session->store, session->acl, entry->name, entry->defaultValue)) {
    return std::unexpected(err);
  }
  return session->store->Get(std::string(Paths::config) + "/" + std::string(entry->name));
}

std::expected<LogLevelWatch, errors::Err> ConfigStore::GetLogLevelW(const InitPolicy& policy) {
  auto session = Connected(policy);
  if (!session) return std::unexpected(session.error());
  auto read = session->store->GetW(std::string(Paths::loglevel));
  if (!read) return std::unexpected(read.error());
  kept_->Keep("loglevel", read->data);
  return LogLevelWatch{
      std::move(read->data),
      std::make_unique<LevelFollower>(session->store, std::move(read->watch), deps_.sleep, kept_)};
}

std::shared_ptr<ConfigStore> NewConfigStore() {
  return std::make_shared<ConfigStore>(ConfigStore::Deps{
      ZkStoreFactory(),
      [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v != nullptr ? v : "");
      },
      [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        return true;
      },
  });
}

bool ConfigStore::Reachable() const {
  auto store = Handle();
  return store && store->Connected();
}

logging::LevelSource LogLevelSource(std::shared_ptr<ConfigStore> store) {
  // The source keeps the store: the level follower's thread may still wait
  // on it while the process exits.
  return [store = std::move(store)](std::string& level,
                                    std::unique_ptr<logging::LevelStream>& later) -> errors::Err {
    auto w = store->GetLogLevelW(ConfigStore::LogCallPolicy());
    if (!w) {
      // On failure the caller gets the error and, where one is kept, a usable level as well; later
      // is left untouched, so no changes are followed from this call.
      if (auto kept = store->KeptValue("loglevel")) level = std::move(*kept);
      return w.error();
    }
    level = std::move(w->level);
    later = std::move(w->later);
    return nullptr;
  };
}

}  // namespace config_store
