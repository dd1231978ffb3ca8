// The configuration logic against an in-memory store.
#include "config_store/config_store.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fake_store.h"
#include "log_capture.h"

namespace config_store {
namespace {

using config_store_test::FakeStore;
using namespace std::chrono_literals;

// A store whose AddAuth waits until the client is closed (a server that
// does not answer).
class BlockingAuthStore final : public Store {
 public:
  // Keeps only a reference, so the promise has to outlive the store.
  explicit BlockingAuthStore(std::promise<void>& waiting) : waiting_(waiting) {}
  errors::Err AddAuth(const std::string&, const std::string&) override {
    std::unique_lock lk(mu_);
    // Set while mu_ is held: the thread this wakes can get into Close only once the wait below has
    // released the mutex, so the notification cannot slip past. A promise takes one value, so a
    // second AddAuth on the same store would throw.
    waiting_.set_value();
    // The predicate also covers a Close that came before AddAuth: closed_ is already true then and
    // the wait returns at once.
    cv_.wait(lk, [&] { return closed_; });
    return zk::MakeError(zk::Code::kClosing);
  }
  std::expected<bool, errors::Err> Exists(const std::string&) override { return true; }
  errors::Err Create(const std::string&, std::string_view, std::int32_t,
                     const std::vector<zk::ACL>&) override {
    return nullptr;
  }
  std::expected<std::string, errors::Err> Get(const std::string&) override { return ""; }
  std::expected<WatchedData, errors::Err> GetW(const std::string&) override {
    return std::unexpected(zk::MakeError(zk::Code::kClosing));
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::promise<void>& waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Parents stand before their children, because a node can only be created under an existing one.
// Tests compare this list element by element with the fake's record of creations and also slice it
// by index, so a new node has to go in at the place where InitCZK creates it.
const std::vector<std::string> kTree = {
    "/halvex",
    "/halvex/vorn",
    "/halvex/vorn/config",
    "/halvex/vorn/config/loglevel",
    "/halvex/vorn/config/recovery",
    "/halvex/vorn/config/mediavolume",
    "/halvex/vorn/config/mediavolume/mediavolpath",
    "/halvex/vorn/config/mediavolume/servername",
};

// Fixture around one ConfigStore whose three dependencies (client factory, environment, pause) are
// lambdas over the fixture's members. A test sets those members, calls Config(), and then inspects
// store_, creations_ and sleeps_. The lambdas capture this and read the members when they are
// called, so a change made after Config() still counts for the next connection or lookup.
class ConfigTest : public testing::Test {
 protected:
  ConfigTest() {
    env_["ZK_URI"] = "zk1:2181,zk2";
    env_["ZK_DIGEST_USER"] = "svc";
    env_["ZK_DIGEST_PASSWORD"] = "s3cret-pw";
  }

  // A ConfigStore whose factory hands out fresh fakes (the last one in
  // store_), failing while failuresLeft_ > 0.
  ConfigStore& Config() {
    // Built on first use, so config_.reset() followed by Config() gives an unconnected ConfigStore
    // with the same hooks. This check takes no lock; a test with several threads has to call
    // Config() once before it starts them.
    if (!config_) {
      config_ = std::make_unique<ConfigStore>(ConfigStore::Deps{
          [this](const std::vector<std::string>& servers)
              -> std::expected<std::shared_ptr<Store>, errors::Err> {
            // The factory runs on whichever thread connects, so the members it writes are guarded.
            std::lock_guard lk(mu_);
            serversSeen_ = servers;
            // Counted before the failure check, so creations_ is the number of attempts and not of
            // clients handed out.
            ++creations_;
            if (failuresLeft_ > 0) {
              --failuresLeft_;
              return std::unexpected(errors::Plain("lookup zk1: no such host"));
            }
            store_ = std::make_shared<FakeStore>();
            // Preset nodes go straight into the map, with an empty ACL and without an entry in
            // created. That is how the tests tell nodes found from nodes made.
            for (const auto& [path, data] : preset_) store_->nodes[path].data = data;
            // Copied at creation: a later change to fail_ reaches only the next client. To make a
            // connected client fail, a test sets store_->fail.
            store_->fail = fail_;
            return store_;
          },
          [this](const char* name) {
            auto it = env_.find(name);
            // An unset variable reads as an empty string, so the code under test sees no
            // difference between unset and empty.
            return it == env_.end() ? std::string() : it->second;
          },
          [this](std::chrono::milliseconds d) {
            std::lock_guard lk(mu_);
            // The pause is recorded and not slept. Returning true reports that it ran to its end;
            // false would end the connection attempts.
            sleeps_.push_back(d);
            return true;
          },
      });
    }
    return *config_;
  }

  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> preset_;
  std::map<std::string, errors::Err> fail_;
  std::mutex mu_;
  int failuresLeft_ = 0;
  int creations_ = 0;
  std::vector<std::string> serversSeen_;
  std::vector<std::chrono::milliseconds> sleeps_;
  // The client made last. A reconnect replaces it, so a test that compares clients has to keep its
  // own copy of the earlier pointer.
  std::shared_ptr<FakeStore> store_;
  // Declared last and therefore destroyed first, while the members its hooks refer to still exist.
  std::unique_ptr<ConfigStore> config_;
};

// Starts from an empty store, so each node in kTree has to be created, in that order and with the
// one ACL derived from the digest identity.
TEST_F(ConfigTest, FreshTreeIsCreatedInOrderWithTheDigestAcl) {
  ASSERT_EQ(Config().InitCZK(), nullptr);
  EXPECT_EQ(serversSeen_, (std::vector<std::string>{"zk1:2181", "zk2"}));
  ASSERT_EQ(store_->auths.size(), 1u);
  // The credentials go out in plain user:password form, while the ACL below carries the hashed id
  // from DigestId. The two have to belong to the same identity for the client to reach its own
  // nodes.
  EXPECT_EQ(store_->auths[0], std::make_pair(std::string("digest"), std::string("svc:s3cret-pw")));
  EXPECT_EQ(store_->created, kTree);
  const zk::ACL acl{31, zk::Id{"digest", DigestId({"svc", "s3cret-pw"})}};
  for (const auto& path : kTree) {
    SCOPED_TRACE(path);
    EXPECT_EQ(store_->nodes[path].acl, std::vector<zk::ACL>{acl});
    // Of the initial nodes only loglevel starts with a value; the others are created empty.
    EXPECT_EQ(store_->nodes[path].data, path.ends_with("/loglevel") ? "error" : "");
  }
  for (auto flags : store_->flagsSeen) EXPECT_EQ(flags, 0);
}

TEST_F(ConfigTest, ExistingNodesAreLeftAsTheyAre) {
  preset_ = {{"/halvex", ""},
             {"/halvex/vorn", ""},
             {"/halvex/vorn/config", ""},
             {"/halvex/vorn/config/loglevel", "debug"}};
  ASSERT_EQ(Config().InitCZK(), nullptr);
  // The first four entries of kTree are preset, so creation starts at index 4, the recovery node,
  // and runs to the end.
  EXPECT_EQ(store_->created, std::vector<std::string>(kTree.begin() + 4, kTree.end()));
  // An existing level is kept and not reset to the default "error".
  EXPECT_EQ(store_->nodes["/halvex/vorn/config/loglevel"].data, "debug");
}

TEST_F(ConfigTest, SecondInitDoesNothing) {
  ASSERT_EQ(Config().InitCZK(), nullptr);
  ASSERT_EQ(Config().InitCZK(), nullptr);
  EXPECT_EQ(creations_, 1);
}

// Takes away one group of settings at a time and expects the failure to come from the settings
// check, with the client factory not called.
TEST_F(ConfigTest, SettingsMissingFailBeforeAnyConnection) {
  struct Case {
    std::string name;
    std::vector<std::string> unset;
    std::string text;
  };
  const Case cases[] = {
      {"no ZK_URI", {"ZK_URI"}, "ErrConfigReadFailed: Invalid ZK details"},
      {"no identity",
       {"ZK_DIGEST_USER", "ZK_DIGEST_PASSWORD"},
       "ErrConfigReadFailed: Missing ZK digest identity (ZK_DIGEST_USER/ZK_DIGEST_PASSWORD or "
       "ZK_DIGEST_FILE)"},
      {"password only", {"ZK_DIGEST_USER"}, "ErrConfigReadFailed: Missing ZK digest identity"},
  };
  // The environment is rebuilt in full for each case, so a variable erased by one case is back for
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = {{"ZK_URI", "zk1"}, {"ZK_DIGEST_USER", "svc"}, {"ZK_DIGEST_PASSWORD", "s3cret-pw"}};
    for (const auto& k : c.unset) env_.erase(k);
    config_.reset();
    creations_ = 0;
    auto err = Config().InitCZK();
    ASSERT_NE(err, nullptr);
    // Only the start of the text is compared, which lets the last case leave out the hint about
    // the variable names.
    EXPECT_TRUE(errors::Text(err).starts_with(c.text)) << errors::Text(err);
    // Two of the cases still have the password set, so this would catch an error text that quotes
    // it.
    EXPECT_EQ(errors::Text(err).find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(creations_, 0);
    // GetConfigParam reports the same failure, even for a name that is no parameter.
    auto got = Config().GetConfigParam("nosuchparam");
    ASSERT_FALSE(got.has_value());
    // The settings are checked before the parameter name; otherwise the unknown name would produce
    // its own error here.
    EXPECT_EQ(errors::Text(got.error()), errors::Text(err));
  }
}

TEST_F(ConfigTest, ClientCreationIsTriedThreeTimesThreeSecondsApart) {
  struct Case {
    int failures;
    bool ok;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  // With 2 failures the third attempt succeeds after two pauses. With 3 failures the attempts are
  // used up, and a pause has followed the last one too, hence three sleeps for three attempts.
  const Case cases[] = {
      {2, true, {3s, 3s}},
      {3, false, {3s, 3s, 3s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    config_.reset();
    creations_ = 0;
    sleeps_.clear();
    failuresLeft_ = c.failures;
    auto err = Config().InitCZK();
    EXPECT_EQ(err == nullptr, c.ok) << errors::Text(err);
    if (!c.ok) {
      // The factory's last error comes back as it is, without a prefix.
      EXPECT_EQ(errors::Text(err), "lookup zk1: no such host");
    }
    EXPECT_EQ(creations_, 3);
    EXPECT_EQ(sleeps_, c.sleeps);
  }
}

TEST_F(ConfigTest, LogCallPolicyTriesOnceWithoutPausing) {
  // More failures than either policy has attempts, so a retry would show up in creations_ and not
  // be hidden by a success.
  failuresLeft_ = 5;
  auto err = Config().GetLogLevelW(ConfigStore::LogCallPolicy());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(creations_, 1);
  EXPECT_TRUE(sleeps_.empty());
}

// A failure after the client exists must close it and leave the state
// unconnected, so that the next call starts over.
TEST_F(ConfigTest, FailureAfterConnectingClosesAndClearsTheHandle) {
  // The keys are the fake's names for its calls. They cover successive stages of InitCZK: the
  // authentication, the first look at the tree, a creation in the middle and the very last
  // creation.
  const std::pair<std::string, zk::Code> cases[] = {
      {"auth", zk::Code::kNoServer},
      {"exists /halvex", zk::Code::kConnectionLoss},
      {"create /halvex/vorn/config", zk::Code::kNoAuth},
      {"create /halvex/vorn/config/mediavolume/servername", zk::Code::kNoNode},
  };
  for (const auto& [call, code] : cases) {
    SCOPED_TRACE(call);
    config_.reset();
    // Has to be set before InitCZK, since the factory copies fail_ into the client it makes.
    fail_ = {{call, zk::MakeError(code)}};
    auto err = Config().InitCZK();
    EXPECT_EQ(zk::CodeOf(err), code);
    // The half-prepared client was closed exactly once, and the null handle below shows that it is
    // not offered for use.
    EXPECT_EQ(store_->closes, 1);
    EXPECT_EQ(Config().Handle(), nullptr);
    // Holding the failed client keeps its address in use, so the comparison further down cannot be
    // fooled by a new client allocated at the same place.
    auto first = store_;
    fail_.clear();
    // config_ is not reset here: the same ConfigStore has to recover by itself from the failed
    // attempt.
    ASSERT_EQ(Config().InitCZK(), nullptr);
    EXPECT_NE(store_, first);  // a new client
  }
}

TEST_F(ConfigTest, GetConfigParamReadsAndCreatesWithDefaults) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // node data before the call
    std::string want;
    std::string path;
  };
  // A missing node is created with the default and that value is returned. A stored value wins
  // even when it is empty: ossecuremode stays "" although its default is "yes". Stored text is
  // returned byte for byte, including the blanks and newline around b1:9093. Names match in any
  // case, while the node path is in lower case.
  const Case cases[] = {
      {"kafkasecuremode", std::nullopt, "yes", "/halvex/vorn/config/kafkasecuremode"},
      {"OSURI", "https://os:9200", "https://os:9200", "/halvex/vorn/config/osuri"},
      {"ossecuremode", "", "", "/halvex/vorn/config/ossecuremode"},
      {"KafkaUri", " b1:9093 \n", " b1:9093 \n", "/halvex/vorn/config/kafkauri"},
      {"cbvprefix", std::nullopt, "_CBV", "/halvex/vorn/config/cbvprefix"},
      {"osuri", std::nullopt, "", "/halvex/vorn/config/osuri"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.reset();
    preset_.clear();
    if (c.stored) preset_[c.path] = *c.stored;
    auto got = Config().GetConfigParam(c.name);
    ASSERT_TRUE(got.has_value()) << errors::Text(got.error());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(store_->nodes[c.path].data, c.want);
    // The record also holds the initial tree, so the test looks for this one path instead of
    // comparing the whole list.
    bool created =
        std::find(store_->created.begin(), store_->created.end(), c.path) != store_->created.end();
    EXPECT_EQ(created, !c.stored.has_value());
    if (created) {
      // Nodes made on demand get the same digest ACL as the initial tree.
      EXPECT_EQ(store_->nodes[c.path].acl,
                (std::vector<zk::ACL>{{31, zk::Id{"digest", DigestId({"svc", "s3cret-pw"})}}}));
    }
  }
}

TEST_F(ConfigTest, UnknownParameterCreatesNothing) {
  ASSERT_EQ(Config().InitCZK(), nullptr);
  auto got = Config().GetConfigParam("nosuchparam");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(errors::Text(got.error()), "Invalid config parameter");
  // Exactly the initial nodes: the name was refused before a node could be made for it.
  EXPECT_EQ(store_->created, kTree);
}

TEST_F(ConfigTest, ParameterReadFailuresAreReturned) {
  // Neither node is preset, so both are created on first use. The osuri case lets the creation
  // succeed and fails the read, which shows that a read follows even after this client has just
  // made the node.
  fail_ = {{"get /halvex/vorn/config/osuri", zk::MakeError(zk::Code::kNoAuth)},
           {"create /halvex/vorn/config/kafkauri", zk::MakeError(zk::Code::kNoAuth)}};
  EXPECT_EQ(zk::CodeOf(Config().GetConfigParam("osuri").error()), zk::Code::kNoAuth);
  EXPECT_EQ(zk::CodeOf(Config().GetConfigParam("kafkauri").error()), zk::Code::kNoAuth);
}

// Regression: a node another client created between this client's Exists and
// Create (two instances started on a fresh tree, two first uses at once)
// failed the creation with NodeExists, and the service lost its osuri or
// kafkauri. The node exists as wanted: the tree is ready and the other's
// data is read.
TEST_F(ConfigTest, NodeCreatedByAnotherClientInBetweenCounts) {
  struct Case {
    std::string name;
    std::string path;   // created by the other client
    std::string param;  // read afterwards ("" : InitCZK only)
  };
  // The first two cases are settled inside InitCZK alone. The loglevel case meets the race in
  // InitCZK and then reads the node. For kafkauri and osuri the race comes only with
  // GetConfigParam, which makes those nodes on demand.
  const Case cases[] = {
      {"upper node", "/halvex/vorn", ""},
      {"last initial node", "/halvex/vorn/config/mediavolume/servername", ""},
      {"loglevel", "/halvex/vorn/config/loglevel", "loglevel"},
      {"kafkauri", "/halvex/vorn/config/kafkauri", "kafkauri"},
      {"osuri", "/halvex/vorn/config/osuri", "OSURI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand instead of through Config(), because the client has to carry the planned race
    // before InitCZK makes its first call.
    auto config = std::make_unique<ConfigStore>(ConfigStore::Deps{
        [&](const std::vector<std::string>&) -> std::expected<std::shared_ptr<Store>, errors::Err> {
          store_ = std::make_shared<FakeStore>();
          // The fake's Exists answers that this path is missing and then adds the node itself, so
          // the Create that follows meets kNodeExists.
          store_->createdBetween[c.path] = "the other's";
          return store_;
        },
        [this](const char* n) { return env_.contains(n) ? env_[n] : std::string(); },
        [](std::chrono::milliseconds) { return true; }});
    ASSERT_EQ(config->InitCZK(), nullptr);
    // kNodeExists is no failure: the client stays open and remains the handle.
    EXPECT_EQ(store_->closes, 0);
    EXPECT_NE(config->Handle(), nullptr);
    if (!c.param.empty()) {
      auto got = config->GetConfigParam(c.param);
      ASSERT_TRUE(got.has_value()) << errors::Text(got.error());
      // The value comes from the tree. Returning the default after the refused creation would give
      // "error" for loglevel and an empty string for the other two.
      EXPECT_EQ(*got, "the other's");
    }
    // The fake removes the entry when it plays the race, so an entry left over means that the case
    // tested nothing.
    EXPECT_TRUE(store_->createdBetween.empty()) << "the race did not happen";
  }
}

TEST(ParamTableTest, NamesAreMatchedInLowerCase) {
  // An empty optional means that the name is no parameter; otherwise the pair is the lower-case
  // name and its default. Only the case is adjusted: "osuri " with a trailing blank is not trimmed
  // and does not match.
  const std::pair<std::string, std::optional<std::pair<std::string, std::string>>> cases[] = {
      {"loglevel", {{"loglevel", "error"}}},
      {"LOGLEVEL", {{"loglevel", "error"}}},
      {"OsSecureMode", {{"ossecuremode", "yes"}}},
      {"kafkasecuremode", {{"kafkasecuremode", "yes"}}},
      {"kafkauri", {{"kafkauri", ""}}},
      {"DB_CRED", {{"db_cred", ""}}},
      {"throttleduration", {{"throttleduration", "60"}}},
      {"nosuchparam", std::nullopt},
      {"osuri ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto got = IsValidParamName(name);
    // Stops the test on a mismatch, so that want is only dereferenced below when it holds a pair.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(got->name, want->first);
      EXPECT_EQ(got->defaultValue, want->second);
    }
  }
  // Adding or removing a parameter has to change this number too.
  EXPECT_EQ(ParamTable().size(), 28u);
}

TEST_F(ConfigTest, LogLevelFollowsTheNodeUntilItIsDeleted) {
  auto w = Config().GetLogLevelW();
  ASSERT_TRUE(w.has_value()) << errors::Text(w.error());
  EXPECT_EQ(w->level, "error");
  // The change comes before Next is called, so the watch has to keep its event until someone asks
  // for it. Next then reads the node again and sets a new watch, which the following Write needs.
  store_->Write("/halvex/vorn/config/loglevel", "debug");
  EXPECT_EQ(w->later->Next(), "debug");
  store_->Write("/halvex/vorn/config/loglevel", "INFO");
  // Handed on as stored; the stream does not change the case of the level.
  EXPECT_EQ(w->later->Next(), "INFO");
  // A watch that ends without a change (expired session) leads to a fresh
  // read, which hands over the current value.
  store_->EndWatches("/halvex/vorn/config/loglevel");
  EXPECT_EQ(w->later->Next(), "INFO");
  store_->Remove("/halvex/vorn/config/loglevel");
  EXPECT_EQ(w->later->Next(), std::nullopt);
  // The end is final: asking again returns at once and does not wait for the node to come back.
  EXPECT_EQ(w->later->Next(), std::nullopt);
}

// The store being away for a while must not end the following of the level.
TEST_F(ConfigTest, LogLevelRereadRetriesWhileTheStoreIsAway) {
  auto w = Config().GetLogLevelW();
  ASSERT_TRUE(w.has_value());
  // Queued after GetLogLevelW has made its first read, so the failures hit only the reread caused
  // by the Write. Two failures give two pauses, and the third read returns "warn".
  store_->getWErrors = {zk::MakeError(zk::Code::kNoServer),
                        zk::MakeError(zk::Code::kConnectionLoss)};
  store_->Write("/halvex/vorn/config/loglevel", "warn");
  EXPECT_EQ(w->later->Next(), "warn");
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{ConfigStore::kRewatchPause,
                                                             ConfigStore::kRewatchPause}));
  // A definite refusal ends it.
  store_->getWErrors = {zk::MakeError(zk::Code::kNoAuth)};
  store_->Write("/halvex/vorn/config/loglevel", "info");
  EXPECT_EQ(w->later->Next(), std::nullopt);
}

TEST_F(ConfigTest, LogLevelStreamEndsWhenTheClientCloses) {
  auto w = Config().GetLogLevelW();
  ASSERT_TRUE(w.has_value());
  // Next runs on its own thread because it blocks until the watch fires, which here only Close
  // brings about.
  auto next = std::async(std::launch::async, [&] { return w->later->Next(); });
  // Closing ends the watch with an error; the read that follows fails for good.
  store_->getWErrors = {zk::MakeError(zk::Code::kClosing)};
  // The read error has to be queued before this call, because firing the watch starts the reread
  // at once. Without it the fake would still answer from its nodes and Next would return "error".
  store_->Close();
  EXPECT_EQ(next.get(), std::nullopt);
}

// A log call must not wait out another caller's slow connection attempt.
TEST_F(ConfigTest, BoundedWaitGivesUpWhileAnotherInitRuns) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  ConfigStore slow(ConfigStore::Deps{
      [&](const std::vector<std::string>&) -> std::expected<std::shared_ptr<Store>, errors::Err> {
        // Tells the test that the first attempt is inside the factory. The promise can be set only
        // once, so a second call of this factory would throw.
        entered.set_value();
        releaseFuture.wait();
        return std::make_shared<FakeStore>();
      },
      [this](const char* n) { return env_.contains(n) ? env_[n] : std::string(); },
      [](std::chrono::milliseconds) { return true; }});
  auto first = std::async(std::launch::async, [&] { return slow.InitCZK(); });
  // Makes sure that the slow attempt is already running before the bounded call competes with it.
  entered.get_future().wait();
  ConfigStore::InitPolicy policy = ConfigStore::LogCallPolicy();
  // Short enough to keep the test quick; the other values of the log call policy stay as they are.
  policy.lockWait = 10ms;
  auto w = slow.GetLogLevelW(policy);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(errors::Text(w.error()).find("in progress"), std::string::npos);
  // Has to come before first.get(), which would otherwise wait for ever on a factory that is still
  // blocked.
  release.set_value();
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_TRUE(slow.GetLogLevelW(policy).has_value());  // served by the finished connection
}

TEST_F(ConfigTest, ConcurrentFirstUsesMakeOneConnection) {
  // Taken before the threads start, because Config() creates the object without a lock.
  ConfigStore& config = Config();
  std::vector<std::future<std::expected<std::string, errors::Err>>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return config.GetConfigParam("osuri"); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get().has_value());
  // Each call has been waited for by now, so the counter can be read without mu_.
  EXPECT_EQ(creations_, 1);
}

// The result code decides, also once the failure is wrapped by a caller.
TEST(TransientTest, TheResultCodeDecidesThroughWrapping) {
  using config_store::zk::Code;
  using config_store::zk::MakeError;
  // Both wrapped errors have the same outer kind and message and differ only in the code inside,
  // so the outer kind cannot be what decides. kClosing is not transient: a closed client does not
  // come back by waiting.
  const std::pair<errors::Err, bool> cases[] = {
      {MakeError(Code::kConnectionLoss), true},
      {errors::New(errors::ErrConfigReadFailed, "m", MakeError(Code::kConnectionLoss)), true},
      {errors::New(errors::ErrConfigReadFailed, "m", MakeError(Code::kNoNode)), false},
      {MakeError(Code::kNoAuth), false},
      {MakeError(Code::kClosing), false},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(ConfigStore::Transient(err), want) << errors::Text(err);
  }
}

TEST(DigestTest, IdIsUserAndBase64OfSha1) {
  // Reference value from the ZooKeeper administrator's guide.
  EXPECT_EQ(DigestId({"super", "superpw"}), "super:g9oN2HttPfn8MMWJZ2r45Np/LIA=");
  EXPECT_EQ(DigestACL({"user", "password"}),
            (zk::ACL{31, zk::Id{"digest", "user:tpUq/4Pn5A64fVZyQ0gOJ8ZWqkY="}}));
}

TEST(SplitServersTest, SplitsAtEveryComma) {
  EXPECT_EQ(SplitServers("a:2181,b"), (std::vector<std::string>{"a:2181", "b"}));
  EXPECT_EQ(SplitServers("a"), (std::vector<std::string>{"a"}));
  // Empty entries are kept, so a doubled comma gives three servers with an empty one in the
  // middle.
  EXPECT_EQ(SplitServers("a,,b"), (std::vector<std::string>{"a", "", "b"}));
}

class DigestFileTest : public testing::Test {
 protected:
  // Binary mode keeps the CRLF case as written on every platform. The temporary stream is closed
  // at the end of its statement, so the content is on disk before the path is returned. Each call
  // replaces what the previous case wrote.
  std::string WriteFile(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  // Removing a file that was not written is no error, so tests without one need no special
  // handling.
  void TearDown() override { std::filesystem::remove(path_); }
  // The process id keeps test processes that run at the same time from using the same file.
  std::string path_ = testing::TempDir() + "czk-digest-" + std::to_string(::getpid());
};

TEST_F(DigestFileTest, IdentitySources) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> file;  // content of ZK_DIGEST_FILE
    std::optional<DigestIdentity> want;
    std::string error;
  };
  // Only the first line of the file counts. "fu:secret:pw", CRLF, "ignored" loses its line ending
  // and is split at the first colon, giving user fu and password secret:pw. A missing colon or an
  // empty password makes the file invalid, and a complete pair in the environment goes before the
  // file.
  const Case cases[] = {
      {"environment",
       {{"ZK_DIGEST_USER", "u"}, {"ZK_DIGEST_PASSWORD", "secretpw"}},
       std::nullopt,
       DigestIdentity{"u", "secretpw"},
       ""},
      {"environment wins over file",
       {{"ZK_DIGEST_USER", "u"}, {"ZK_DIGEST_PASSWORD", "secretpw"}},
       "f:other\n",
       DigestIdentity{"u", "secretpw"},
       ""},
      {"file", {}, "fu:secretpw\n", DigestIdentity{"fu", "secretpw"}, ""},
      {"file with CRLF and colon in password",
       {},
       "fu:secret:pw\r\nignored\n",
       DigestIdentity{"fu", "secret:pw"},
       ""},
      {"file without newline", {}, "fu:secretpw", DigestIdentity{"fu", "secretpw"}, ""},
      {"file without colon", {}, "secretpw\n", std::nullopt, "Invalid ZK digest file"},
      {"file without password", {}, "fu:\n", std::nullopt, "Invalid ZK digest file"},
      {"empty file", {}, "", std::nullopt, "Cannot read ZK digest file"},
      {"nothing", {}, std::nullopt, std::nullopt, "Missing ZK digest identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    // Cases without a file leave the variable unset, so content left on disk by an earlier case is
    // not picked up.
    if (c.file) env["ZK_DIGEST_FILE"] = WriteFile(*c.file);
    auto got = LoadDigestIdentity([&](const char* n) { return env.contains(n) ? env[n] : ""; });
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->user, c.want->user);
      EXPECT_EQ(got->password, c.want->password);
    } else {
      std::string text = errors::Text(got.error());
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      // The passwords in these cases contain "secret", also the line that has no colon, so an
      // error that quoted the file's content would be caught here.
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
      EXPECT_TRUE(text.starts_with("ErrConfigReadFailed: ")) << text;
    }
  }
  std::map<std::string, std::string> env = {{"ZK_DIGEST_FILE", "/nonexistent/zk-digest"}};
  auto missing = LoadDigestIdentity([&](const char* n) { return env.contains(n) ? env[n] : ""; });
  ASSERT_FALSE(missing.has_value());
  // The path, unlike the content, does belong in the message, so that an operator can see which
  // file was looked for.
  EXPECT_NE(errors::Text(missing.error()).find("/nonexistent/zk-digest"), std::string::npos);
}

}  // namespace
// A stop request during the connection attempts ends them at the pause.
TEST_F(ConfigTest, AnInstalledPauseCutShortEndsTheAttempts) {
  // More failures than the default policy has attempts, so only the pause can be what stops the
  // loop after one.
  failuresLeft_ = 5;
  std::vector<std::chrono::milliseconds> cut;
  Config().SetPause([&](std::chrono::milliseconds d) {
    cut.push_back(d);
    // False reports that the pause was cut short. The loop then gives up and returns the error of
    // the attempt just made: one creation, one pause of 3s.
    return false;
  });
  auto err = Config().InitCZK();
  EXPECT_EQ(errors::Text(err), "lookup zk1: no such host");
  EXPECT_EQ(creations_, 1);
  EXPECT_EQ(cut, (std::vector<std::chrono::milliseconds>{3s}));
  EXPECT_TRUE(sleeps_.empty()) << "the installed pause replaces the default one";
}

