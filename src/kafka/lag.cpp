#include "kafka/lag.h"

#include <librdkafka/rdkafka.h>

#include <map>
#include <optional>
#include <set>
#include <thread>

#include "kafka/client_settings.h"
#include "logging/logging.h"

namespace kafka {
namespace {

const logging::LogFields kLagLog{logging::mod::MESSAGE_QUEUE, logging::op::READ};

constexpr char kCommitted[] = "committed_offset";
constexpr char kHigh[] = "high_watermark";
constexpr char kLag[] = "partition_lag";
constexpr char kCommittedHelp[] = "The next offset to consume, as committed for the group";
constexpr char kHighHelp[] = "The partition's end: the offset the next message produced gets";
constexpr char kLagHelp[] =
    "Messages of the partition not yet committed by the group, measured on the broker";

// The client's own log is not the service's.
void QuietLog(const rd_kafka_t*, int, const char*, const char*) {}

// The client's calls behind LagQueries; a call's error makes it answer
// false (the round says which partitions went unmeasured, not why).
LagQueries ClientQueries(rd_kafka_t* rk, const std::string& topic, int timeoutMs) {
  auto fail = [](rd_kafka_resp_err_t) { return false; };
  LagQueries q;
  q.leaders = [=](std::map<std::int32_t, std::int32_t>& leaders) {
    rd_kafka_topic_t* t = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
    if (t == nullptr) return fail(rd_kafka_last_error());
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, t, &md, timeoutMs);
    rd_kafka_topic_destroy(t);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return fail(err);
    for (int i = 0; i < md->topic_cnt; ++i) {
      const rd_kafka_metadata_topic_t& mt = md->topics[i];
      for (int j = 0; j < mt.partition_cnt; ++j) {
        leaders[mt.partitions[j].id] = mt.partitions[j].leader;
      }
    }
    rd_kafka_metadata_destroy(md);
    return true;
  };
  q.watermarks = [=](std::int32_t p, std::int64_t& low, std::int64_t& high) {
    rd_kafka_resp_err_t err =
        rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &low, &high, timeoutMs);
    return err == RD_KAFKA_RESP_ERR_NO_ERROR || fail(err);
  };
  q.committed = [=](const std::vector<std::int32_t>& parts,
                    std::map<std::int32_t, std::optional<std::int64_t>>& out) {
    rd_kafka_topic_partition_list_t* list =
        rd_kafka_topic_partition_list_new(static_cast<int>(parts.size()));
    for (std::int32_t p : parts) {
      rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_INVALID;
    }
    rd_kafka_resp_err_t err = rd_kafka_committed(rk, list, timeoutMs);
    for (int i = 0; err == RD_KAFKA_RESP_ERR_NO_ERROR && i < list->cnt; ++i) {
      const rd_kafka_topic_partition_t& e = list->elems[i];
      if (e.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        fail(e.err);  // that partition alone is not answered
      } else {
        out[e.partition] = e.offset >= 0 ? std::optional<std::int64_t>(e.offset) : std::nullopt;
      }
    }
    rd_kafka_topic_partition_list_destroy(list);
    return err == RD_KAFKA_RESP_ERR_NO_ERROR || fail(err);
  };
  return q;
}

}  // namespace

// One question of a round, shared with the thread that asks it, which may
// outlive the round and the monitor.
struct LagInFlight::Question {
  // The asking thread, touched only by whoever holds the question: the
  // round, then the LagInFlight. Joined once the question returned (Settle).
  std::thread thread;
  locking::Mutex mu;
  bool done AGG_GUARDED_BY(mu) = false;
  bool ok AGG_GUARDED_BY(mu) = false;
  std::map<std::int32_t, std::int32_t> leaders AGG_GUARDED_BY(mu);
  std::map<std::int32_t, LagFigures> figures AGG_GUARDED_BY(mu);
  std::map<std::int32_t, std::optional<std::int64_t>> committed AGG_GUARDED_BY(mu);
  bool Done() {
    locking::MutexLock lk(mu);
    return done;
  }
};

namespace {

// Joins the thread of a question that returned and lets the question go;
// true when it had returned.
bool Settle(std::shared_ptr<LagInFlight::Question>& q) {
  if (!q || !q->Done()) return false;
  q->thread.join();
  q.reset();
  return true;
}

}  // namespace

