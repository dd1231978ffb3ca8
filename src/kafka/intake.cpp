// The intake thread of a consumer: it hands every message to the owner's
// handler, one at a time, and keeps polling the client meanwhile; the
// owner's back-pressure (Regulator) pauses at the client the partitions the
// owner is too full for and resumes them when it has room again.
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "kafka/consumer_internal.h"
#include "kafka/kafka.h"
#include "logging/logging.h"

namespace kafka {
namespace {

// How long the intake waits for a message before it looks at the stop flag
// again; Close also wakes it at once.
constexpr int kPollMs = 500;

// The text of a consumer error, naming topic and partition as a consumer
// error does.
std::string ConsumerErrorText(const rd_kafka_message_t* m) {
  std::string cause = rd_kafka_message_errstr(m);
  if (m->rkt == nullptr) return "kafka: " + cause;
  return logging::Sprintf("kafka: error while consuming %s/%d: %s", rd_kafka_topic_name(m->rkt),
                          m->partition, cause);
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

}  // namespace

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

bool ServeUntilFirstAssignment(rd_kafka_queue_t* queue, const std::atomic<bool>& assigned,
                               std::chrono::milliseconds limit) {
  // Short slices: the rebalance handler runs inside the poll, and the
  // assignment is looked at after each.
  constexpr std::chrono::milliseconds kSlice{50};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!assigned.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    const auto slice = std::min(left, kSlice);
    if (rd_kafka_message_t* m = rd_kafka_consume_queue(queue, static_cast<int>(slice.count())))
      rd_kafka_message_destroy(m);
  }
  return true;
}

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

}  // namespace kafka
