// Host selection of the store client on a scripted clock, with every host's
// answers scripted by a fake transport: which host each request and probe
// goes to, when a host is left and taken back, and the store's verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "metrics/metrics.h"
#include "search_store/http_client.h"
#include "search_store/search_store.h"

namespace {

using namespace search_store;
using namespace std::chrono_literals;
using testsupport::LogCapture;

// Exchange turns these into results: kOk is status 200 with the body {}, kCutShort is status 200
// whose body could not be read, and kNoAnswer carries just an error, with neither status nor
// outcome set.
enum class Answer { kOk, kNoAnswer, kStatus503, kStatus404, kCutShort };

// Every host of the list answers as its script says (kOk until told
// otherwise), to probes and requests alike, and every exchange is recorded.
class ScriptedHosts final : public detail::Transport {
 public:
  // The host is kept without scheme and path, so that it compares equal to an entry of the
  // client's list such as "a:1". The limit is the wait the client asked for, not the time that
  // passed.
  struct Seen {
    std::string method;
    std::string host;
    std::chrono::milliseconds limit;
  };

  // The script is looked up anew in each exchange, so a change applies from the next one on, and
  // also to a probe that is being held at that moment.
  void Set(const std::string& host, Answer a) {
    std::lock_guard lk(mu_);
    script_[host] = a;
  }

  // Probes of `host` wait until Release (bounded: a faulty test must not
  // hang).
  void HoldProbesOf(const std::string& host) {
    // One host can be held at a time; a second call replaces the first. The arrival flag is reset
    // so that WaitForHeldProbe does not report a probe from an earlier hold.
    std::lock_guard lk(mu_);
    held_ = host;
    heldArrived_ = false;
  }
  // False means that no probe came within 20 s. A probe that arrived before this call still
  // counts, because the flag is tested before waiting.
  bool WaitForHeldProbe() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [this] { return heldArrived_; });
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_.clear();
    }
    // Two kinds of waiters share the condition variable: the test waiting for an arrival and the
    // held probe waiting for its release. Hence notify_all, with each wait testing its own
    // condition.
    cv_.notify_all();
  }

  std::string_view Scheme() const override { return "http"; }

  detail::HttpResult Exchange(std::string_view method, const std::string& url, std::string_view,
                              const char*, std::chrono::milliseconds limit,
                              std::stop_token) override {
    std::string host = url.substr(std::string("http://").size());
    host = host.substr(0, host.find('/'));
    Answer a = Answer::kOk;
    {
      std::unique_lock lk(mu_);
      // Recorded before the hold below, so that Probes already counts a probe which is still
      // waiting for its answer.
      seen_.push_back({std::string(method), host, limit});
      if (method == "HEAD" && host == held_) {
        heldArrived_ = true;
        cv_.notify_all();
        // The wait gives up the mutex, so other threads can exchange with other hosts, change the
        // script or read the record meanwhile.
        cv_.wait_for(lk, 20s, [&] { return held_ != host; });
      }
      // Read after the hold and copied under the lock: the answer is the one scripted at release
      // time, and building the result needs no lock.
      if (auto it = script_.find(host); it != script_.end()) a = it->second;
    }
    detail::HttpResult r;
    switch (a) {
      case Answer::kOk:
        r.outcome = detail::HttpResult::Outcome::kAnswered;
        r.status = 200;
        r.body = "{}";
        break;
      case Answer::kStatus503:
      case Answer::kStatus404:
        r.outcome = detail::HttpResult::Outcome::kAnswered;
        r.status = a == Answer::kStatus503 ? 503 : 404;
        break;
      case Answer::kCutShort:
        r.outcome = detail::HttpResult::Outcome::kBodyUnreadable;
        r.status = 200;
        r.err = errors::Plain("answer cut short by " + host);
        break;
      // The outcome keeps its initial value here. The host in the error text lets a test tell
      // whose failure ended up in the verdict.
      case Answer::kNoAnswer: r.err = errors::Plain("connection refused by " + host); break;
    }
    return r;
  }

  std::vector<Seen> SeenSince(std::size_t from) const {
    std::lock_guard lk(mu_);
    // A start beyond the end is clamped and gives an empty list. The result is a copy, so callers
    // walk it without the lock.
    return {seen_.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen_.size())), seen_.end()};
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  int Probes(const std::string& host) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& s : seen_) n += s.method == "HEAD" && s.host == host;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;
  bool heldArrived_ = false;
  std::map<std::string, Answer> script_;
  std::vector<Seen> seen_;
};

