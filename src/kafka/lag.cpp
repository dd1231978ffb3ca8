#include "kafka/lag.h"

#include <librdkafka/rdkafka.h>

#include <map>
#include <optional>
#include <set>
#include <thread>

#include "kafka/init.h"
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

struct Answer {
  rd_kafka_resp_err_t failure = RD_KAFKA_RESP_ERR_NO_ERROR;  // the first, if any
  std::map<std::int32_t, LagFigures> known;
};

// The client's calls behind LagQueries; the first error is kept in `failure`.
LagQueries ClientQueries(rd_kafka_t* rk, const std::string& topic, int timeoutMs,
                         rd_kafka_resp_err_t& failure) {
  auto fail = [&failure](rd_kafka_resp_err_t err) {
    if (failure == RD_KAFKA_RESP_ERR_NO_ERROR) failure = err;
    return false;
  };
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

// The watermarks and committed offsets of `parts`, asked of the broker.
Answer Ask(rd_kafka_t* rk, const std::string& topic, const std::vector<std::int32_t>& parts,
           int timeoutMs) {
  Answer a;
  bool failed = false;
  a.known = AskLag(ClientQueries(rk, topic, timeoutMs, a.failure), parts, failed);
  if (failed && a.failure == RD_KAFKA_RESP_ERR_NO_ERROR) a.failure = RD_KAFKA_RESP_ERR__FAIL;
  return a;
}

}  // namespace

std::map<std::int32_t, LagFigures> AskLag(const LagQueries& q,
                                          const std::vector<std::int32_t>& parts, bool& failed) {
  failed = false;
  std::map<std::int32_t, std::int32_t> leaders;
  if (!q.leaders(leaders)) failed = true;  // leaders unknown: all count as one
  std::set<std::int32_t> silent;           // leaders that did not answer this round
  std::map<std::int32_t, LagFigures> known;
  for (std::int32_t p : parts) {
    auto it = leaders.find(p);
    const std::int32_t leader = it == leaders.end() ? -1 : it->second;
    if (silent.contains(leader)) continue;
    LagFigures f;
    if (!q.watermarks(p, f.low, f.high)) {
      failed = true;
      silent.insert(leader);
      continue;
    }
    known[p] = f;
  }
  if (known.empty()) return known;
  std::vector<std::int32_t> asked;
  for (const auto& [p, f] : known) asked.push_back(p);
  std::map<std::int32_t, std::optional<std::int64_t>> committed;
  if (!q.committed(asked, committed)) failed = true;
  for (auto it = known.begin(); it != known.end();) {
    auto c = committed.find(it->first);
    if (c == committed.end()) {
      failed = true;
      it = known.erase(it);
      continue;
    }
    it->second.committed = c->second;
    ++it;
  }
  return known;
}

// One round's questions, shared with the thread that asks them.
struct LagMonitor::Round {
  std::vector<std::int32_t> parts;
  locking::Mutex mu;
  std::condition_variable cv;
  bool done AGG_GUARDED_BY(mu) = false;
  Answer answer AGG_GUARDED_BY(mu);
  bool Finished() {
    locking::MutexLock lk(mu);
    return done;
  }
};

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
    Measure();
  }
}

bool LagMonitor::Measure() {
  locking::MutexLock round(measureMu_);
  std::vector<std::int32_t> parts;
  {
    locking::MutexLock lk(mu_);
    parts.assign(held_.begin(), held_.end());
  }
  if (parts.empty()) return true;

  if (!client_) {
    // Built anew until it can be: the broker settings may not be readable yet.
    auto broker = getConfig(settings_.setup.readParam);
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

  // The client's own time-outs do not hold when the broker keeps its
  // connections and answers nothing (a frozen broker: the questions wait for
  // minutes). They are asked on a thread of their own and waited for with a
  // deadline; one still unanswered makes the round fail at once, and the
  // figures stay absent until it returns.
  std::shared_ptr<Round> r;
  if (!outstanding_ || outstanding_->Finished()) {
    r = std::make_shared<Round>();
    r->parts = parts;
    outstanding_ = r;
    std::thread([r, client = client_, topic = settings_.topic,
                 timeoutMs = static_cast<int>(settings_.requestTimeout.count())] {
      Answer a = Ask(client->rk, topic, r->parts, timeoutMs);
      locking::MutexLock lk(r->mu);
      r->answer = std::move(a);
      r->done = true;
      r->cv.notify_all();
    }).detach();
  }
  Answer answer;
  answer.failure = RD_KAFKA_RESP_ERR__TIMED_OUT;
  if (r) {
    locking::UniqueLock lk(r->mu);
    if (r->cv.wait_for(lk.native(), 2 * settings_.requestTimeout + std::chrono::seconds(1),
                       [&r]() AGG_REQUIRES(r->mu) { return r->done; })) {
      answer = std::move(r->answer);
    }
  }
  const rd_kafka_resp_err_t failure = answer.failure;
  std::map<std::int32_t, LagFigures>& known = answer.known;
  if (failure != RD_KAFKA_RESP_ERR_NO_ERROR) {
    // The partitions not answered lose their figures; the others keep theirs.
    kLagLog.Debugf("Lag of topic %s not measured for every partition: %s", settings_.topic,
                   rd_kafka_err2str(failure));
  }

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
  return failure == RD_KAFKA_RESP_ERR_NO_ERROR;
}

}  // namespace kafka
