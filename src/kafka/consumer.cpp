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
//
// The parts: client_setup.cpp builds the handles, partition_reader.cpp reads
// partition 0 by itself, group_member.cpp is the group membership and
// intake.cpp the intake thread; what they share is in consumer_internal.h.
// Here are the Consumer's own members: starting the intake (Handle), the
// marks (CommitOffset), Close, and the final commits of the stored marks.
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "kafka/consumer_internal.h"
#include "kafka/kafka.h"
#include "metrics/metrics.h"

namespace kafka {
namespace {

constexpr char kMarkMetadata[] = "Next Offset to consume";

// When the group last took a commit of offsets, Unix seconds (0 before the
// first): a commit that keeps failing shows as this time standing still.
metrics::Gauge& LastCommitGauge() {
  static metrics::Gauge& g = metrics::Registry().Gauge(
      "last_commit_timestamp_seconds",
      "Unix time of the last offset commit the broker took (0 before the first)");
  return g;
}
[[maybe_unused]] const bool kCommitSeries = (LastCommitGauge(), true);

// librdkafka before 2.3.0 aborts in rd_kafka_destroy of a cooperative-sticky
// member closed between its first JoinGroup response and its first
// SyncGroup response: the JoinGroup response picks the assignor, whose
// state only the SyncGroup response creates, and the group's teardown hands
// that state, still null, to the sticky assignor's destroy, which asserts
// it ("rd_kafka_sticky_assignor_state_destroy: Assertion `assignor_state'
// failed"; librdkafka #4312, fixed by #4381). A close stops answering the
// group, so that window never ends once Close began. Close therefore first
// serves the member's queue until its first assignment arrived (any
// assignment, even an empty one, comes after the state was made), for about
// a heartbeat interval: the other members learn of the join at their next
// heartbeat and rejoin, and the rest of the join takes milliseconds. A
// member whose join took longer still is closed, but its client is left open
// here (closed, out of the group, reading nothing) until the process ends,
// rather than destroyed.
class RetiredMembers {
 public:
  void Add(rd_kafka_t* rk) {
    locking::MutexLock lk(mu_);
    handles_.insert(rk);
  }
  // `text` goes to the handle's Kafka record while that exists.
  void Complaint(const rd_kafka_t* rk, const char* text) {
    // The lock is held while the record is written: once Add returned, no
    // log line of the handle reaches the record, which its Consumer is
    // about to destroy.
    locking::MutexLock lk(mu_);
    if (handles_.contains(rk)) return;
    if (auto* k = static_cast<Consumer::Kafka*>(rd_kafka_opaque(rk))) k->complaint.Set(text);
  }
  std::size_t Count() {
    locking::MutexLock lk(mu_);
    return handles_.size();
  }

 private:
  locking::Mutex mu_;
  std::set<const rd_kafka_t*> handles_ AGG_GUARDED_BY(mu_);
};

RetiredMembers& Retired() {
  static RetiredMembers* r = new RetiredMembers;  // never destroyed: its handles live on
  return *r;
}

// How long Close waits for a member's first assignment: a heartbeat
// interval of the group's other members (the same settings as this one's)
// and a little more for the join itself, at most 10 s so a stop stays short.
std::chrono::milliseconds FirstJoinWait(rd_kafka_t* rk) {
  constexpr std::chrono::milliseconds kSlack{2000};
  constexpr std::chrono::milliseconds kMost{10000};
  char text[32] = {};
  std::size_t size = sizeof(text);
  long long heartbeat = 3000;
  if (rd_kafka_conf_get(rd_kafka_conf(rk), "heartbeat.interval.ms", text, &size) ==
      RD_KAFKA_CONF_OK) {
    heartbeat = std::atoll(text);
  }
  return std::min(std::chrono::milliseconds(heartbeat) + kSlack, kMost);
}

// The intakes whose record ended on the intake thread itself (its handler
// let the last reference to the consumer go): a thread cannot join itself,
// so each is joined by the next one handed over, the last at the process's
// end. Each ends as soon as the handler that closed it returned.
class ClosedIntakes {
 public:
  ~ClosedIntakes() { Join(Take()); }
  void Adopt(std::jthread intake) {
    std::vector<std::jthread> earlier;
    {
      locking::MutexLock lk(mu_);
      earlier.swap(threads_);
      threads_.push_back(std::move(intake));
    }
    Join(std::move(earlier));
  }

