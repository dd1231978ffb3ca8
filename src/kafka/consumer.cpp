// The partition consumer on librdkafka.
//
// Handles of one Consumer:
//   client  a consumer-type client without group: connection check,
//           metadata, watermarks, and reading when offsets are not managed
//           (simple consumer API on its topic handle);
//   group   with ManageOffset: a client bound to the group (group.id), which
//           reads the partition through an explicit assignment (no group
//           subscription, no rebalancing), stores the marks and commits them
//           every second and once more on Close;
//           with JoinGroup: a member of the group subscribed to the topic,
//           which reads the partitions the group assigns to it, follows
//           rebalances incrementally (OnRebalance), stores the marks per
//           partition and commits them every second, at every hand-over and
//           on Close (which leaves the group).
// Every handle logs through OnClientLog, which keeps the client's last
// complaint so a failed connection can say why.
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kafka/init.h"
#include "kafka/kafka.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "metrics/thread_exceptions.h"

namespace kafka {
namespace {

const logging::LogFields kLog{logging::mod::MESSAGE_QUEUE, logging::op::INIT};

constexpr int kPartition = 0;
// How long the intake waits for a message before it looks at the stop flag
// again; Close also wakes it at once.
constexpr int kPollMs = 500;
constexpr char kMarkMetadata[] = "Next Offset to consume";
constexpr int kLogWarning = 4;  // syslog level

const logging::LogFields kIntakeLog{logging::mod::MESSAGE_QUEUE, logging::op::READ};

// Runs a call of the owner's code from a thread of the consumer (the intake,
// or librdkafka's callbacks on it): an exception is logged and counted, and
// ends neither the thread nor the process. True when the call returned.
template <typename F>
bool Guarded(const char* what, F&& call) {
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    metrics::ThreadExceptions("intake").Inc();
    kIntakeLog.Errorf("%s threw: %s", what, e.what());
  } catch (...) {
    metrics::ThreadExceptions("intake").Inc();
    kIntakeLog.Errorf("%s threw an exception that is not a std::exception", what);
  }
  return false;
}

errors::Err KafkaError(rd_kafka_resp_err_t err) { return errors::Plain(rd_kafka_err2str(err)); }

// When the group last took a commit of offsets, Unix seconds (0 before the
// first): a commit that keeps failing shows as this time standing still.
metrics::Gauge& LastCommitGauge() {
  static metrics::Gauge& g = metrics::Registry().Gauge(
      "last_commit_timestamp_seconds",
      "Unix time of the last offset commit the broker took (0 before the first)");
  return g;
}
[[maybe_unused]] const bool kCommitSeries = (LastCommitGauge(), true);

void CommitTaken() {
  LastCommitGauge().Set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The answer to a commit of the group handle, the periodic ones included;
// served on the thread that polls the handle. "No offset" is a round with
// nothing new to commit, not a commit.
void OnCommit(rd_kafka_t* /*rk*/, rd_kafka_resp_err_t err,
              rd_kafka_topic_partition_list_t* /*offsets*/, void* /*opaque*/) {
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) CommitTaken();
}

// The client's last warning or error, as its own log reported it.
class LastComplaint {
 public:
  void Set(const char* text) {
    std::lock_guard lk(mu_);
    text_ = text;
  }
  std::string Get() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

// Called on the client's own threads. Its log is not the service's: only
// warnings and errors are kept, for the error of a failed connection.
void OnClientLog(const rd_kafka_t* rk, int level, const char* /*facility*/, const char* text) {
  if (level > kLogWarning) return;
  if (auto* last = static_cast<LastComplaint*>(rd_kafka_opaque(rk))) last->Set(text);
}

// The text of a consumer error, naming topic and partition as a consumer
// error does.
std::string ConsumerErrorText(const rd_kafka_message_t* m) {
  std::string cause = rd_kafka_message_errstr(m);
  if (m->rkt == nullptr) return "kafka: " + cause;
  return logging::Sprintf("kafka: error while consuming %s/%d: %s", rd_kafka_topic_name(m->rkt),
                          m->partition, cause);
}

class PartitionList {
 public:
  PartitionList(const std::string& topic, std::int64_t offset)
      : list_(rd_kafka_topic_partition_list_new(1)) {
    rd_kafka_topic_partition_list_add(list_, topic.c_str(), kPartition)->offset = offset;
  }
  ~PartitionList() { rd_kafka_topic_partition_list_destroy(list_); }
  PartitionList(const PartitionList&) = delete;
  PartitionList& operator=(const PartitionList&) = delete;
  rd_kafka_topic_partition_list_t* get() { return list_; }
  rd_kafka_topic_partition_t& at0() { return list_->elems[0]; }

