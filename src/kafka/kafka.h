// The message-queue consumer: one partition (0) of one Kafka topic, or, as a
// member of a consumer group, every partition of the topic the group gives
// it; handed to a handler message by message on a thread of its own, with the
// consumer group's offsets managed on the broker.
//
// Broker settings come from the parameter reader the owner gives (the
// service's reads the configuration store: "kafkauri", "kafkasecuremode") or
// the environment (KAFKA_URI, KAFKA_SECURE_MODE); a secured connection uses
// the service's certificate files and verifies the broker's certificate and
// host name.
//
// Threads: NewConsumer, Handle and Close are called by one owner (the
// consumption gate). CommitOffset, Offset and Assigned are safe from any
// thread at any time, also during and after Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace kafka {

// One consumed message, copied out of the client's buffers.
struct Message {
  std::string Key;
  std::string Value;
  std::string Topic;
  std::int64_t Offset = 0;
  std::int32_t Partition = 0;
  // When it was written (the producer's create time or the broker's append
  // time, as the topic keeps it), Unix milliseconds; -1 when it has none.
  std::int64_t TimestampMs = -1;
};

// Handles one message; an error leaves the message's offset unmarked.
using MessageHandler = std::function<errors::Err(const Message&)>;

class Consumer;

// A construction step applied by NewConsumer, in the order given.
using ConsumerOption = std::function<errors::Err(Consumer&)>;

struct NewConsumerResult {
  std::shared_ptr<Consumer> consumer;  // also set (partly built) on failure
  errors::Err err;
};

// Where the settings come from and how long the client waits; the defaults
// are the service's. Tests shorten the pauses or record them.
struct ClientSetup {
  using ParamReader = std::function<std::expected<std::string, errors::Err>(std::string_view)>;
  // Pauses between attempts: true when the whole pause passed, false when a
  // stop request cut it short; the attempts are then given up at once.
  using Sleeper = std::function<bool(std::chrono::milliseconds)>;

  // Reads a parameter of the configuration store ("kafkauri",
  // "kafkasecuremode"); read anew for every client built. Empty: no store,
  // the environment names the broker (KAFKA_URI, KAFKA_SECURE_MODE).
  ParamReader readParam;
  Sleeper sleep;  // empty: std::this_thread::sleep_for, never cut short
  // AGGREGATOR_REQUIRE_TLS: a secure mode "no", wherever it comes from, is
  // refused (the client is not built) rather than followed. Checked for
  // every client built, so a tree changed after the start is refused too.
  bool requireTLS = false;

  int clientAttempts = 3;                           // client creations
  std::chrono::milliseconds clientPause{3000};      // after each failed creation
  int metadataRetries = 5;                          // per creation
  std::chrono::milliseconds metadataBackoff{2000};  // before each metadata retry
  std::chrono::milliseconds metadataTimeout{1000};  // one metadata request
  std::chrono::milliseconds requestTimeout{10000};  // offset and watermark requests
};

// Builds a consumer of partition 0 of `topic`: reads the broker settings,
// connects (three attempts; a pause cut short by a stop request ends them
// with the last connection error), then applies the options in order. On failure
// the partly built consumer comes back with the error; close it to release
// what it holds (its destructor does as well).
NewConsumerResult NewConsumer(std::string topic, std::vector<ConsumerOption> options);
NewConsumerResult NewConsumer(std::string topic, std::vector<ConsumerOption> options,
                              const ClientSetup& setup);

// The handler's side marks offsets (CommitOffset); the consumer does not.
ConsumerOption Manual();
// With no known start offset, start at the oldest retained message.
ConsumerOption Oldest();
// Manages the group's offsets on the broker and starts at its committed
// offset (the next message to read).
ConsumerOption ManageOffset(std::string group);

// Membership of a consumer group: the members that subscribe to the topic
// with the same group share its partitions (cooperative-sticky assignment,
// so a rebalance moves only the partitions that change hands), and when a
// member leaves or stops answering for `sessionTimeout`, the others take its
// partitions over. Each partition starts at the group's committed offset, or
// at its oldest retained message when the group has committed none.
struct GroupSettings {
  std::string group;
  std::chrono::milliseconds sessionTimeout{30000};
  // How long the member may go without asking the client for messages
  // before the group counts it as stuck and gives its partitions away (at
  // least `sessionTimeout`). The intake asks every few hundred
  // milliseconds, also while it holds partitions back.
  std::chrono::milliseconds maxPollInterval{300000};
};
// Instead of ManageOffset: Handle then subscribes to the topic as a member of
// the group rather than reading partition 0.
ConsumerOption JoinGroup(GroupSettings settings);

