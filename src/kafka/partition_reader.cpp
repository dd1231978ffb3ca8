// Partition 0 read by itself: ManageOffset, which binds a handle to the
// group for the partition's committed offset and marks; starting to read
// the partition at its start offset, through the explicit assignment of that
// handle (no group subscription, no rebalancing) or, when offsets are not
// managed, the simple consumer API on the topic handle; and stopping it.
#include <librdkafka/rdkafka.h>

#include <mutex>
#include <string>
#include <thread>

#include "kafka/consumer_internal.h"
#include "kafka/init.h"
#include "kafka/kafka.h"
#include "logging/logging.h"

namespace kafka {
namespace {

// -1 and -2 in the client's own terms.
std::int64_t ClientOffset(std::int64_t offset) {
  if (offset == -1) return RD_KAFKA_OFFSET_END;
  if (offset == -2) return RD_KAFKA_OFFSET_BEGINNING;
  return offset;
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
    locking::MutexLock lk(k.markMu);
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

}  // namespace

ConsumerOption ManageOffset(std::string group) {
  return [group = std::move(group)](Consumer& c) { return ManageOffsetOf(c, group); };
}

errors::Err StartPartitionReader(Consumer& c, Intake intake, IntakeRun run) {
  Consumer::Kafka& k = ConsumerAccess::K(c);
  if (k.queue != nullptr) return errors::Plain("kafka: partition 0 is already being consumed");
  if (k.client == nullptr || k.topic == nullptr) {
    return errors::Plain("kafka: consumer has no client");
  }

  std::int64_t offset = k.offset.load();
  if (c.FromBeginning() && offset == -1) {
    kLog.Errorf("oldest setting enabled: setting offset to %d", -2);
    offset = -2;
  }
  if (offset >= 0) {
    // A committed offset outside the retained range starts at its nearest
    // end: past the newest at the newest, before the oldest at the oldest.
    std::int64_t low = 0, high = 0;
    rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(
        k.client, c.Topic().c_str(), kPartition, &low, &high,
        static_cast<int>(ConsumerAccess::Setup(c).requestTimeout.count()));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaError(err);
    offset = StartOffset(offset, low, high);
  }
  k.offset.store(offset);

  if (k.group != nullptr) {
    k.queue = rd_kafka_queue_get_consumer(k.group);
    PartitionList parts(c.Topic(), ClientOffset(offset));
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

errors::Err StopPartitionReader(Consumer::Kafka& k) {
  if (k.group != nullptr) {
    if (rd_kafka_resp_err_t err = rd_kafka_assign(k.group, nullptr)) return KafkaError(err);
    return nullptr;
  }
  errors::Err err;
  if (rd_kafka_consume_stop(k.topic, kPartition) == -1) {
    err = KafkaError(rd_kafka_last_error());
  }
  rd_kafka_queue_t* main = rd_kafka_queue_get_main(k.client);
  rd_kafka_queue_forward(main, nullptr);
  rd_kafka_queue_destroy(main);
  return err;
}

}  // namespace kafka