 private:
  rd_kafka_topic_partition_list_t* list_;
};

// -1 and -2 in the client's own terms.
std::int64_t ClientOffset(std::int64_t offset) {
  if (offset == -1) return RD_KAFKA_OFFSET_END;
  if (offset == -2) return RD_KAFKA_OFFSET_BEGINNING;
  return offset;
}

// "[0 2]", as the log lines name partitions.
std::string PartitionsText(const std::vector<std::int32_t>& parts) {
  std::string s = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(parts[i]);
  }
  return s + "]";
}

// Partitions the intake paused at the client for its owner, each with when
// it was paused. Used on the intake thread only: by the intake, and by the
// rebalance handler, which runs there (or in Close once the intake ended).
struct HeldPartitions {
  std::map<std::int32_t, std::chrono::steady_clock::time_point> since;
};

// Pauses or resumes partitions of `topic` on the handle that reads them;
// false (logged) when the client refused.
bool PauseResume(rd_kafka_t* rk, const std::string& topic, const std::vector<std::int32_t>& parts,
                 bool pause) {
  rd_kafka_topic_partition_list_t* list =
      rd_kafka_topic_partition_list_new(static_cast<int>(parts.size()));
  for (std::int32_t p : parts) rd_kafka_topic_partition_list_add(list, topic.c_str(), p);
  rd_kafka_resp_err_t err =
      pause ? rd_kafka_pause_partitions(rk, list) : rd_kafka_resume_partitions(rk, list);
  for (int i = 0; err == RD_KAFKA_RESP_ERR_NO_ERROR && i < list->cnt; ++i) err = list->elems[i].err;
  rd_kafka_topic_partition_list_destroy(list);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    kIntakeLog.Errorf("Unable to %s partitions %s of topic %s: %s", pause ? "pause" : "resume",
                      PartitionsText(parts), topic, rd_kafka_err2str(err));
    return false;
  }
  return true;
}

}  // namespace

struct Consumer::Kafka {
  LastComplaint complaint;          // opaque of every handle; outlives them
  rd_kafka_conf_t* conf = nullptr;  // the client configuration, copied per handle
  rd_kafka_t* client = nullptr;
  rd_kafka_topic_t* topic = nullptr;  // the topic on `client`
  rd_kafka_t* group = nullptr;        // the group's offset management
  bool partitionManaged = false;      // the group's offsets of partition 0 are known
  rd_kafka_queue_t* queue = nullptr;  // where consumed messages and errors arrive
  std::jthread intake;

  std::atomic<std::int64_t> offset{-1};

  // Serialises marks with the end of marking in Close, so no mark reaches
  // the group handle once Close has begun.
  mutable std::mutex markMu;
  bool marking = false;  // guarded by markMu
  // Highest stored mark per partition; guarded by markMu.
  std::map<std::int32_t, std::int64_t> lastMarks;

  // Group membership (JoinGroup).
  bool member = false;                                   // set before Handle, then read only
  std::string memberTopic;                               // set with `member`
  std::chrono::milliseconds memberCommitTimeout{10000};  // set with `member`
  GroupEvents events;                                    // set by Handle before subscribing
  std::atomic<bool> leaving{false};                      // Close began: the owner hears no more
  std::set<std::int32_t> assigned;                       // guarded by markMu
  // What the intake holds back; shared with it (see HeldPartitions).
  std::shared_ptr<HeldPartitions> held = std::make_shared<HeldPartitions>();

  std::mutex lifeMu;    // serialises Handle and Close
  bool closed = false;  // guarded by lifeMu
  // Between a successful Handle and Close; read without the lock (Close
  // holds it while the intake ends).
  std::atomic<bool> consuming{false};

  ~Kafka() {
    if (conf != nullptr) rd_kafka_conf_destroy(conf);
  }
};

struct ConsumerAccess {
  static std::shared_ptr<Consumer> Make(std::string topic, const ClientSetup& setup) {
    return std::shared_ptr<Consumer>(new Consumer(std::move(topic), setup));
  }
  static Consumer::Kafka& K(Consumer& c) { return *c.kafka_; }
  static void SetManual(Consumer& c) { c.manualCommit_ = true; }
  static void SetOldest(Consumer& c) { c.fromBegining_ = true; }
  static const ClientSetup& Setup(const Consumer& c) { return c.setup_; }
};

namespace {

// False when a stop request cut the pause short.
bool Pause(const ClientSetup& setup, std::chrono::milliseconds d) {
  if (setup.sleep) return setup.sleep(d);
  std::this_thread::sleep_for(d);
  return true;
}

// The client configuration of steps that every handle shares.
errors::Err Configure(rd_kafka_conf_t* conf, const std::string& topic, const std::string& brokers,
                      Consumer::Kafka& k) {
  rd_kafka_conf_set_opaque(conf, &k.complaint);
  rd_kafka_conf_set_log_cb(conf, OnClientLog);
  const ClientSetting settings[] = {
      {"client.id", "VORN" + topic + "Consumer"},
      {"bootstrap.servers", brokers},
      // Protocol requests (metadata among them) wait 2 s before a retry.
      {"retry.backoff.ms", "2000"},
      // A fetch position that falls out of the retained range while reading
      // resumes at the oldest retained message rather than skipping ahead.
      {"auto.offset.reset", "earliest"},
      {"enable.partition.eof", "false"},
      // The client reads ahead of the intake into its own queue; bounded, so
      // that a backlog waits on the broker rather than in memory (the
      // service caps the events it holds on top of this).
      {"queued.max.messages.kbytes", "16384"},
      {"fetch.max.bytes", "16777216"},
  };
  return SetAll(conf, settings);
}

// A handle of `group` on `conf` (taken over: a copy of the consumer's client
// configuration) with the settings every group handle has, the group and
// its commits once a second of the offsets the owner stores, and `more`.
// Its errors (and rebalances) arrive with its messages.
std::expected<rd_kafka_t*, errors::Err> NewGroupHandle(rd_kafka_conf_t* conf,
                                                       const std::string& group,
                                                       std::span<const ClientSetting> more) {
  const ClientSetting common[] = {
      {"group.id", group},
      {"enable.auto.commit", "true"},
      {"auto.commit.interval.ms", "1000"},
      {"enable.auto.offset.store", "false"},
  };
  errors::Err err = SetAll(conf, common);
  if (!err) err = SetAll(conf, more);
  rd_kafka_conf_set_offset_commit_cb(conf, OnCommit);
  char errstr[512];
  rd_kafka_t* rk = err ? nullptr : rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(err ? err : errors::Plain(errstr));
  }
  rd_kafka_poll_set_consumer(rk);
  return rk;
}