class HostSelectionTest : public ::testing::Test {
 protected:
  // Takes the current `hosts`, so a test that replaces the transport must do so before calling
  // this. The client's clock refers to the fixture, which must outlive it. The 7 s answer wait
  // differs from the default of 30 s, so a limit of 7 s shows that the setting was used.
  std::unique_ptr<OpenSearch> Client(const std::string& uris,
                                     HostPolicy policy = HostPolicy::kFirst) {
    Deps d = Deps::Default();
    // Time moves only when a test sets nowSec. The added hour keeps the scripted zero away from a
    // default time_point, which thus lies in the past instead of being now.
    d.now = [this] { return std::chrono::steady_clock::time_point{} + 1h + nowSec.load() * 1s; };
    d.transport = hosts;
    auto os = std::make_unique<OpenSearch>(std::move(d));
    os->SetConfig(OSConfig{uris, false});
    os->SetStoreSettings(StoreSettings{policy, 7s});
    return os;
  }

  // Sends one search; the host it went to ("" when it was not sent).
  std::string Send(OpenSearch& os) {
    // Exec may probe before it sends, so the record is searched from this point for the first POST
    // and HEAD entries are passed over. Another thread sending at the same time would spoil the
    // result.
    const std::size_t before = hosts->Size();
    OSSearchRequest req;
    req.Index = "i";
    req.Query = "{}";
    os.Exec(req);
    for (const auto& s : hosts->SeenSince(before)) {
      if (s.method == "POST") return s.host;
    }
    return "";
  }

  LogCapture logs;
  // Atomic because a test may run a probing thread that reads the clock beside the main one.
  std::atomic<std::int64_t> nowSec{0};
  std::shared_ptr<ScriptedHosts> hosts = std::make_shared<ScriptedHosts>();
};

// What one answer of the preferred host does to the next two requests.
TEST_F(HostSelectionTest, WhatAnAnswerOfTheChosenHostDoesToTheNextRequests) {
  struct Case {
    const char* name;
    Answer answer;
    const char* next;       // the next request's host
    const char* afterThat;  // the one after
    bool firstStaysLive;
  };
  const Case cases[] = {
      {"no answer: left at once", Answer::kNoAnswer, "b:1", "b:1", false},
      {"5xx: the retry goes elsewhere, the host stays", Answer::kStatus503, "b:1", "a:1", true},
      {"answer cut short: like a 5xx", Answer::kCutShort, "b:1", "a:1", true},
      {"4xx: the host answered", Answer::kStatus404, "a:1", "a:1", true},
      {"2xx", Answer::kOk, "a:1", "a:1", true},
  };
  // Traced for 503: the second request meets the failure at a:1, the third goes to b:1 and the
  // fourth is back at a:1, which never left the live list. With no answer, both later requests go
  // to b:1.
  for (const auto& c : cases) {
    // A new transport and a new client for each row, so that no failure, script or record carries
    // over from the row before.
    hosts = std::make_shared<ScriptedHosts>();
    auto os = Client("a:1,b:1");
    ASSERT_EQ(os->ProbeHosts(), nullptr) << c.name;
    ASSERT_EQ(Send(*os), "a:1") << c.name;
    hosts->Set("a:1", c.answer);
    ASSERT_EQ(Send(*os), "a:1") << c.name;
    hosts->Set("a:1", Answer::kOk);  // no probe is due within the same second
    EXPECT_EQ(Send(*os), c.next) << c.name;
    EXPECT_EQ(Send(*os), c.afterThat) << c.name;
    const auto live = os->LiveHosts();
    EXPECT_EQ(std::find(live.begin(), live.end(), "a:1") != live.end(), c.firstStaysLive) << c.name;
    EXPECT_EQ(os->ProbeHosts(), nullptr) << c.name << ": one host's loss never makes it down";
  }
}