// While the store cannot answer, reads answer the value last read from the
// tree: a consumer rebuilt during a quorum loss must not fall back to an
// empty KAFKA_URI and stop the service.
TEST_F(ConfigTest, ReadsAnswerTheLastReadValueWhileTheStoreCannotAnswer) {
  testsupport::LogCapture log;
  preset_ = {{"/halvex/vorn/config/kafkauri", "b1:9093"}, {"/halvex/vorn/config/osuri", "os1"}};
  // These two reads also fill the kept values that the outage cases rely on.
  ASSERT_EQ(Config().GetConfigParam("kafkauri").value_or("?"), "b1:9093");
  ASSERT_EQ(Config().GetConfigParam("OSURI").value_or("?"), "os1");
  EXPECT_FALSE(Config().AnsweringFromKept());

  struct Case {
    std::string name;
    errors::Err err;  // every call of the store fails with it
    std::string param;
    std::optional<std::string> want;  // nullopt: the error
  };
  // The three outage codes are answered from the kept value, and "KafkaUri" shows that it is found
  // whatever the case of the name. kafkasecuremode was not read before, so there is nothing to
  // fall back on. kNoAuth is an answer from a working store, so it is returned although a value
  // for kafkauri is kept.
  const Case cases[] = {
      {"no server", zk::MakeError(zk::Code::kNoServer), "kafkauri", "b1:9093"},
      {"connection lost", zk::MakeError(zk::Code::kConnectionLoss), "osuri", "os1"},
      {"session expired", zk::MakeError(zk::Code::kSessionExpired), "KafkaUri", "b1:9093"},
      {"never read", zk::MakeError(zk::Code::kNoServer), "kafkasecuremode", std::nullopt},
      {"a definite answer", zk::MakeError(zk::Code::kNoAuth), "kafkauri", std::nullopt},
  };
  store_->connected = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Looking for the node is the first call a parameter read makes, so failing it is enough to
    // fail the whole read.
    for (const char* call :
         {"exists /halvex/vorn/config/kafkauri", "exists /halvex/vorn/config/osuri",
          "exists /halvex/vorn/config/kafkasecuremode"}) {
      store_->fail[call] = c.err;
    }
    auto got = Config().GetConfigParam(c.param);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << errors::Text(got.error());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(zk::CodeOf(got.error()), zk::CodeOf(c.err));
    }
  }
  // Still true after the last case: a refusal does not end the outage, only a successful read or a
  // restored connection does.
  EXPECT_TRUE(Config().AnsweringFromKept());
  store_->connected = true;  // connected again, not read yet: the next read asks the tree
  EXPECT_FALSE(Config().AnsweringFromKept());
  // One warning for the whole outage, not one per read.
  EXPECT_EQ(log.CountPrefix("The configuration store cannot answer"), 1) << log.Text();

  // The tree answers again: its value, and the outage ends with a line.
  store_->fail.clear();
  store_->Write("/halvex/vorn/config/kafkauri", "b2:9093");
  EXPECT_EQ(Config().GetConfigParam("kafkauri").value_or("?"), "b2:9093");
  EXPECT_FALSE(Config().AnsweringFromKept());
  EXPECT_EQ(log.CountPrefix("The configuration store answers again"), 1) << log.Text();
  // A second outage is a new one: warned again, answered with the newer value.
  store_->fail["exists /halvex/vorn/config/kafkauri"] = zk::MakeError(zk::Code::kNoServer);
  // The kept value is the one read after the first outage, not the b1:9093 from the start.
  EXPECT_EQ(Config().GetConfigParam("kafkauri").value_or("?"), "b2:9093");
  EXPECT_EQ(log.CountPrefix("The configuration store cannot answer"), 2) << log.Text();
}