// Asks for the cluster's metadata until it answers: a new client does not
// connect by itself, so this is what tells a reachable cluster.
errors::Err Probe(rd_kafka_t* rk, const ClientSetup& setup, const LastComplaint& complaint) {
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (int attempt = 0;; ++attempt) {
    const rd_kafka_metadata_t* md = nullptr;
    err = rd_kafka_metadata(rk, 0, nullptr, &md, static_cast<int>(setup.metadataTimeout.count()));
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      return nullptr;
    }
    if (attempt >= setup.metadataRetries || !Pause(setup, setup.metadataBackoff)) break;
  }
  std::string why = complaint.Get();
  if (why.empty()) why = rd_kafka_err2str(err);
  return errors::Plain("kafka: client has run out of available brokers to talk to: " + why);
}

errors::Err NewClient(Consumer::Kafka& k, const ClientSetup& setup) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_dup(k.conf);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return errors::Plain(errstr);
  }
  if (errors::Err err = Probe(rk, setup, k.complaint)) {
    rd_kafka_destroy(rk);
    return err;
  }
  k.client = rk;
  return nullptr;
}

errors::Err ManageOffsetOf(Consumer& c, const std::string& group) {
  Consumer::Kafka& k = ConsumerAccess::K(c);
  const ClientSetup& setup = ConsumerAccess::Setup(c);
  if (k.group != nullptr)
    return errors::Plain("kafka: offsets of this consumer are already managed");

  // The offset manager: a handle bound to the group.
  auto handle = NewGroupHandle(rd_kafka_conf_dup(k.conf), group, {});
  if (!handle) {
    kLog.Errorf("Error while initializing offset manager , %v\n", handle.error());
    return handle.error();
  }
  rd_kafka_t* rk = *handle;
  k.group = rk;
  errors::Err err;

  // The partition's offset management: the group's committed offset.
  PartitionList parts(c.Topic(), RD_KAFKA_OFFSET_INVALID);
  rd_kafka_resp_err_t rerr =
      rd_kafka_committed(rk, parts.get(), static_cast<int>(setup.requestTimeout.count()));
  if (rerr == RD_KAFKA_RESP_ERR_NO_ERROR) rerr = parts.at0().err;
  if (rerr != RD_KAFKA_RESP_ERR_NO_ERROR) {
    err = KafkaError(rerr);
    kLog.Errorf("Error while initializing partition offset manager for topic %v, %v\n", c.Topic(),
                err);
    return err;
  }
  {
    std::lock_guard lk(k.markMu);
    k.partitionManaged = true;
    k.marking = true;
  }

  // Nothing committed yet: the newest position, as a group without offsets.
  std::int64_t next = parts.at0().offset < 0 ? -1 : parts.at0().offset;
  std::string metadata;
  if (parts.at0().metadata != nullptr) {
    metadata.assign(static_cast<const char*>(parts.at0().metadata), parts.at0().metadata_size);
  }
  k.offset.store(next);
  kLog.Debugf("Next offset to consume %v: %v\n", metadata, next);
  return nullptr;
}

// The final commit of the stored marks; waits at most `timeout` so a
// missing coordinator cannot hold Close up.
errors::Err CommitStored(rd_kafka_t* rk, std::chrono::milliseconds timeout);

// ---- group membership ------------------------------------------------------------

const logging::LogFields kGroupLog{logging::mod::MESSAGE_QUEUE, logging::op::READ};

// The partition field of a line about partitions: set when it names one.
logging::Fields PartitionFields(const std::vector<std::int32_t>& parts) {
  logging::Fields f;
  if (parts.size() == 1) f.partition = parts.front();
  return f;
}

std::vector<std::int32_t> PartitionsOf(const rd_kafka_topic_partition_list_t* list) {
  std::vector<std::int32_t> out;
  for (int i = 0; i < list->cnt; ++i) out.push_back(list->elems[i].partition);
  std::sort(out.begin(), out.end());
  return out;
}