// A question still out here asks a broker that died or froze, in a call
// librdkafka does not cut short (minutes, see AskLagWithin): it is left to
// return by itself, since joining it would hold its monitor's end (the
// service's stop) that long. It keeps what it reads alive meanwhile.
LagInFlight::~LagInFlight() {
  auto end = [](std::shared_ptr<Question>& q) {
    if (q && !Settle(q)) q->thread.detach();
  };
  end(metadata);
  end(committed);
  for (auto& [leader, q] : leaders) end(q);
}

namespace {

// Every question of one round, and when the last returned.
class RoundWait {
 public:
  void Started() {
    locking::MutexLock lk(mu_);
    ++open_;
  }
  void Returned() {
    {
      locking::MutexLock lk(mu_);
      --open_;
    }
    cv_.notify_all();
  }
  // Until every question returned, `until`, or a stop request.
  void Wait(std::chrono::steady_clock::time_point until, std::stop_token stop) {
    locking::UniqueLock lk(mu_);
    cv_.wait_until(lk, stop, until, [this]() AGG_REQUIRES(mu_) { return open_ == 0; });
  }

 private:
  locking::Mutex mu_;
  std::condition_variable_any cv_;
  int open_ AGG_GUARDED_BY(mu_) = 0;
};

// Asks `ask` on a thread of its own; the thread keeps the question and the
// round's wait alive for as long as it runs.
template <typename Ask>
std::shared_ptr<LagInFlight::Question> Launch(const std::shared_ptr<RoundWait>& wait, Ask ask) {
  auto q = std::make_shared<LagInFlight::Question>();
  wait->Started();
  q->thread = std::thread([q, wait, ask = std::move(ask)]() mutable {
    ask(*q);
    {
      locking::MutexLock lk(q->mu);
      q->done = true;
    }
    wait->Returned();
  });
  return q;
}

}  // namespace

std::map<std::int32_t, LagFigures> AskLagWithin(const std::function<LagQueries()>& queries,
                                                const std::vector<std::int32_t>& parts,
                                                std::chrono::milliseconds deadline,
                                                LagInFlight& inFlight, bool& failed, bool& stuck,
                                                std::stop_token stop) {
  failed = false;
  stuck = false;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The questions left out by earlier rounds that returned since.
  Settle(inFlight.metadata);
  Settle(inFlight.committed);
  for (auto it = inFlight.leaders.begin(); it != inFlight.leaders.end();) {
    it = Settle(it->second) ? inFlight.leaders.erase(it) : std::next(it);
  }

  // The leaders, asked anew (this also renews the client's own view).
  std::map<std::int32_t, std::int32_t> leaders;
  bool leadersKnown = false;
  if (!inFlight.metadata) {
    auto wait = std::make_shared<RoundWait>();
    auto q = Launch(wait, [queries](LagInFlight::Question& q) {
      std::map<std::int32_t, std::int32_t> got;
      const bool ok = queries().leaders(got);
      locking::MutexLock lk(q.mu);
      q.ok = ok;
      q.leaders = std::move(got);
    });
    wait->Wait(until, stop);
    {
      locking::MutexLock lk(q->mu);
      if (!q->done) {
        inFlight.metadata = q;
        stuck = true;
      } else if (q->ok) {
        leaders = q->leaders;
        leadersKnown = true;
      }
    }
    if (!inFlight.metadata) Settle(q);
  }
  if (!leadersKnown) failed = true;  // leaders unknown: all count as one

  // Each leader's partitions on a thread of its own (one asked after the
  // other, as AskLag does), the committed offsets on another.
  std::map<std::int32_t, std::vector<std::int32_t>> byLeader;
  for (std::int32_t p : parts) {
    auto it = leaders.find(p);
    byLeader[it == leaders.end() ? -1 : it->second].push_back(p);
  }
  auto wait = std::make_shared<RoundWait>();
  std::map<std::int32_t, std::shared_ptr<LagInFlight::Question>> asked;
  for (auto& [leader, ps] : byLeader) {
    if (inFlight.leaders.contains(leader)) {
      failed = true;  // still asked from an earlier round: not again
      continue;
    }
    asked[leader] = Launch(wait, [queries, ps = ps](LagInFlight::Question& q) {
      const LagQueries lq = queries();
      std::map<std::int32_t, LagFigures> got;
      bool ok = true;
      for (std::int32_t p : ps) {
        LagFigures f;
        if (!lq.watermarks(p, f.low, f.high)) {
          ok = false;  // its leader is silent: the rest would wait as long
          break;
        }
        got[p] = f;
      }
      locking::MutexLock lk(q.mu);
      q.ok = ok;
      q.figures = std::move(got);
    });
  }
  std::shared_ptr<LagInFlight::Question> committed;
  if (!inFlight.committed) {
    committed = Launch(wait, [queries, parts](LagInFlight::Question& q) {
      std::map<std::int32_t, std::optional<std::int64_t>> got;
      const bool ok = queries().committed(parts, got);
      locking::MutexLock lk(q.mu);
      q.ok = ok;
      q.committed = std::move(got);
    });
  } else {
    failed = true;
  }
  wait->Wait(until, stop);

  std::map<std::int32_t, LagFigures> known;
  for (auto& [leader, q] : asked) {
    {
      locking::MutexLock lk(q->mu);
      if (!q->done) {
        inFlight.leaders[leader] = q;
        stuck = true;
        failed = true;
        continue;
      }
      if (!q->ok) failed = true;
      for (auto& [p, f] : q->figures) known[p] = f;
    }
    Settle(q);
  }
  std::map<std::int32_t, std::optional<std::int64_t>> offsets;
  if (committed) {
    {
      locking::MutexLock lk(committed->mu);
      if (!committed->done) {
        inFlight.committed = committed;
        stuck = true;
        failed = true;
      } else {
        if (!committed->ok) failed = true;
        offsets = committed->committed;
      }
    }
    if (!inFlight.committed) Settle(committed);
  }
  for (auto& [p, f] : known) {
    auto c = offsets.find(p);
    if (c == offsets.end()) {
      failed = true;
      f.committedKnown = false;
    } else {
      f.committed = c->second;
    }
  }
  return known;
}