// The level source hands the level last read with its failure, so that the
// level in force stays while the store cannot answer.
TEST_F(ConfigTest, LevelSourceHandsTheLastReadLevelWithItsFailure) {
  // The fixture's unique_ptr owns the object, so this shared_ptr gets a deleter that does nothing;
  // the default one would delete it a second time.
  auto config = std::shared_ptr<ConfigStore>(&Config(), [](ConfigStore*) {});
  auto source = LogLevelSource(config);
  std::string level;
  std::unique_ptr<logging::LevelStream> later;
  ASSERT_EQ(source(level, later), nullptr);
  EXPECT_EQ(level, "error");
  store_->Write("/halvex/vorn/config/loglevel", "info");
  // This read has to update the kept level; otherwise the failing source below would hand out the
  // "error" from the first call.
  EXPECT_EQ(later->Next(), "info");  // the follower keeps what it reads

  config->CloseForTest();  // a later attempt must connect, and cannot
  // One failure is enough only because the source makes a single attempt; a second one would
  // connect and the call would succeed.
  failuresLeft_ = 1;
  std::string again;
  std::unique_ptr<logging::LevelStream> none;
  EXPECT_NE(source(again, none), nullptr);
  EXPECT_EQ(again, "info");
  // No stream comes with a failure, so the caller has a level to use but nothing to follow.
  EXPECT_EQ(none, nullptr);
}