// The member's handle logs through here: its opaque is the Kafka record.
void OnMemberLog(const rd_kafka_t* rk, int level, const char* /*facility*/, const char* text) {
  if (level > kLogWarning) return;
  if (auto* k = static_cast<Consumer::Kafka*>(rd_kafka_opaque(rk))) k->complaint.Set(text);
}

// Partitions leaving this member that the intake holds back are resumed
// first: the client would keep a partition paused into a later tenure of
// this member. Only paused ones are resumed (resuming one that runs can make
// the client fetch again from a stale position).
void ReleaseHeld(rd_kafka_t* rk, Consumer::Kafka& k, const std::vector<std::int32_t>& parts) {
  std::vector<std::int32_t> held;
  for (std::int32_t p : parts) {
    if (k.held->since.erase(p) > 0) held.push_back(p);
  }
  if (!held.empty()) PauseResume(rk, k.memberTopic, held, false);
}

// A rebalance of the group, served on the thread that polls the member's
// queue: the intake, or the thread in Close. Partitions change hands
// incrementally (cooperative protocol): only those in `list` are added or
// taken away.
void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* list,
                 void* opaque) {
  auto& k = *static_cast<Consumer::Kafka*>(opaque);
  const std::vector<std::int32_t> parts = PartitionsOf(list);
  const char* topic = k.memberTopic.c_str();
  const bool toOwner = !k.leaving.load();
  auto keep = [](rd_kafka_error_t* e, const char* what) {
    if (e == nullptr) return;
    kGroupLog.Errorf("Group %s of partitions failed: %s", what, rd_kafka_error_string(e));
    rd_kafka_error_destroy(e);
  };

  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    keep(rd_kafka_incremental_assign(rk, list), "assignment");
    std::vector<std::int32_t> now;
    {
      std::lock_guard lk(k.markMu);
      for (std::int32_t p : parts) {
        k.assigned.insert(p);
        k.lastMarks.erase(p);  // a new tenure starts at the committed offset
      }
      now.assign(k.assigned.begin(), k.assigned.end());
    }
    kGroupLog.With(PartitionFields(parts))
        .Infof("Partitions %s of topic %s assigned to this member; it now consumes %s",
               PartitionsText(parts), topic, PartitionsText(now));
    if (toOwner && k.events.assigned)
      Guarded("The owner's assignment handler", [&] { k.events.assigned(parts); });
    return;
  }
  if (err != RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS) {
    kGroupLog.Errorf("Group rebalance of topic %s failed: %s", topic, rd_kafka_err2str(err));
    ReleaseHeld(rk, k, parts);
    keep(rd_kafka_incremental_unassign(rk, list), "release");
    return;
  }

  std::vector<std::int32_t> left;
  {
    std::lock_guard lk(k.markMu);
    std::set_difference(k.assigned.begin(), k.assigned.end(), parts.begin(), parts.end(),
                        std::back_inserter(left));
  }
  if (rd_kafka_assignment_lost(rk)) {
    kGroupLog.With(PartitionFields(parts))
        .Errorf(
            "Partitions %s of topic %s lost: the group went on without this member, whose events "
            "of them not yet committed are consumed again by their next owner; it now consumes "
            "%s",
            PartitionsText(parts), topic, PartitionsText(left));
    if (toOwner && k.events.lost)
      Guarded("The owner's handler of lost partitions", [&] { k.events.lost(parts); });
  } else {
    kGroupLog.With(PartitionFields(parts))
        .Infof("Partitions %s of topic %s revoked from this member; it now consumes %s",
               PartitionsText(parts), topic, PartitionsText(left));
    if (toOwner && k.events.revoked)
      Guarded("The owner's hand-over handler", [&] { k.events.revoked(parts); });
    // What the owner marked goes to the group before the partitions go to
    // their next owner, which starts at this commit.
    if (errors::Err cerr = CommitStored(rk, k.memberCommitTimeout)) {
      kGroupLog.Errorf("Commit of revoked partitions %s of topic %s failed: %v",
                       PartitionsText(parts), topic, cerr);
    }
  }
  {
    std::lock_guard lk(k.markMu);
    for (std::int32_t p : parts) {
      k.assigned.erase(p);
      k.lastMarks.erase(p);
    }
  }
  ReleaseHeld(rk, k, parts);
  keep(rd_kafka_incremental_unassign(rk, list), "release");
}

