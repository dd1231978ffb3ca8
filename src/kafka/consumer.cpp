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

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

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

}  // namespace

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

  // 1. The offset manager: marking ends, then the marks made so far are
  //    committed one last time.
  // 2. The partition's offset management goes with it.
  {
    locking::MutexLock lk(k.markMu);
    k.marking = false;
    k.partitionManaged = false;
  }
  if (k.group != nullptr && k.queue != nullptr) keep(CommitStoredCounted(k.group, setup_.requestTimeout));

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