TEST_F(HostSelectionTest, ADownHostIsProbedWithBackoffAndTakenBackWhenItAnswers) {
  auto os = Client("a:1,b:1");
  ASSERT_EQ(Send(*os), "a:1");
  hosts->Set("a:1", Answer::kNoAnswer);
  ASSERT_EQ(Send(*os), "a:1");  // no answer: a leaves at t=0
  std::vector<std::int64_t> probedAt;
  // The fixture's clock is itself the loop variable, and one request is sent per second. Requests
  // alone drive the probing here, as ProbeHosts is not called; each must still reach b:1 while a:1
  // fails its probes.
  for (nowSec = 0; nowSec <= 200; ++nowSec) {
    const int before = hosts->Probes("a:1");
    EXPECT_EQ(Send(*os), "b:1") << "t=" << nowSec.load();
    if (hosts->Probes("a:1") > before) probedAt.push_back(nowSec.load());
  }
  // 1 s after the failure, then 2, 4, ... capped at 60 s apart.
  EXPECT_EQ(probedAt, (std::vector<std::int64_t>{1, 3, 7, 15, 31, 63, 123, 183}));

  // The last failed probe was at 183, so the next is due at 183 + 60 = 243. At 242 the host would
  // already answer, but nobody asks it yet.
  hosts->Set("a:1", Answer::kOk);
  nowSec = 242;
  EXPECT_EQ(Send(*os), "b:1");
  nowSec = 243;
  EXPECT_EQ(Send(*os), "a:1") << "the earlier host is preferred once it answers";
  EXPECT_EQ(os->Host(), "a:1");
}

TEST_F(HostSelectionTest, HostsAreTakenBackInListOrder) {
  auto os = Client("a:1,b:1,c:1");
  ASSERT_EQ(Send(*os), "a:1");
  hosts->Set("a:1", Answer::kNoAnswer);
  hosts->Set("b:1", Answer::kNoAnswer);
  ASSERT_EQ(Send(*os), "a:1");  // no answer: a leaves
  EXPECT_EQ(Send(*os), "c:1") << "b, probed next, does not answer either";
  hosts->Set("b:1", Answer::kOk);
  // Both lost hosts are due one second after their failure. Only b:1 answers now; a:1 fails again
  // and its pause doubles to 2 s, which makes 3 the next useful time.
  nowSec = 1;
  EXPECT_EQ(Send(*os), "b:1") << "b is back and before c";
  hosts->Set("a:1", Answer::kOk);
  nowSec = 3;  // a's second probe (a failed its first at t=1)
  EXPECT_EQ(Send(*os), "a:1");
  // The hosts came back as b:1 and then a:1, yet the live list keeps the configured order.
  EXPECT_EQ(os->LiveHosts(), (std::vector<std::string>{"a:1", "b:1", "c:1"}));
}