errors::Err JoinGroupOf(Consumer& c, const GroupSettings& settings) {
  Consumer::Kafka& k = ConsumerAccess::K(c);
  if (k.group != nullptr)
    return errors::Plain("kafka: offsets of this consumer are already managed");
  if (settings.group.empty()) return errors::Plain("kafka: a group member needs a group name");

  rd_kafka_conf_t* conf = rd_kafka_conf_dup(k.conf);
  rd_kafka_conf_set_opaque(conf, &k);
  rd_kafka_conf_set_log_cb(conf, OnMemberLog);
  rd_kafka_conf_set_rebalance_cb(conf, OnRebalance);
  const long long session = settings.sessionTimeout.count();
  const ClientSetting member[] = {
      {"partition.assignment.strategy", "cooperative-sticky"},
      {"session.timeout.ms", std::to_string(session)},
      // Three heartbeats per session, as the broker's own defaults have it.
      {"heartbeat.interval.ms", std::to_string(std::max(1LL, session / 3))},
      {"max.poll.interval.ms",
       std::to_string(std::max(static_cast<long long>(settings.maxPollInterval.count()), session))},
  };
  auto handle = NewGroupHandle(conf, settings.group, member);
  if (!handle) {
    kLog.Errorf("Error while joining consumer group %v, %v\n", settings.group, handle.error());
    return handle.error();
  }
  k.group = *handle;
  k.member = true;
  k.memberTopic = c.Topic();
  k.memberCommitTimeout = ConsumerAccess::Setup(c).requestTimeout;
  {
    std::lock_guard lk(k.markMu);
    k.marking = true;
  }
  kLog.Debugf("Member of consumer group %v for topic %v, session timeout %vms\n", settings.group,
              c.Topic(), session);
  return nullptr;
}

errors::Err CommitStored(rd_kafka_t* rk, std::chrono::milliseconds timeout) {
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_resp_err_t err = rd_kafka_commit_queue(rk, nullptr, q, nullptr, nullptr);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, static_cast<int>(timeout.count()));
    if (ev == nullptr) {
      err = RD_KAFKA_RESP_ERR__TIMED_OUT;
    } else {
      err = rd_kafka_event_error(ev);
      rd_kafka_event_destroy(ev);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) CommitTaken();
    }
  }
  rd_kafka_queue_destroy(q);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == RD_KAFKA_RESP_ERR__NO_OFFSET) return nullptr;
  return KafkaError(err);
}

// How long the intake waits for a message while it holds a partition
// back, so that it notices soon when the owner has room again.
constexpr int kHeldPollMs = 50;
// A partition held back stays so at least this long. The client drops what
// it had read ahead of a partition it pauses and fetches it again when the
// partition resumes: an owner that is full again right after each event it
// finishes would otherwise have the read-ahead dropped at every event.
constexpr std::chrono::milliseconds kMinHold{100};

// The owner's back-pressure: pauses at the client the partitions it is too
// full for and resumes them when it has room again. Used by the intake
// thread only.
class Regulator {
 public:
  Regulator(rd_kafka_t* reader, std::string topic, FullPredicate full,
            std::shared_ptr<HeldPartitions> held)
      : reader_(reader), topic_(std::move(topic)), full_(std::move(full)), held_(std::move(held)) {}

  bool Holding() const { return !held_->since.empty(); }

  // Asks the owner about the partitions held back and the partition of the
  // message just handed over (`handled`, -1 for none); pauses or resumes
  // them as it answers. `current` gives the partitions consumed now, in
  // order: one that left is no longer asked about (the rebalance resumed it
  // as it went).
  template <typename Current>
  void Steer(Current&& current, std::int32_t handled) {
    if (!full_) return;
    if (handled < 0 && !Holding()) return;
    const std::vector<std::int32_t> now = current();
    std::erase_if(held_->since,
                  [&](const auto& h) { return !std::ranges::binary_search(now, h.first); });
    const auto clock = std::chrono::steady_clock::now();
    std::vector<std::int32_t> pause, resume;
    for (std::int32_t p : now) {
      const auto h = held_->since.find(p);
      const bool isHeld = h != held_->since.end();
      if (!isHeld && handled != p) continue;
      if (isHeld && clock - h->second < kMinHold) continue;
      bool isFull = false;
      Guarded("The intake's fullness check", [&] { isFull = full_(p); });
      if (isFull && !isHeld) pause.push_back(p);
      // Only a partition paused here is resumed: resuming one that runs can
      // make the client fetch again from a stale position.
      if (!isFull && isHeld) resume.push_back(p);
    }
    if (!pause.empty() && PauseResume(reader_, topic_, pause, true)) {
      for (std::int32_t p : pause) held_->since[p] = clock;
      kIntakeLog.Debugf("Partitions %v of topic %v held back: the events in work are at their cap",
                        PartitionsText(pause), topic_);
    }
    if (!resume.empty() && PauseResume(reader_, topic_, resume, false)) {
      for (std::int32_t p : resume) held_->since.erase(p);
      kIntakeLog.Debugf("Partitions %v of topic %v resumed", PartitionsText(resume), topic_);
    }
  }

 private:
  rd_kafka_t* const reader_;
  const std::string topic_;
  const FullPredicate full_;
  const std::shared_ptr<HeldPartitions> held_;
};

// What the intake thread works with, by value, so that a handler that drops
// the consumer does not pull the ground from under it; `self` is used only
// while no stop was requested (Close requests it before it lets the
// consumer go, and ends the handles only after the intake).
struct IntakeRun {
  rd_kafka_queue_t* queue = nullptr;  // where messages and errors arrive
  rd_kafka_t* idleClient = nullptr;   // served here when another handle reads
  rd_kafka_t* reader = nullptr;       // the handle whose partitions pause
  std::string topic;
  Intake intake;
  bool manual = false;
  bool member = false;
  Consumer* self = nullptr;
  std::shared_ptr<HeldPartitions> held;
};

