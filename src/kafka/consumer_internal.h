// What the parts of the Kafka consumer share: the record of a Consumer's
// client handles (Consumer::Kafka) and the access to its private state, the
// client's last complaint, partition lists, the partitions the intake holds
// back, error texts, and the calls each part makes of the others:
//   client_setup.cpp     the client configuration, TLS, creating and probing
//                        the handles (NewConsumer and its options);
//   partition_reader.cpp partition 0 read by itself (ManageOffset);
//   group_member.cpp     the group membership (JoinGroup);
//   intake.cpp           the intake thread and the owner's back-pressure;
//   consumer.cpp         the Consumer's own members: Handle, marks, Close.
// Internal to the kafka library: not part of kafka/kafka.h.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "kafka/client_settings.h"
#include "kafka/commits.h"
#include "kafka/kafka.h"
#include "locking/mutex.h"
#include "logging/logging.h"
#include "metrics/thread_exceptions.h"

namespace kafka {

inline const logging::LogFields kLog{logging::mod::MESSAGE_QUEUE, logging::op::INIT};
inline const logging::LogFields kIntakeLog{logging::mod::MESSAGE_QUEUE, logging::op::READ};

constexpr int kPartition = 0;
constexpr int kLogWarning = 4;  // syslog level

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

inline errors::Err KafkaError(rd_kafka_resp_err_t err) {
  return errors::Plain(rd_kafka_err2str(err));
}

// The client's last warning or error, as its own log reported it.
class LastComplaint {
 public:
  void Set(const char* text) {
    locking::MutexLock lk(mu_);
    text_ = text;
  }
  std::string Get() const {
    locking::MutexLock lk(mu_);
    return text_;
  }

 private:
  mutable locking::Mutex mu_;
  std::string text_ AGG_GUARDED_BY(mu_);
};

// "[0 2]", as the log lines name partitions.
inline std::string PartitionsText(const std::vector<std::int32_t>& parts) {
  std::string s = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(parts[i]);
  }
  return s + "]";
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

// Partitions the intake paused at the client for its owner, each with when
// it was paused. Used on the intake thread only: by the intake, and by the
// rebalance handler, which runs there (or in Close once the intake ended).
struct HeldPartitions {
  std::map<std::int32_t, std::chrono::steady_clock::time_point> since;
};

// Takes an intake that cannot be joined where its consumer ended (on its own
// thread) and joins it once it ended (consumer.cpp).
void AdoptClosedIntake(std::jthread intake);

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
  mutable locking::Mutex markMu;
  bool marking AGG_GUARDED_BY(markMu) = false;
  // Highest stored mark per partition.
  std::map<std::int32_t, std::int64_t> lastMarks AGG_GUARDED_BY(markMu);

  // Group membership (JoinGroup).
  bool member = false;                                   // set before Handle, then read only
  std::string memberTopic;                               // set with `member`
  std::chrono::milliseconds memberCommitTimeout{10000};  // set with `member`
  GroupEvents events;                                    // set by Handle before subscribing
  std::atomic<bool> leaving{false};                      // Close began: the owner hears no more
  // The group gave this member its first assignment (OnRebalance); until
  // then its client must not be destroyed (see Close).
  std::atomic<bool> firstAssigned{false};
  std::set<std::int32_t> assigned AGG_GUARDED_BY(markMu);
  // What the intake holds back; shared with it (see HeldPartitions).
  std::shared_ptr<HeldPartitions> held = std::make_shared<HeldPartitions>();

  locking::Mutex lifeMu;  // serialises Handle and Close
  bool closed AGG_GUARDED_BY(lifeMu) = false;
  // Between a successful Handle and Close; read without the lock (Close
  // holds it while the intake ends).
  std::atomic<bool> consuming{false};

  ~Kafka() {
    // An intake closed from its handler is joined here, once the handler
    // returned; on the intake thread itself it goes to AdoptClosedIntake.
    if (intake.joinable() && intake.get_id() == std::this_thread::get_id()) {
      AdoptClosedIntake(std::move(intake));
    }
    if (conf != nullptr) rd_kafka_conf_destroy(conf);
  }
};

struct ConsumerAccess {
  static std::shared_ptr<Consumer> Make(std::string topic, const ClientSetup& setup) {
    return std::shared_ptr<Consumer>(new Consumer(std::move(topic), setup));
  }
  static Consumer::Kafka& K(Consumer& c) { return *c.kafka_; }
  static void SetManual(Consumer& c) { c.manualCommit_ = true; }
  static void SetOldest(Consumer& c) { c.fromBeginning_ = true; }
  static const ClientSetup& Setup(const Consumer& c) { return c.setup_; }
};

// ---- client set-up (client_setup.cpp) ----------------------------------------------

// A pause between two tries of the client set-up (setup.sleep when given);
// false when a stop request cut it short.
inline bool Pause(const ClientSetup& setup, std::chrono::milliseconds d) {
  if (setup.sleep) return setup.sleep(d);
  std::this_thread::sleep_for(d);
  return true;
}

// A handle of `group` on `conf` (taken over: a copy of the consumer's client
// configuration) with the settings every group handle has, the group and
// its commits once a second of the offsets the owner stores, and `more`.
// Its errors (and rebalances) arrive with its messages.
std::expected<rd_kafka_t*, errors::Err> NewGroupHandle(rd_kafka_conf_t* conf,
                                                       const std::string& group,
                                                       std::span<const ClientSetting> more);

// ---- the intake (intake.cpp) ---------------------------------------------------------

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
void RunIntake(std::stop_token stop, IntakeRun run);

// Serves a member's queue, on the calling thread, until the group gave the
// member its first assignment (`assigned`, set by the rebalance handler that
// this serves) or `limit` passed; messages that arrive meanwhile are
// dropped. True when the assignment arrived.
bool ServeUntilFirstAssignment(rd_kafka_queue_t* queue, const std::atomic<bool>& assigned,
                               std::chrono::milliseconds limit);

// Pauses or resumes partitions of `topic` on the handle that reads them;
// false (logged) when the client refused.
bool PauseResume(rd_kafka_t* rk, const std::string& topic, const std::vector<std::int32_t>& parts,
                 bool pause);

// ---- offset commits (consumer.cpp) ---------------------------------------------------

// The group took a commit: its time goes to the last-commit gauge.
void CommitTaken();

// The member handle's log: its last complaint goes to its Kafka record, unless
// the handle was left open past its Consumer (see Close).
void NoteMemberComplaint(const rd_kafka_t* rk, const char* text);

// ---- partition 0 read by itself (partition_reader.cpp) -----------------------------

// Handle's part without JoinGroup, with the owner's lock held: starts
// reading partition 0 at the start offset (the explicit assignment of the
// group handle with ManageOffset, else the simple consumer API) and the
// intake on it.
errors::Err StartPartitionReader(Consumer& c, Intake intake, IntakeRun run);
// Close's part without JoinGroup, once the intake has ended: the reading of
// partition 0 stops. The first failure.
errors::Err StopPartitionReader(Consumer::Kafka& k);

// ---- group membership (group_member.cpp) ---------------------------------------------

// Handle's part with JoinGroup, with the owner's lock held: subscribes the
// member to the topic and starts the intake on the group's queue.
errors::Err SubscribeMember(Consumer& c, Intake intake, IntakeRun run);

}  // namespace kafka
