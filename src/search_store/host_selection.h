// Which host of the search store's list a request goes to.
//
// The list's hosts are each live or down. A host becomes live when it answers
// a HEAD probe of the root with 200 (or a request with 2xx), and down when a
// request or a probe gets no HTTP answer from it at all, or a probe answers
// with another status. A down host is probed again after 1 s, then after 2,
// 4, ... up to 60 s between probes, and is taken back as soon as it answers.
// A 5xx answer to a request leaves its host live (a 503 during an election is
// cluster-wide) but sends the next request to the next live host.
//
// With the "first" policy every request goes to the earliest live host in list
// order, so an earlier host that comes back is preferred again; the hosts
// after it are asked only when needed. With "round-robin" every host is asked
// and the requests take the live hosts in turn.
//
// Thread-safe. The state is kept under one short lock; probes run outside it,
// so a request never waits for another thread's probe or request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "locking/mutex.h"

namespace metrics {
class Gauge;
}

namespace search_store {

enum class HostPolicy { kFirst, kRoundRobin };

// "first" or "round-robin", as the setting spells it.
std::string_view HostPolicyName(HostPolicy policy);

// How long an ordinary request waits for its answer (the whole exchange).
inline constexpr std::chrono::seconds kDefaultAnswerWait{30};

// The environment's say on host selection, read once by the entry.
struct StoreSettings {
  // AGGREGATOR_STORE_HOST_POLICY: "first" (default) or "round-robin"; another
  // value is logged and "first" kept.
  HostPolicy policy = HostPolicy::kFirst;
  // AGGREGATOR_STORE_ANSWER_TIMEOUT: whole seconds, 1 to 3600 (default 30);
  // another value is logged and the default kept.
  std::chrono::seconds answerWait = kDefaultAnswerWait;

  // `getenv` looks a variable up (nullptr: not set); std::getenv for the
  // service.
  static StoreSettings From(const std::function<const char*(const char*)>& getenv);
};

namespace detail {

// What one HEAD probe of a host came to.
struct ProbeResult {
  bool up = false;  // answered 200
  errors::Err err;  // set when no HTTP answer came; none when another status came
};

// How a request's exchange with its host ended, as far as selection cares.
enum class Exchange {
  kSucceeded,    // a 2xx answer read whole: the host is live
  kOtherStatus,  // 1xx, 3xx, 4xx: the host answered; nothing changes
  kServerError,  // 5xx or an answer cut short: the next request goes elsewhere
  kNoAnswer,     // refused, reset, connect or answer time limit: the host is down
};

class HostSelection {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Probe = std::function<ProbeResult(const std::string& host)>;

  // One entry of the list; `refused` is set for an entry that can never be
  // asked (a path, credentials or spaces in it): it is never probed.
  struct Entry {
    std::string host;
    errors::Err refused;
  };

  // The host a request goes to; handed back with its outcome.
  struct Choice {
    std::string host;
    std::size_t index = 0;
    std::uint64_t generation = 0;
  };

  // Pause before the first probe of a host that went down, doubled after
  // every probe that fails, capped.
  static constexpr std::chrono::seconds kFirstProbeDelay{1};
  static constexpr std::chrono::seconds kMaxProbeDelay{60};
  // With no success for this long, live hosts are probed again, so that a
  // store that went away while nothing was sent is noticed.
  static constexpr std::chrono::seconds kFreshness{60};

  explicit HostSelection(Clock now);
  HostSelection(const HostSelection&) = delete;
  HostSelection& operator=(const HostSelection&) = delete;

  void SetPolicy(HostPolicy policy);
  HostPolicy Policy() const;

  // Takes the list `uris` (as configured); `parse` makes its entries and is
  // called only when the list differs from the one held, whose hosts' state
  // is kept otherwise.
  void SetList(const std::string& uris, const std::function<std::vector<Entry>()>& parse);

  // Probes the hosts that are due, in list order: a down host whose pause has
  // passed (or that was never asked), and a live one after kFreshness without
  // any success. With "first" the walk ends at the first live host. Returns
  // none when a host is live, else the verdict: ErrOSInitFailed "Opensearch
  // validate request failed." with the last entry's error as cause when that
  // entry gave no HTTP answer.
  errors::Err Ensure(const Probe& probe);

  // The host for the next request; nullopt when no host is live.
  std::optional<Choice> Choose();

  // The outcome of a request sent to `choice`; `err` is the failure for
  // kNoAnswer.
  void Report(const Choice& choice, Exchange outcome, const errors::Err& err);

  // The stored verdict, without probing: none while a host is live (or
  // before the first probe).
  errors::Err Verdict() const;

  // The host the next request would go to under the policy (the last one
  // chosen while none is live); "" before any host was live.
  std::string Current() const;

  // The hosts taken as live, in list order.
  std::vector<std::string> LiveHosts() const;

 private:
  struct Host {
    std::string name;
    errors::Err refused;
    bool live = false;
    bool asked = false;    // probed or sent to at least once
    bool probing = false;  // a thread probes this down host now
    std::chrono::seconds delay{0};
    std::chrono::steady_clock::time_point nextProbe{};
    errors::Err err;  // why it is down when it gave no HTTP answer
    metrics::Gauge* up = nullptr;
  };

  bool AnyLive() const AGG_REQUIRES(mu_);
  std::optional<std::size_t> NextLive(std::size_t from) const AGG_REQUIRES(mu_);
  void MarkLive(Host& h) AGG_REQUIRES(mu_);
  void MarkDown(Host& h, errors::Err err, std::chrono::steady_clock::time_point now)
      AGG_REQUIRES(mu_);
  errors::Err NewVerdict() const AGG_REQUIRES(mu_);
  void FollowPolicy() AGG_REQUIRES(mu_);

  Clock now_;
  mutable locking::Mutex mu_;
  HostPolicy policy_ AGG_GUARDED_BY(mu_) = HostPolicy::kFirst;
  std::string uris_ AGG_GUARDED_BY(mu_);
  std::vector<Host> hosts_ AGG_GUARDED_BY(mu_);
  std::uint64_t generation_ AGG_GUARDED_BY(mu_) = 0;  // bumped with every new list
  std::size_t current_ AGG_GUARDED_BY(mu_) = 0;       // meaningful once chosen_
  bool chosen_ AGG_GUARDED_BY(mu_) = false;
  std::size_t cursor_ AGG_GUARDED_BY(mu_) = 0;            // round-robin's next start
  std::optional<std::size_t> avoid_ AGG_GUARDED_BY(mu_);  // host the next pick passes over
  std::optional<std::chrono::steady_clock::time_point> lastSuccess_ AGG_GUARDED_BY(mu_);
  errors::Err verdict_ AGG_GUARDED_BY(mu_);
};

}  // namespace detail
}  // namespace search_store
