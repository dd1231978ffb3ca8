// The membership of a consumer group (JoinGroup): a handle subscribed to
// the topic, which reads the partitions the group assigns to this member,
// follows rebalances incrementally (OnRebalance), stores the marks per
// partition and commits them every second and at every hand-over; the
// member leaves the group at Close.
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kafka/client_settings.h"
#include "kafka/consumer_internal.h"
#include "kafka/kafka.h"
#include "logging/logging.h"

namespace kafka {
namespace {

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
  NoteMemberComplaint(rk, text);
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
    k.firstAssigned.store(true);  // even an empty one: see Close
    keep(rd_kafka_incremental_assign(rk, list), "assignment");
    std::vector<std::int32_t> now;
    {
      locking::MutexLock lk(k.markMu);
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
    locking::MutexLock lk(k.markMu);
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
    if (errors::Err cerr = CommitStoredCounted(rk, k.memberCommitTimeout)) {
      kGroupLog.Errorf("Commit of revoked partitions %s of topic %s failed: %v",
                       PartitionsText(parts), topic, cerr);
    }
  }
  {
    locking::MutexLock lk(k.markMu);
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
  // The client counts the session from its last answered heartbeat, also
  // while it has no coordinator: a member whose coordinator died must find
  // the next one (the cluster fences a lost broker after about 9 s and moves
  // its partitions of the offsets topic) well within the session, or it
  // drops its partitions although the group never lost it. So the member
  // heartbeats at least every 3 s, asks the cluster for its coordinator as
  // often (a frozen coordinator answers no heartbeat until the session ends,
  // so only a fresh look-up leads the member away from it), and retries its
  // requests after 500 ms rather than the consumer's 2 s.
  const long long heartbeat = std::clamp(session / 3, 1LL, 3000LL);
  const ClientSetting member[] = {
      {"partition.assignment.strategy", "cooperative-sticky"},
      {"session.timeout.ms", std::to_string(session)},
      {"heartbeat.interval.ms", std::to_string(heartbeat)},
      {"coordinator.query.interval.ms", std::to_string(std::max(1000LL, heartbeat))},
      {"retry.backoff.ms", "500"},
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
    locking::MutexLock lk(k.markMu);
    k.marking = true;
  }
  kLog.Debugf("Member of consumer group %v for topic %v, session timeout %vms\n", settings.group,
              c.Topic(), session);
  return nullptr;
}

}  // namespace

ConsumerOption JoinGroup(GroupSettings settings) {
  return [settings = std::move(settings)](Consumer& c) { return JoinGroupOf(c, settings); };
}

std::vector<std::int32_t> Consumer::Assigned() const {
  locking::MutexLock lk(kafka_->markMu);
  return {kafka_->assigned.begin(), kafka_->assigned.end()};
}

errors::Err SubscribeMember(Consumer& c, Intake intake, IntakeRun run) {
  Consumer::Kafka& k = ConsumerAccess::K(c);
  if (k.queue != nullptr) return errors::Plain("kafka: the topic is already being consumed");
  if (k.client == nullptr || k.group == nullptr) {
    return errors::Plain("kafka: consumer has no client");
  }
  k.events = std::move(intake.events);
  k.queue = rd_kafka_queue_get_consumer(k.group);
  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, c.Topic().c_str(), RD_KAFKA_PARTITION_UA);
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

}  // namespace kafka