 private:
  std::vector<std::jthread> Take() {
    locking::MutexLock lk(mu_);
    return std::exchange(threads_, {});
  }
  static void Join(std::vector<std::jthread> threads) {
    for (std::jthread& t : threads) t.join();
  }
  locking::Mutex mu_;
  std::vector<std::jthread> threads_ AGG_GUARDED_BY(mu_);
};

ClosedIntakes& Closed() {
  static ClosedIntakes closed;
  return closed;
}

}  // namespace

void AdoptClosedIntake(std::jthread intake) { Closed().Adopt(std::move(intake)); }

void NoteMemberComplaint(const rd_kafka_t* rk, const char* text) { Retired().Complaint(rk, text); }

void CommitTaken() {
  LastCommitGauge().Set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Consumer::Consumer(std::string topic, ClientSetup setup)
    : topic_(std::move(topic)), setup_(std::move(setup)), kafka_(std::make_unique<Kafka>()) {}

Consumer::~Consumer() { Close(); }

std::int64_t Consumer::Offset() const { return kafka_->offset.load(); }

std::int64_t Consumer::HighWatermark(std::int32_t partition) const {
  Kafka& k = *kafka_;
  // Close destroys the handles under this lock: a figure asked for meanwhile
  // is simply not known.
  if (!k.lifeMu.try_lock()) return -1;
  locking::MutexLock life(k.lifeMu, std::adopt_lock);
  if (k.closed) return -1;
  rd_kafka_t* rk = k.group != nullptr ? k.group : k.client;
  if (rk == nullptr) return -1;
  std::int64_t low = -1, high = -1;
  if (rd_kafka_get_watermark_offsets(rk, topic_.c_str(), partition, &low, &high) !=
      RD_KAFKA_RESP_ERR_NO_ERROR) {
    return -1;
  }
  return high;
}

errors::Err Consumer::Handle(MessageHandler handler) {
  return Handle(Intake{std::move(handler), {}, nullptr});
}

errors::Err Consumer::Handle(MessageHandler handler, GroupEvents events) {
  return Handle(Intake{std::move(handler), std::move(events), nullptr});
}

errors::Err Consumer::Handle(Intake intake) {
  Kafka& k = *kafka_;
  locking::MutexLock life(k.lifeMu);
  if (k.closed) return errors::Plain("kafka: tried to use a consumer that was closed");
  if (!intake.handler) return errors::Plain("Empty Message Handler");
  IntakeRun run;
  run.topic = topic_;
  run.held = k.held;
  run.manual = manualCommit_;
  run.self = this;
  if (k.member) return SubscribeMember(*this, std::move(intake), std::move(run));
  return StartPartitionReader(*this, std::move(intake), std::move(run));
}

bool Consumer::Consuming() const { return kafka_->consuming.load(); }

void Consumer::CommitOffset(std::int64_t offset) { CommitOffset(kPartition, offset); }

void Consumer::CommitOffset(std::int32_t partition, std::int64_t offset) {
  Kafka& k = *kafka_;
  k.offset.store(offset);
  locking::MutexLock lk(k.markMu);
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
  locking::MutexLock life(k.lifeMu);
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
  // A member that subscribed may be in its first join (see RetiredMembers).
  const bool joining = k.member && k.queue != nullptr && !k.firstAssigned.load();

  // 1. The offset manager: marking ends, then the marks made so far are
  //    committed one last time.
  // 2. The partition's offset management goes with it.
  {
    locking::MutexLock lk(k.markMu);
    k.marking = false;
    k.partitionManaged = false;
  }
  if (k.group != nullptr && k.queue != nullptr)
    keep(CommitStoredCounted(k.group, setup_.requestTimeout));

  // 3. The partition consumer: the intake stops, then fetching. Order
  //    matters: the intake must be gone before its queue is destroyed.
  if (k.queue != nullptr) {
    k.intake.request_stop();
    rd_kafka_queue_yield(k.queue);
    // Closed from the handler, the intake ends when the handler returns:
    // the record joins it then (~Kafka).
    if (k.intake.joinable() && k.intake.get_id() != std::this_thread::get_id()) {
      k.intake.join();
    }
    if (k.member) {
      // The group's partitions are let go as the consumer leaves the group;
      // a member in its first join finishes it first (see RetiredMembers).
      if (joining) {
        const auto limit = FirstJoinWait(k.group);
        kLog.Debugf("Closing a member of topic %v in its first join: waiting up to %dms for it",
                    topic_, limit.count());
        ServeUntilFirstAssignment(k.queue, k.firstAssigned, limit);
      }
    } else {
      keep(StopPartitionReader(k));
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

  // 5. The clients; a member whose first join never ended keeps its client
  //    (see RetiredMembers).
  if (k.group != nullptr) {
    if (joining && !k.firstAssigned.load()) {
      Retired().Add(k.group);
      kLog.Warnf(
          "The group gave this member of topic %v no assignment before it closed: its client is "
          "left open until the process ends (%d so far), as destroying it would abort the process",
          topic_, Retired().Count());
    } else {
      rd_kafka_destroy(k.group);
    }
    k.group = nullptr;
  }
  if (k.client != nullptr) {
    rd_kafka_destroy(k.client);
    k.client = nullptr;
  }
  return first;
}

}  // namespace kafka