// The intake thread: hands every message to the handler, one at a time, and
// keeps asking the client for more (or for nothing, while every partition
// is held back), so that the group's protocol is served all along.
void RunIntake(std::stop_token stop, IntakeRun run) {
  Regulator regulator(run.reader, run.topic, run.intake.full, run.held);
  auto current = [&run]() -> std::vector<std::int32_t> {
    if (run.member) return run.self->Assigned();
    return {kPartition};
  };
  std::int32_t handled = -1;
  for (;;) {
    if (stop.stop_requested()) {
      kLog.Errorf("Partition consumer message channel closed.\n");
      return;
    }
    regulator.Steer(current, handled);
    handled = -1;
    // The group handle reads; the plain client's own events are served here.
    if (run.idleClient != nullptr) rd_kafka_poll(run.idleClient, 0);
    rd_kafka_message_t* m =
        rd_kafka_consume_queue(run.queue, regulator.Holding() ? kHeldPollMs : kPollMs);
    if (m == nullptr) continue;
    if (stop.stop_requested()) {
      rd_kafka_message_destroy(m);
      continue;
    }
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        kLog.Errorf("Partition consumer error in topic %v, %v\n", run.topic, ConsumerErrorText(m));
      }
      rd_kafka_message_destroy(m);
      continue;
    }
    Message msg;
    if (m->key != nullptr) msg.Key.assign(static_cast<const char*>(m->key), m->key_len);
    if (m->payload != nullptr) msg.Value.assign(static_cast<const char*>(m->payload), m->len);
    msg.Topic = m->rkt != nullptr ? rd_kafka_topic_name(m->rkt) : run.topic;
    msg.Offset = m->offset;
    msg.Partition = m->partition;
    rd_kafka_timestamp_type_t tsType = RD_KAFKA_TIMESTAMP_NOT_AVAILABLE;
    const std::int64_t ts = rd_kafka_message_timestamp(m, &tsType);
    if (tsType != RD_KAFKA_TIMESTAMP_NOT_AVAILABLE && ts >= 0) msg.TimestampMs = ts;
    rd_kafka_message_destroy(m);

    errors::Err err;
    const bool returned = Guarded("The message handler", [&] { err = run.intake.handler(msg); });
    // The handler may have closed the consumer: nothing of it is touched then.
    if (stop.stop_requested()) continue;
    handled = msg.Partition;
    if (!returned) {
      kLog.Errorf(
          "Message of topic %v partition %d offset %d not handled; its offset stays "
          "unmarked",
          run.topic, msg.Partition, msg.Offset);
      continue;
    }
    if (err) {
      kLog.Errorf("error in topic %v handler\n", run.topic);
      continue;
    }
    if (!run.manual) run.self->CommitOffset(msg.Offset);
  }
}

}  // namespace

Consumer::Consumer(std::string topic, ClientSetup setup)
    : topic_(std::move(topic)), setup_(std::move(setup)), kafka_(std::make_unique<Kafka>()) {}

Consumer::~Consumer() { Close(); }

std::int64_t Consumer::Offset() const { return kafka_->offset.load(); }

std::int64_t Consumer::HighWatermark(std::int32_t partition) const {
  Kafka& k = *kafka_;
  // Close destroys the handles under this lock: a figure asked for meanwhile
  // is simply not known.
  std::unique_lock life(k.lifeMu, std::try_to_lock);
  if (!life.owns_lock() || k.closed) return -1;
  rd_kafka_t* rk = k.group != nullptr ? k.group : k.client;
  if (rk == nullptr) return -1;
  std::int64_t low = -1, high = -1;
  if (rd_kafka_get_watermark_offsets(rk, topic_.c_str(), partition, &low, &high) !=
      RD_KAFKA_RESP_ERR_NO_ERROR) {
    return -1;
  }
  return high;
}

NewConsumerResult NewConsumer(std::string topic, std::vector<ConsumerOption> options) {
  return NewConsumer(std::move(topic), std::move(options), ClientSetup{});
}