TEST_F(HostSelectionTest, RoundRobinSpreadsOverTheLiveHostsOnly) {
  auto os = Client("a:1,b:1,c:1", HostPolicy::kRoundRobin);
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  // Six divides evenly by three hosts and by two, so the counts do not depend on whose turn comes
  // first.
  auto sendSix = [&] {
    std::map<std::string, int> n;
    for (int i = 0; i < 6; ++i) ++n[Send(*os)];
    return n;
  };
  EXPECT_EQ(sendSix(), (std::map<std::string, int>{{"a:1", 2}, {"b:1", 2}, {"c:1", 2}}));
  hosts->Set("b:1", Answer::kNoAnswer);
  // A host leaves when a request meets its failure, and the turn at this point depends on the
  // sends before. The request that returns "b:1" is the one that fails there.
  while (Send(*os) != "b:1") {
  }
  EXPECT_EQ(sendSix(), (std::map<std::string, int>{{"a:1", 3}, {"c:1", 3}}));
  hosts->Set("b:1", Answer::kOk);
  // The pause of one second has passed, so ProbeHosts alone takes b:1 back, with no request
  // needed.
  nowSec = 1;
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  EXPECT_EQ(sendSix(), (std::map<std::string, int>{{"a:1", 2}, {"b:1", 2}, {"c:1", 2}}));
}

TEST_F(HostSelectionTest, WithEveryHostDownTheStoreIsDown) {
  auto os = Client("a:1,b:1");
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  hosts->Set("a:1", Answer::kNoAnswer);
  ASSERT_EQ(Send(*os), "a:1");
  EXPECT_EQ(os->ProbeHosts(), nullptr) << "b answers its probe";
  EXPECT_EQ(os->LiveHosts(), std::vector<std::string>{"b:1"});
  hosts->Set("b:1", Answer::kNoAnswer);
  ASSERT_EQ(Send(*os), "b:1");
  // Nothing is live any more, so the call returns an error. Its text ends with the failure of b:1,
  // the host lost last, and LastVerdict hands out the same verdict afterwards.
  errors::Err verdict = os->ProbeHosts();
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->Error(),
            "ErrOSInitFailed: Opensearch validate request failed., connection refused by b:1");
  EXPECT_EQ(os->LastVerdict(), verdict);

  // The clock still stands at 0 and both hosts are due at 1 at the earliest. The request therefore
  // fails without any exchange, which Send reports as "".
  const std::size_t before = hosts->Size();
  EXPECT_EQ(Send(*os), "");
  EXPECT_EQ(hosts->SeenSince(before).size(), 0u) << "nothing is sent or probed before the pause";
  EXPECT_TRUE(logs.HasPrefix("error", "Unable to get opensearch host URI: ErrOSInitFailed"));

  // a:1 stays silent; one answering host is enough to bring the store back.
  hosts->Set("b:1", Answer::kOk);
  nowSec = 1;
  EXPECT_EQ(os->ProbeHosts(), nullptr);
  EXPECT_EQ(Send(*os), "b:1");
}

// While one caller probes a host, the others neither probe it too nor wait
// for that probe: they go on with what is live.
TEST_F(HostSelectionTest, AHostUnderProbeIsNotProbedByOtherCallers) {
  struct Case {
    const char* name;
    std::function<void(OpenSearch&)> makeDue;  // a:1 must be due for a probe afterwards
    const char* otherCallersUse;
  };
  const Case cases[] = {
      {"a down host whose pause has passed",
       [&](OpenSearch& os) {
         // The first turn of a fresh round-robin client must be a:1 for this to work: the request
         // fails there and its probe falls due at 1 s. A host still live would not be due before
         // 60 s.
         hosts->Set("a:1", Answer::kNoAnswer);
         Send(os);
         nowSec = 1;
       },
       "b:1"},
      {"a live host without success for 60 s", [&](OpenSearch&) { nowSec = 60; }, "a:1"},
  };
  for (const auto& c : cases) {
    hosts = std::make_shared<ScriptedHosts>();
    nowSec = 0;
    auto os = Client("a:1,b:1", HostPolicy::kRoundRobin);
    ASSERT_EQ(os->ProbeHosts(), nullptr) << c.name;  // both live
    c.makeDue(*os);
    hosts->Set("a:1", Answer::kOk);
    // Counted after the preparation, whose own probes of a:1 must not enter the comparison.
    const int before = hosts->Probes("a:1");
    hosts->HoldProbesOf("a:1");
    std::thread prober([&] { os->ProbeHosts(); });
    ASSERT_TRUE(hosts->WaitForHeldProbe()) << c.name;
    // These calls run while the other thread is stuck in its probe of a:1. They succeed on what is
    // live, and the count below rises by the held probe alone.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(os->ProbeHosts(), nullptr) << c.name;
    EXPECT_EQ(hosts->Probes("a:1"), before + 1) << c.name;
    hosts->Release();
    // The outcome of the probe reaches the live list in the other thread, so the list is read
    // after the join.
    prober.join();
    EXPECT_EQ(os->LiveHosts(), (std::vector<std::string>{"a:1", "b:1"})) << c.name;
  }
}