// A consumer-type handle bound to the group for its committed offsets; it
// never subscribes or is assigned anything, so it is no member of the group
// and commits nothing.
struct LagMonitor::Client {
  rd_kafka_t* rk = nullptr;
  ~Client() {
    if (rk != nullptr) rd_kafka_destroy(rk);
  }
};

LagMonitor::LagMonitor(LagSettings settings)
    : settings_(std::move(settings)),
      registry_(settings_.registry != nullptr ? *settings_.registry : metrics::Registry()) {
  // The families exist from the start; a series only once measured.
  const metrics::Labels probe = LabelsOf(-1);
  registry_.Gauge(kCommitted, kCommittedHelp, probe);
  registry_.Gauge(kHigh, kHighHelp, probe);
  registry_.Gauge(kLag, kLagHelp, probe);
  registry_.Remove(kCommitted, probe);
  registry_.Remove(kHigh, probe);
  registry_.Remove(kLag, probe);
  if (settings_.background) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

LagMonitor::~LagMonitor() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  ReleaseAll();
}

metrics::Labels LagMonitor::LabelsOf(std::int32_t partition) const {
  return {{"topic", settings_.topic}, {"partition", std::to_string(partition)}};
}

void LagMonitor::Hold(const std::vector<std::int32_t>& partitions) {
  {
    locking::MutexLock lk(mu_);
    held_.insert(partitions.begin(), partitions.end());
    due_ = true;
  }
  wake_.notify_all();
}

void LagMonitor::Release(const std::vector<std::int32_t>& partitions) {
  locking::MutexLock lk(mu_);
  for (std::int32_t p : partitions) {
    if (held_.erase(p) > 0) Drop(p);
  }
}

void LagMonitor::ReleaseAll() {
  locking::MutexLock lk(mu_);
  for (std::int32_t p : held_) Drop(p);
  held_.clear();
}

void LagMonitor::Drop(std::int32_t partition) {
  const metrics::Labels labels = LabelsOf(partition);
  registry_.Remove(kCommitted, labels);
  registry_.Remove(kHigh, labels);
  registry_.Remove(kLag, labels);
}

void LagMonitor::Run(std::stop_token stop) {
  for (;;) {
    {
      locking::UniqueLock lk(mu_);
      wake_.wait_for(lk, stop, settings_.period, [this]() AGG_REQUIRES(mu_) { return due_; });
      if (stop.stop_requested()) return;
      due_ = false;
    }
    Measure(stop);
  }
}