NewConsumerResult NewConsumer(std::string topic, std::vector<ConsumerOption> options,
                              const ClientSetup& setup) {
  std::shared_ptr<Consumer> c = ConsumerAccess::Make(topic, setup);
  Consumer::Kafka& k = ConsumerAccess::K(*c);

  auto settings = getConfig(setup.readParam);
  if (!settings) {
    kLog.Errorf("Error while getting configured Kafka details, %v\n", settings.error());
    return {c, settings.error()};
  }

  metrics::Registry()
      .Gauge("plain_connections", "1 for each store reached without TLS (secure mode \"no\")",
             {{"store", "broker"}})
      .Set(settings->secure ? 0 : 1);
  if (!settings->secure) {
    kLog.WarnAlwaysf("Broker reached without TLS (secure mode \"no\"): %s", settings->brokers);
  }

  k.conf = rd_kafka_conf_new();
  errors::Err confErr = Configure(k.conf, topic, settings->brokers, k);
  if (settings->secure && !confErr) {
    auto tls = initTLS();
    if (!tls) {
      kLog.Errorf("Error while initializing TLS, %v\n", tls.error());
      return {c, tls.error()};
    }
    confErr = SetAll(k.conf, TLSClientSettings(*tls));
  }

  // The broker list goes to the client as configured; it splits it at the
  // commas itself.
  errors::Err err = confErr;
  for (int attempt = 0; attempt < setup.clientAttempts; ++attempt) {
    if (!confErr) err = NewClient(k, setup);
    if (!err || !Pause(setup, setup.clientPause)) break;
  }
  if (err) {
    kLog.Errorf("Error while initializing new Kafka client, %v\n", err);
    return {c, err};
  }

  k.topic = rd_kafka_topic_new(k.client, topic.c_str(), nullptr);
  if (k.topic == nullptr) {
    err = KafkaError(rd_kafka_last_error());
    kLog.Errorf("Error while initializing new Kafka consumer, %v\n", err);
    return {c, err};
  }

  k.offset.store(-1);
  for (const ConsumerOption& option : options) {
    if (!option) continue;
    if (errors::Err optErr = option(*c)) {
      kLog.Errorf("Error while initializing new Kafka consumer with custom options, %v\n", optErr);
      return {c, optErr};
    }
  }
  return {c, nullptr};
}

ConsumerOption Manual() {
  return [](Consumer& c) -> errors::Err {
    ConsumerAccess::SetManual(c);
    return nullptr;
  };
}

ConsumerOption Oldest() {
  return [](Consumer& c) -> errors::Err {
    ConsumerAccess::SetOldest(c);
    return nullptr;
  };
}

ConsumerOption ManageOffset(std::string group) {
  return [group = std::move(group)](Consumer& c) { return ManageOffsetOf(c, group); };
}

ConsumerOption JoinGroup(GroupSettings settings) {
  return [settings = std::move(settings)](Consumer& c) { return JoinGroupOf(c, settings); };
}

errors::Err Consumer::Handle(MessageHandler handler) {
  return Handle(Intake{std::move(handler), {}, nullptr});
}

errors::Err Consumer::Handle(MessageHandler handler, GroupEvents events) {
  return Handle(Intake{std::move(handler), std::move(events), nullptr});
}

std::vector<std::int32_t> Consumer::Assigned() const {
  std::lock_guard lk(kafka_->markMu);
  return {kafka_->assigned.begin(), kafka_->assigned.end()};
}

errors::Err Consumer::Handle(Intake intake) {
  Kafka& k = *kafka_;
  std::lock_guard life(k.lifeMu);
  if (k.closed) return errors::Plain("kafka: tried to use a consumer that was closed");
  if (!intake.handler) return errors::Plain("Empty Message Handler");
  IntakeRun run;
  run.topic = topic_;
  run.held = k.held;
  run.manual = manualCommit_;
  run.self = this;
  if (k.member) {
    if (k.queue != nullptr) return errors::Plain("kafka: the topic is already being consumed");
    if (k.client == nullptr || k.group == nullptr) {
      return errors::Plain("kafka: consumer has no client");
    }
    k.events = std::move(intake.events);
    k.queue = rd_kafka_queue_get_consumer(k.group);
    rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(topics, topic_.c_str(), RD_KAFKA_PARTITION_UA);
    rd_kafka_resp_err_t err = rd_kafka_subscribe(k.group, topics);
    rd_kafka_topic_partition_list_destroy(topics);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_queue_destroy(k.queue);
      k.queue = nullptr;
      return KafkaError(err);
    }
    run.queue = k.queue;
    run.idleClient = k.client;
    run.reader = k.group;
    run.member = true;
    run.intake = std::move(intake);
    k.intake = std::jthread(RunIntake, std::move(run));
    // A member consumes from here on too, while the group assigns it
    // partitions or keeps it as a standby.
    k.consuming.store(true);
    return nullptr;
  }

  if (k.queue != nullptr) return errors::Plain("kafka: partition 0 is already being consumed");
  if (k.client == nullptr || k.topic == nullptr) {
    return errors::Plain("kafka: consumer has no client");
  }

  std::int64_t offset = k.offset.load();
  if (fromBegining_ && offset == -1) {
    kLog.Errorf("oldest setting enabled: setting offset to %d", -2);
    offset = -2;
  }
  if (offset >= 0) {
    // A committed offset outside the retained range starts at its nearest
    // end: past the newest at the newest, before the oldest at the oldest.
    std::int64_t low = 0, high = 0;
    rd_kafka_resp_err_t err =
        rd_kafka_query_watermark_offsets(k.client, topic_.c_str(), kPartition, &low, &high,
                                         static_cast<int>(setup_.requestTimeout.count()));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaError(err);
    offset = StartOffset(offset, low, high);
  }
  k.offset.store(offset);

  if (k.group != nullptr) {
    k.queue = rd_kafka_queue_get_consumer(k.group);
    PartitionList parts(topic_, ClientOffset(offset));
    if (rd_kafka_resp_err_t err = rd_kafka_assign(k.group, parts.get())) {
      rd_kafka_queue_destroy(k.queue);
      k.queue = nullptr;
      return KafkaError(err);
    }
    run.idleClient = k.client;
    run.reader = k.group;
  } else {
    k.queue = rd_kafka_queue_new(k.client);
    // The client's own errors (broker connections) join the messages.
    rd_kafka_queue_t* main = rd_kafka_queue_get_main(k.client);
    rd_kafka_queue_forward(main, k.queue);
    rd_kafka_queue_destroy(main);
    if (rd_kafka_consume_start_queue(k.topic, kPartition, ClientOffset(offset), k.queue) == -1) {
      errors::Err err = KafkaError(rd_kafka_last_error());
      main = rd_kafka_queue_get_main(k.client);
      rd_kafka_queue_forward(main, nullptr);
      rd_kafka_queue_destroy(main);
      rd_kafka_queue_destroy(k.queue);
      k.queue = nullptr;
      return err;
    }
    run.reader = k.client;
  }
  run.queue = k.queue;
  run.intake = std::move(intake);
  k.intake = std::jthread(RunIntake, std::move(run));
  k.consuming.store(true);
  return nullptr;
}