TEST_F(HostSelectionTest, HowLongEachExchangeWaitsForItsAnswer) {
  struct Case {
    const char* name;
    // The requests belong to the test and outlive the table; the functions just lend pointers.
    // Null stands for the row that sends nothing beyond the probe.
    std::function<OSRequest*()> make;
    const char* method;
    std::chrono::milliseconds want;
  };
  OSSearchRequest search;
  search.Index = "i";
  search.Query = "{}";
  OSUpdateByQueryRequest byQuery;
  byQuery.Index = "i";
  byQuery.Query = R"({"query":{"match_all":{}}})";
  OSIndexRefreshRequest refresh;
  refresh.Index = "i";
  OSBulkRequest bulk;
  bulk.Add(OSUpsertRequest("i", "1", "{}"));
  const Case cases[] = {
      {"probe", [] { return nullptr; }, "HEAD", 7s},
      {"search", [&] { return &search; }, "POST", 7s},
      {"refresh", [&] { return &refresh; }, "POST", 7s},
      {"bulk", [&] { return &bulk; }, "POST", 7s},
      {"update by query walks the index", [&] { return &byQuery; }, "POST", 300s},
  };
  for (const auto& c : cases) {
    hosts = std::make_shared<ScriptedHosts>();
    auto os = Client("a:1");
    ASSERT_EQ(os->ProbeHosts(), nullptr);
    if (OSRequest* req = c.make()) os->Exec(*req);
    // The record starts with the HEAD of ProbeHosts, so the last entry is the exchange under test:
    // the POST, or that HEAD itself in the first row.
    const auto seen = hosts->SeenSince(0);
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().method, c.method) << c.name;
    EXPECT_EQ(seen.back().limit, c.want) << c.name;
  }
}

TEST_F(HostSelectionTest, TheHostUpGaugeFollowsTheHosts) {
  // These host names appear in no other test here, since the gauges are read from a registry that
  // is not created per test and could hold values for "a:1" from elsewhere.
  auto os = Client("gauge-a:1,gauge-b:1", HostPolicy::kRoundRobin);
  auto exposed = [] { return metrics::Registry().Expose(); };
  ASSERT_EQ(os->ProbeHosts(), nullptr);
  EXPECT_NE(exposed().find("search_store_host_up{host=\"gauge-a:1\"} 1"), std::string::npos);
  EXPECT_NE(exposed().find("search_store_host_up{host=\"gauge-b:1\"} 1"), std::string::npos);
  hosts->Set("gauge-a:1", Answer::kNoAnswer);
  while (Send(*os) != "gauge-a:1") {
  }
  EXPECT_NE(exposed().find("search_store_host_up{host=\"gauge-a:1\"} 0"), std::string::npos);
  EXPECT_NE(exposed().find("search_store_host_up{host=\"gauge-b:1\"} 1"), std::string::npos);
}