bool LagMonitor::Measure(std::stop_token stop) {
  locking::MutexLock round(measureMu_);
  std::vector<std::int32_t> parts;
  {
    locking::MutexLock lk(mu_);
    parts.assign(held_.begin(), held_.end());
  }
  if (parts.empty()) return true;

  if (!client_) {
    // Built anew until it can be: the broker settings may not be readable yet.
    auto broker = getConfig(settings_.setup.readParam, settings_.setup.requireTLS);
    if (!broker) {
      kLagLog.Debugf("Lag not measured, no broker settings: %v", broker.error());
      locking::MutexLock lk(mu_);
      for (std::int32_t p : parts) Drop(p);
      return false;
    }
    std::vector<ClientSetting> values = {
        {"client.id", "VORN" + settings_.topic + "Lag"},
        {"bootstrap.servers", broker->brokers},
        {"group.id", settings_.group},
        {"enable.auto.commit", "false"},
        {"socket.timeout.ms", std::to_string(settings_.requestTimeout.count())},
    };
    errors::Err err;
    if (broker->secure) {
      auto tls = initTLS();
      if (!tls) {
        err = tls.error();
      } else {
        for (auto& v : TLSClientSettings(*tls)) values.push_back(std::move(v));
      }
    }
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, QuietLog);
    if (!err) err = SetAll(conf, values);
    char errstr[512];
    rd_kafka_t* rk = err ? nullptr : rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    if (rk == nullptr) {
      rd_kafka_conf_destroy(conf);
      kLagLog.Debugf("Lag not measured, no broker client: %v", err ? err->Error() : errstr);
      locking::MutexLock lk(mu_);
      for (std::int32_t p : parts) Drop(p);
      return false;
    }
    client_ = std::make_shared<Client>();
    client_->rk = rk;
  }

  // The client's own time-outs do not hold when a broker died or froze: its
  // questions wait for minutes. They are asked on threads of their own and
  // waited for with a deadline (AskLagWithin); a client that has questions
  // left out is replaced, since its queue to that broker holds the next ones
  // too (the threads keep the old one until they return).
  bool failed = false, stuck = false;
  std::map<std::int32_t, LagFigures> known = AskLagWithin(
      [client = client_, topic = settings_.topic,
       timeoutMs = static_cast<int>(settings_.requestTimeout.count())] {
        // The client stays alive with the queries, which a thread may keep
        // past this round.
        LagQueries q = ClientQueries(client->rk, topic, timeoutMs);
        q.leaders = [client, f = std::move(q.leaders)](auto& out) { return f(out); };
        return q;
      },
      parts, 2 * settings_.requestTimeout + std::chrono::seconds(1), inFlight_, failed, stuck,
      stop);
  if (failed) {
    // The partitions not answered lose their figures; the others keep theirs.
    kLagLog.Debugf("Lag of topic %s not measured for every partition%s", settings_.topic,
                   stuck ? ": a broker did not answer in time" : "");
  }
  if (stuck) client_.reset();

  locking::MutexLock lk(mu_);
  for (std::int32_t p : parts) {
    if (!held_.contains(p)) continue;  // released during the round: stays removed
    auto it = known.find(p);
    if (it == known.end()) {
      Drop(p);
      continue;
    }
    const LagFigures& f = it->second;
    const metrics::Labels labels = LabelsOf(p);
    registry_.Gauge(kHigh, kHighHelp, labels).Set(static_cast<double>(f.high));
    if (!f.committedKnown) {
      registry_.Remove(kCommitted, labels);
      registry_.Remove(kLag, labels);
      continue;
    }
    // Nothing committed: consumption starts at the oldest retained message.
    const std::int64_t from = f.committed.value_or(f.low);
    if (f.committed) {
      registry_.Gauge(kCommitted, kCommittedHelp, labels).Set(static_cast<double>(*f.committed));
    } else {
      registry_.Remove(kCommitted, labels);
    }
    registry_.Gauge(kHigh, kHighHelp, labels).Set(static_cast<double>(f.high));
    registry_.Gauge(kLag, kLagHelp, labels)
        .Set(static_cast<double>(std::max<std::int64_t>(0, f.high - std::max(from, f.low))));
  }
  return !failed;
}

}  // namespace kafka