bool Consumer::Consuming() const { return kafka_->consuming.load(); }

void Consumer::CommitOffset(std::int64_t offset) { CommitOffset(kPartition, offset); }

void Consumer::CommitOffset(std::int32_t partition, std::int64_t offset) {
  Kafka& k = *kafka_;
  k.offset.store(offset);
  std::lock_guard lk(k.markMu);
  if (!k.marking || k.group == nullptr) return;
  // A member marks only what it holds: a partition handed over is its next
  // owner's to commit.
  if (k.member && !k.assigned.contains(partition)) return;
  const std::int64_t next = offset + 1;
  auto last = k.lastMarks.find(partition);
  if (last != k.lastMarks.end() && next <= last->second) return;  // a late, lower mark
  PartitionList parts(topic_, next);
  parts.at0().partition = partition;
  parts.at0().metadata = ::strdup(kMarkMetadata);  // freed with the list
  parts.at0().metadata_size = std::strlen(kMarkMetadata);
  if (rd_kafka_offsets_store(k.group, parts.get()) == RD_KAFKA_RESP_ERR_NO_ERROR &&
      parts.at0().err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    k.lastMarks[partition] = next;
  }
}

errors::Err Consumer::Close() {
  Kafka& k = *kafka_;
  k.consuming.store(false);
  std::lock_guard life(k.lifeMu);
  if (k.closed) return nullptr;
  k.closed = true;

  // Every step runs even when an earlier one failed, so a failed Close
  // leaves no client, thread or connection behind; the first error is
  // returned.
  errors::Err first;
  auto keep = [&first](errors::Err err) {
    if (err && !first) first = std::move(err);
  };
  // A member's partitions are let go below without asking the owner, which
  // has dropped its events before it closes the consumer.
  k.leaving = true;

  // 1. The offset manager: marking ends, then the marks made so far are
  //    committed one last time.
  // 2. The partition's offset management goes with it.
  {
    std::lock_guard lk(k.markMu);
    k.marking = false;
    k.partitionManaged = false;
  }
  if (k.group != nullptr && k.queue != nullptr) keep(CommitStored(k.group, setup_.requestTimeout));

  // 3. The partition consumer: the intake stops, then fetching. Order
  //    matters: the intake must be gone before its queue is destroyed.
  if (k.queue != nullptr) {
    k.intake.request_stop();
    rd_kafka_queue_yield(k.queue);
    if (k.intake.get_id() == std::this_thread::get_id()) {
      k.intake.detach();  // closed from the handler: the intake ends when it returns
    } else if (k.intake.joinable()) {
      k.intake.join();
    }
    if (k.member) {
      // The group's partitions are let go as the consumer leaves the group.
    } else if (k.group != nullptr) {
      if (rd_kafka_resp_err_t err = rd_kafka_assign(k.group, nullptr)) keep(KafkaError(err));
    } else {
      if (rd_kafka_consume_stop(k.topic, kPartition) == -1) {
        keep(KafkaError(rd_kafka_last_error()));
      }
      rd_kafka_queue_t* main = rd_kafka_queue_get_main(k.client);
      rd_kafka_queue_forward(main, nullptr);
      rd_kafka_queue_destroy(main);
    }
    rd_kafka_queue_destroy(k.queue);
    k.queue = nullptr;
  }

  // 4. The consumer; a member revokes its partitions (OnRebalance, on this
  //    thread) and leaves the group, whose other members take them over at
  //    once.
  if (k.group != nullptr) {
    if (rd_kafka_resp_err_t err = rd_kafka_consumer_close(k.group)) keep(KafkaError(err));
  }
  if (k.topic != nullptr) {
    rd_kafka_topic_destroy(k.topic);
    k.topic = nullptr;
  }

  // 5. The clients.
  if (k.group != nullptr) {
    rd_kafka_destroy(k.group);
    k.group = nullptr;
  }
  if (k.client != nullptr) {
    rd_kafka_destroy(k.client);
    k.client = nullptr;
  }
  return first;
}

}  // namespace kafka