TEST_F(HostSelectionTest, TheHostsAreShownDownFromInitOn) {
  ::setenv("OS_URI", "init-a:1,init-b:1", 1);
  ::setenv("OS_SECURE_MODE", "no", 1);
  // Built without Client, because the host list has to come from the environment through Init. The
  // variables are removed before the first assertion, so a failure does not leave them set for
  // later tests.
  Deps d = Deps::Default();
  d.transport = hosts;
  OpenSearch os(std::move(d));
  const errors::Err err = os.Init();
  ::unsetenv("OS_URI");
  ::unsetenv("OS_SECURE_MODE");
  ASSERT_EQ(err, nullptr);
  const std::string exposed = metrics::Registry().Expose();
  EXPECT_NE(exposed.find("search_store_host_up{host=\"init-a:1\"} 0"), std::string::npos);
  EXPECT_NE(exposed.find("search_store_host_up{host=\"init-b:1\"} 0"), std::string::npos);
  EXPECT_EQ(hosts->Size(), 0u) << "Init probes nothing";
}

TEST(StoreSettingsTest, FromTheEnvironment) {
  struct Case {
    const char* policy;
    const char* wait;
    HostPolicy wantPolicy;
    std::chrono::seconds wantWait;
    const char* wantWarning;  // "" for none
  };
  // Unset and empty both give the defaults silently. The bounds 1 and 3600 are accepted and their
  // neighbours 0 and 3601 refused; a refused value falls back to the default with a warning rather
  // than to the nearest bound.
  const Case cases[] = {
      {nullptr, nullptr, HostPolicy::kFirst, 30s, ""},
      {"", "", HostPolicy::kFirst, 30s, ""},
      {"first", "1", HostPolicy::kFirst, 1s, ""},
      {"round-robin", "3600", HostPolicy::kRoundRobin, 3600s, ""},
      {"roundrobin", nullptr, HostPolicy::kFirst, 30s,
       "AGGREGATOR_STORE_HOST_POLICY=roundrobin is neither \"first\" nor \"round-robin\", "
       "using first"},
      {"First", nullptr, HostPolicy::kFirst, 30s, "AGGREGATOR_STORE_HOST_POLICY=First"},
      {nullptr, "0", HostPolicy::kFirst, 30s,
       "AGGREGATOR_STORE_ANSWER_TIMEOUT=0 is not a number of seconds in 1..3600, using 30"},
      {nullptr, "3601", HostPolicy::kFirst, 30s, "AGGREGATOR_STORE_ANSWER_TIMEOUT=3601"},
      {nullptr, "1.5", HostPolicy::kFirst, 30s, "AGGREGATOR_STORE_ANSWER_TIMEOUT=1.5"},
      {nullptr, "-5", HostPolicy::kFirst, 30s, "AGGREGATOR_STORE_ANSWER_TIMEOUT=-5"},
      {nullptr, "10s", HostPolicy::kFirst, 30s, "AGGREGATOR_STORE_ANSWER_TIMEOUT=10s"},
  };
  for (const auto& c : cases) {
    // One capture per row, so that a warning from an earlier row cannot satisfy or break this one.
    LogCapture logs;
    const std::string name =
        std::string(c.policy ? c.policy : "(unset)") + "/" + (c.wait ? c.wait : "(unset)");
    // Settings are read through a lookup function, so the table feeds values without touching the
    // process environment. Null means unset.
    const StoreSettings s = StoreSettings::From([&](const char* var) -> const char* {
      if (std::string_view(var) == "AGGREGATOR_STORE_HOST_POLICY") return c.policy;
      if (std::string_view(var) == "AGGREGATOR_STORE_ANSWER_TIMEOUT") return c.wait;
      return nullptr;
    });
    EXPECT_EQ(s.policy, c.wantPolicy) << name;
    EXPECT_EQ(s.answerWait, c.wantWait) << name;
    // Compared by prefix, so a row may give just the start of the text, up to the refused value.
    if (*c.wantWarning != '\0') {
      EXPECT_TRUE(logs.HasPrefix("warning", c.wantWarning)) << name;
    } else {
      EXPECT_FALSE(logs.HasPrefix("warning", "AGGREGATOR_STORE_")) << name;
    }
  }
  EXPECT_EQ(HostPolicyName(HostPolicy::kFirst), "first");
  EXPECT_EQ(HostPolicyName(HostPolicy::kRoundRobin), "round-robin");
}

}  // namespace