// A stop request while the start waits for the store: Interrupt ends the
// attempt under way (its waiting call fails at once) and refuses later ones.
TEST_F(ConfigTest, InterruptEndsTheConnectionAttemptUnderWay) {
  std::promise<void> authWaits;
  // The promise is declared before the store that refers to it, so it is destroyed after it.
  auto blocked = std::make_shared<BlockingAuthStore>(authWaits);
  ConfigStore config(ConfigStore::Deps{
      [&](const std::vector<std::string>&) -> std::expected<std::shared_ptr<Store>, errors::Err> {
        return blocked;
      },
      [this](const char* n) { return env_.contains(n) ? env_[n] : std::string(); },
      [](std::chrono::milliseconds) { return true; }});
  auto attempt = std::async(std::launch::async, [&] { return config.InitCZK(); });
  // Interrupt is meant to meet a call that is already waiting. Called earlier, it would only test
  // the refusal of new attempts.
  authWaits.get_future().wait();
  // Only Close on the store releases AddAuth, so Interrupt has to reach the client while InitCZK
  // is still blocked in it on the other thread.
  config.Interrupt();
  const errors::Err err = attempt.get();
  EXPECT_EQ(zk::CodeOf(err), zk::Code::kClosing) << errors::Text(err);
  EXPECT_EQ(config.Handle(), nullptr);
  const errors::Err later = config.InitCZK();
  // The refusal has its own kind, kCancelled, unlike the kClosing of the attempt that was cut off.
  // As it is not transient, a caller that repeats transient failures stops here.
  EXPECT_EQ(errors::KindOf(later), errors::Kind::kCancelled) << errors::Text(later);
  EXPECT_FALSE(ConfigStore::Transient(later));
}

TEST_F(ConfigTest, ConfiguredOnlyWithAServerList) {
  env_.erase("ZK_URI");
  EXPECT_FALSE(Config().Configured());
  // Set on the same ConfigStore: Configured looks the variable up on each call and does not
  // remember the first answer.
  env_["ZK_URI"] = "zk1:2181";
  EXPECT_TRUE(Config().Configured());
}

}  // namespace config_store
