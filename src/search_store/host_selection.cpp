/*
 * Keeps the live or down state of the configured store hosts and picks one for each request.
 * SetList installs the entries, Ensure probes those that are due, Choose hands out a host, and
 * Report brings the outcome back to that host's state. A Choice carries an index and the list's
 * generation, so an outcome that arrives after the list was replaced is dropped instead of being
 * booked on another host. The private helpers expect mu_ to be held already.
 */
#include "search_store/host_selection.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "logging/logging.h"
#include "metrics/metrics.h"

namespace search_store {
namespace {

const logging::LogFields kSettingsLog{logging::mod::ELASTICSEARCH, logging::op::INIT};

constexpr long kMaxAnswerWaitSeconds = 3600;

// Unset and empty both mean the default, without a warning. The match is exact, so "Round-Robin"
// is logged and gives kFirst.
HostPolicy HostPolicyFrom(const char* raw) {
  if (raw == nullptr || *raw == '\0') return HostPolicy::kFirst;
  const std::string_view v = raw;
  if (v == "round-robin") return HostPolicy::kRoundRobin;
  if (v != "first") {
    kSettingsLog.WarnAlwaysf(
        "AGGREGATOR_STORE_HOST_POLICY=%s is neither \"first\" nor \"round-robin\", using first", v);
  }
  return HostPolicy::kFirst;
}

std::chrono::seconds AnswerWaitFrom(const char* raw) {
  if (raw == nullptr || *raw == '\0') return kDefaultAnswerWait;
  const std::string_view v = raw;
  long secs = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The number must fill the whole text: "30s" stops before the end and is rejected, as are "0",
  // "3601" and a value too large for long.
  if (ec != std::errc() || end != v.data() + v.size() || secs < 1 || secs > kMaxAnswerWaitSeconds) {
    kSettingsLog.WarnAlwaysf(
        "AGGREGATOR_STORE_ANSWER_TIMEOUT=%s is not a number of seconds in 1..%d, using %d", v,
        kMaxAnswerWaitSeconds, kDefaultAnswerWait.count());
    return kDefaultAnswerWait;
  }
  return std::chrono::seconds(secs);
}

metrics::Gauge& HostUpGauge(const std::string& host) {
  return metrics::Registry().Gauge("search_store_host_up",
                                   "1 while host selection takes the search store host as live",
                                   {{"host", host}});
}

}  // namespace

std::string_view HostPolicyName(HostPolicy policy) {
  switch (policy) {
    case HostPolicy::kFirst: return "first";
    case HostPolicy::kRoundRobin: return "round-robin";
  }
  // Reached only by a value outside the enumerators.
  return "first";
}

StoreSettings StoreSettings::From(const std::function<const char*(const char*)>& getenv) {
  StoreSettings s;
  s.policy = HostPolicyFrom(getenv("AGGREGATOR_STORE_HOST_POLICY"));
  s.answerWait = AnswerWaitFrom(getenv("AGGREGATOR_STORE_ANSWER_TIMEOUT"));
  return s;
}

namespace detail {

HostSelection::HostSelection(Clock now) : now_(std::move(now)) {}

void HostSelection::SetPolicy(HostPolicy policy) {
  locking::MutexLock lk(mu_);
  policy_ = policy;
  // Moves the current host at once, so that Current() answers under the new policy before the next
  // request.
  FollowPolicy();
}

HostPolicy HostSelection::Policy() const {
  locking::MutexLock lk(mu_);
  return policy_;
}

void HostSelection::SetList(const std::string& uris,
                            const std::function<std::vector<Entry>()>& parse) {
  locking::MutexLock lk(mu_);
  // The generation test lets the very first list through even when it is empty and so equals the
  // initial uris_.
  if (generation_ != 0 && uris == uris_) return;
  std::vector<Entry> entries = parse();
  std::vector<Host> hosts;
  hosts.reserve(entries.size());
  for (auto& e : entries) {
    Host h;
    h.name = std::move(e.host);
    h.refused = e.refused;
    // A refused entry keeps its reason as its failure too, so NewVerdict can name it as the cause
    // when it is last in the list.
    h.err = std::move(e.refused);
    if (!h.refused) {
      h.up = &HostUpGauge(h.name);
      h.up->Set(0);
    }
    hosts.push_back(std::move(h));
  }
  // A host that left the list is no longer live for anyone.
  for (const Host& old : hosts_) {
    if (old.up != nullptr &&
        std::none_of(hosts.begin(), hosts.end(), [&](const Host& h) { return h.up == old.up; })) {
      old.up->Set(0);
    }
  }
  hosts_ = std::move(hosts);
  uris_ = uris;
  // Tells walks and requests still under way that their indexes belong to the old list. The fields
  // reset below hold positions in that list, or a success of one of its hosts.
  ++generation_;
  current_ = 0;
  chosen_ = false;
  cursor_ = 0;
  avoid_.reset();
  lastSuccess_.reset();
}

errors::Err HostSelection::Ensure(const Probe& probe) {
  bool probed = false;
  std::uint64_t generation = 0;
  {
    locking::MutexLock lk(mu_);
    generation = generation_;
  }
  for (std::size_t i = 0;; ++i) {
    std::string name;
    bool claimed = false;
    {
      locking::MutexLock lk(mu_);
      // The lock was free during the last probe, so the list may have been replaced since; index i
      // would then mean another host.
      if (generation_ != generation || i >= hosts_.size()) break;
      // "first": an earlier live host ends the walk, as the first 200 did;
      // one that the next request passes over (it answered 5xx) does not,
      // so that the retry finds another host.
      if (policy_ == HostPolicy::kFirst) {
        bool found = false;
        // An empty avoid_ differs from every k, so any earlier live host ends the walk. If host 0
        // is live but avoided, the walk goes on and host 1 is probed when due.
        for (std::size_t k = 0; k < i && !found; ++k) found = hosts_[k].live && avoid_ != k;
        if (found) break;
      }
      Host& h = hosts_[i];
      if (h.refused) continue;
      const auto now = now_();
      // One thread probes a host that was asked before; the others go on
      // with what is live meanwhile, without waiting for that probe (a
      // live host under probe stays live for them until it fails).
      bool due = false;
      if (!h.asked) {
        due = true;  // never asked: whoever comes first probes it
      } else if (h.live) {
        // lastSuccess_ is shared by all hosts, so one live host that answers its probe also spares
        // the live ones after it in this walk.
        due = !h.probing && (!lastSuccess_ || now - *lastSuccess_ >= kFreshness);
      } else {
        due = !h.probing && now >= h.nextProbe;
      }
      if (!due) continue;
      // A first probe is not claimed: threads that arrive together may each probe the new host,
      // instead of finding nothing live and failing while one of them asks.
      claimed = h.asked;
      if (claimed) h.probing = true;
      name = h.name;
    }
    const ProbeResult r = probe(name);
    probed = true;
    locking::MutexLock lk(mu_);
    if (generation_ != generation) break;
    Host& h = hosts_[i];
    if (claimed) h.probing = false;
    if (r.up) {
      MarkLive(h);
      lastSuccess_ = now_();
    } else {
      // The clock is read again after the probe, so the pause starts when the probe ended and a
      // slow failure does not use it up.
      MarkDown(h, r.err, now_());
    }
  }

  locking::MutexLock lk(mu_);
  FollowPolicy();
  if (AnyLive()) {
    verdict_ = nullptr;
    return nullptr;
  }
  // A call that probed nothing, because the hosts are pausing or under another thread's probe,
  // returns the stored verdict; one is built if none exists yet.
  if (probed || !verdict_) verdict_ = NewVerdict();
  return verdict_;
}

std::optional<HostSelection::Choice> HostSelection::Choose() {
  locking::MutexLock lk(mu_);
  const std::size_t n = hosts_.size();
  // The test for n == 0 keeps the modulo from dividing by zero on an empty list.
  auto pick = NextLive(policy_ == HostPolicy::kFirst || n == 0 ? 0 : cursor_ % n);
  if (!pick) return std::nullopt;
  std::size_t c = *pick;
  if (avoid_ && *avoid_ == c) {
    // The retry of a request that met a 5xx goes to the next live host.
    c = NextLive((c + 1) % n).value_or(c);
  }
  // The avoidance lasts for one pick, whether or not that pick met the avoided host.
  avoid_.reset();
  // With three hosts and c = 2 the cursor becomes 3, which the modulo in the next call turns into
  // 0.
  if (policy_ == HostPolicy::kRoundRobin) cursor_ = c + 1;
  current_ = c;
  chosen_ = true;
  return Choice{hosts_[c].name, c, generation_};
}

void HostSelection::Report(const Choice& choice, Exchange outcome, const errors::Err& err) {
  locking::MutexLock lk(mu_);
  if (choice.generation != generation_ || choice.index >= hosts_.size()) return;
  Host& h = hosts_[choice.index];
  switch (outcome) {
    case Exchange::kSucceeded:
      lastSuccess_ = now_();
      // Another request may have marked the host down while this one was in flight; its success
      // brings the host back without waiting for a probe.
      if (!h.live) {
        MarkLive(h);
        FollowPolicy();
        verdict_ = nullptr;
      }
      break;
    case Exchange::kOtherStatus: break;
    case Exchange::kServerError: avoid_ = choice.index; break;
    case Exchange::kNoAnswer:
      // Several requests in flight may fail together; the first one counts.
      if (h.live) {
        MarkDown(h, err, now_());
        FollowPolicy();
        // The verdict is stored here as well, so that Verdict() has a cause before the next
        // Ensure.
        if (!AnyLive()) verdict_ = NewVerdict();
      }
      break;
  }
}

errors::Err HostSelection::Verdict() const {
  locking::MutexLock lk(mu_);
  return verdict_;
}

std::string HostSelection::Current() const {
  locking::MutexLock lk(mu_);
  return chosen_ && current_ < hosts_.size() ? hosts_[current_].name : std::string();
}

std::vector<std::string> HostSelection::LiveHosts() const {
  locking::MutexLock lk(mu_);
  std::vector<std::string> live;
  for (const Host& h : hosts_) {
    if (h.live) live.push_back(h.name);
  }
  return live;
}

bool HostSelection::AnyLive() const {
  return std::any_of(hosts_.begin(), hosts_.end(), [](const Host& h) { return h.live; });
}

std::optional<std::size_t> HostSelection::NextLive(std::size_t from) const {
  const std::size_t n = hosts_.size();
  for (std::size_t k = 0; k < n; ++k) {
    // Wraps past the end: from 2 of three hosts the order is 2, 0, 1. An empty list never reaches
    // the modulo.
    const std::size_t i = (from + k) % n;
    if (hosts_[i].live) return i;
  }
  return std::nullopt;
}

void HostSelection::MarkLive(Host& h) {
  h.live = true;
  h.asked = true;
  // A zero delay makes the next failure start again at kFirstProbeDelay.
  h.delay = std::chrono::seconds(0);
  h.err = nullptr;
  if (h.up != nullptr) h.up->Set(1);
}

// Failures in a row give pauses of 1, 2, 4, 8, 16, 32 and then 60 seconds, since doubling 32 to 64
// meets the cap.
void HostSelection::MarkDown(Host& h, errors::Err err, std::chrono::steady_clock::time_point now) {
  // A host that just went down is asked again soon; one that keeps failing
  // less and less often.
  h.delay =
      h.live || h.delay.count() == 0 ? kFirstProbeDelay : std::min(h.delay * 2, kMaxProbeDelay);
  h.live = false;
  h.asked = true;
  h.err = std::move(err);
  h.nextProbe = now + h.delay;
  if (h.up != nullptr) h.up->Set(0);
}

errors::Err HostSelection::NewVerdict() const {
  // The cause is the last entry's failure when it gave no HTTP answer.
  errors::Err cause = hosts_.empty() ? nullptr : hosts_.back().err;
  return errors::New(errors::ErrOSInitFailed, "Opensearch validate request failed.", cause);
}

void HostSelection::FollowPolicy() {
  // Under kFirst the search restarts at the head of the list each time; round-robin keeps its
  // current host while that is live and otherwise moves on from there. With no live host current_
  // stays, so Current() still names the last one.
  if (policy_ == HostPolicy::kFirst || !chosen_ || current_ >= hosts_.size() ||
      !hosts_[current_].live) {
    if (auto live = NextLive(policy_ == HostPolicy::kFirst ? 0 : current_)) {
      current_ = *live;
      chosen_ = true;
    }
  }
}

}  // namespace detail
}  // namespace search_store