// What the group does to this member's partitions, told to the owner. Called
// on the intake thread between two messages (or, for the partitions held at
// Close, not at all), never two at once; while one runs no message is
// delivered. Partitions are numbers of the consumer's topic.
using PartitionsHandler = std::function<void(const std::vector<std::int32_t>&)>;
struct GroupEvents {
  // The partitions were added to this member's assignment; their messages
  // follow.
  PartitionsHandler assigned;
  // An orderly hand-over: no further message of these partitions comes. The
  // owner marks what is finished (CommitOffset) before it returns; the
  // consumer then commits the marks and lets the partitions go.
  PartitionsHandler revoked;
  // The group went on without this member (its session expired): another
  // member may already consume these partitions, and nothing of them can be
  // committed any more.
  PartitionsHandler lost;
};

// Whether the owner can take no more messages of a partition for now (the
// events it holds are at their cap). Asked on the intake thread, after each
// message of the partition and every few tens of milliseconds while the
// partition is held back; it must answer at once.
using FullPredicate = std::function<bool(std::int32_t partition)>;

// What Handle delivers to.
struct Intake {
  MessageHandler handler;
  // With JoinGroup: what the group does to the member's partitions.
  GroupEvents events;
  // Empty: messages are fetched as fast as the handler takes them. Set: a
  // partition for which it says true is paused at the client (nothing more
  // is fetched for it) and resumed once it says false again, at its next
  // message. The intake keeps polling meanwhile, so the member keeps its
  // place in the group however long the owner stays full. A message that
  // was already on its way when the partition paused is still delivered.
  FullPredicate full;
};

// What the owner of a running consumer needs of it: starting its intake,
// marking what is finished, which partitions it holds, and closing it. The
// consumption joint (service/consumption.h) talks to Kafka only through
// this, so that a fake stands in for the broker in its tests and in the
// simulation. Handle and Close are called by one owner; CommitOffset,
// Consuming and Assigned are safe from any thread at any time, also during
// and after Close.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // Starts delivering to `intake` and returns (see Consumer::Handle).
  virtual errors::Err Handle(Intake intake) = 0;
  // Marks the message at `offset` of `partition` as handled (offset + 1 is
  // committed); marks only move forward.
  virtual void CommitOffset(std::int32_t partition, std::int64_t offset) = 0;
  // The partitions held now (a group member's assignment).
  virtual std::vector<std::int32_t> Assigned() const = 0;
  // Whether messages are being read: Handle succeeded and Close has not begun.
  virtual bool Consuming() const = 0;
  // Final commit of the marks, then the intake ends and the client goes.
  virtual errors::Err Close() = 0;
};

class Consumer final : public MessageSource {
 public:
  ~Consumer() override;
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Starts reading partition 0 and returns; messages reach `handler` one at a
  // time, in partition order, on the consumer's intake thread. The handler
  // may close the consumer or drop it; the intake then ends when the handler
  // returns.
  errors::Err Handle(MessageHandler handler);
  // With JoinGroup: joins the group and delivers the messages of every
  // partition assigned to this member, each partition in its order; `events`
  // follows the assignment. Without JoinGroup the events are never called.
  errors::Err Handle(MessageHandler handler, GroupEvents events);
  // Either of the above, with the owner's back-pressure (Intake::full).
  // A handler that throws is logged and its message's offset left
  // unmarked; the intake goes on with the next message.
  errors::Err Handle(Intake intake) override;

  // Records that the message at `offset` is handled: marks offset + 1 for
  // the group when offsets are managed. Marks only move forward; a lower
  // mark arriving late changes nothing. After Close nothing is marked.
  // Thread-safe.
  void CommitOffset(std::int64_t offset);
  // The same for a partition of a group member: marks only partitions
  // currently assigned to it (partition 0 otherwise). Thread-safe.
  void CommitOffset(std::int32_t partition, std::int64_t offset) override;

  // With JoinGroup: the partitions assigned to this member now, in order.
  std::vector<std::int32_t> Assigned() const override;

  // Whether messages are being read: Handle succeeded and Close has not
  // begun. Thread-safe, never waits.
  bool Consuming() const override;

  // Final commit of the marks, then stops reading and releases the client.
  // Every step is attempted; the first failure is returned. Repeated calls
  // return no error.
  errors::Err Close() override;

  // Before Handle: the requested start offset (-1 newest, -2 oldest).
  // After: the offset last passed to CommitOffset (or the start offset).
  std::int64_t Offset() const;
  // The partition's end (the offset the next produced message gets) as the
  // client last learned it from the broker, without asking it; -1 when not
  // known (nothing fetched yet, or the consumer is closing). Thread-safe.
  std::int64_t HighWatermark(std::int32_t partition) const;
  const std::string& Topic() const { return topic_; }
  bool ManualCommit() const { return manualCommit_; }
  bool FromBeginning() const { return fromBeginning_; }

  struct Kafka;  // the client handles; defined in kafka/consumer_internal.h

 private:
  friend struct ConsumerAccess;
  explicit Consumer(std::string topic, ClientSetup setup);

  const std::string topic_;
  const ClientSetup setup_;
  bool manualCommit_ = false;
  bool fromBeginning_ = false;
  std::unique_ptr<Kafka> kafka_;
};

}  // namespace kafka
