#include "kafka_producer.h"

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace testsupport {

struct Producer::Impl {
  std::string brokers;
  rd_kafka_t* rk = nullptr;
  long long lastOffset = -1;
  std::string lastError;
};

namespace {
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  auto* impl = static_cast<Producer::Impl*>(opaque);
  if (m->err) {
    impl->lastError = rd_kafka_err2str(m->err);
    impl->lastOffset = -1;
  } else {
    impl->lastOffset = m->offset;
  }
}
}  // namespace

Producer::Producer(const std::string& brokers) : impl_(std::make_unique<Impl>()) {
  impl_->brokers = brokers;
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "0", err, sizeof err);
  // Room for events larger than the default 1 MB (the poison tests' events
  // over the service's byte bound); the topic must take them too.
  rd_kafka_conf_set(conf, "message.max.bytes", "16777216", err, sizeof err);
  // A produce a frozen broker holds is tried again (on the partition's next
  // leader) after 5 s rather than the default 30 s, as a scanner that must
  // not wait on one broker would: the fault tests then see what the
  // consumer does, not how long this producer waits.
  rd_kafka_conf_set(conf, "request.timeout.ms", "5000", err, sizeof err);
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  rd_kafka_conf_set_opaque(conf, impl_.get());
  impl_->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
}

Producer::~Producer() {
  if (impl_->rk) {
    rd_kafka_flush(impl_->rk, 10000);
    rd_kafka_destroy(impl_->rk);
  }
}

long long Producer::Send(const std::string& topic, std::string_view key, std::string_view value,
                         std::string* error) {
  return SendTo(topic, 0, key, value, error);
}

long long Producer::SendTo(const std::string& topic, int partition, std::string_view key,
                           std::string_view value, std::string* error) {
  if (!impl_->rk) {
    if (error) *error = "no producer";
    return -1;
  }
  impl_->lastOffset = -1;
  impl_->lastError.clear();
  rd_kafka_resp_err_t err =
      rd_kafka_producev(impl_->rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                        RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()),
                        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
  if (err) {
    if (error) *error = rd_kafka_err2str(err);
    return -1;
  }
  rd_kafka_flush(impl_->rk, 30000);
  if (impl_->lastOffset < 0 && error) *error = impl_->lastError;
  return impl_->lastOffset;
}

bool Producer::CreateTopic(const std::string& topic, std::string* error) {
  return CreateTopic(topic, 1, error);
}

bool Producer::CreateTopic(const std::string& topic, int partitions, std::string* error) {
  char err[512];
  rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), partitions, 1, err, sizeof err);
  rd_kafka_queue_t* q = rd_kafka_queue_new(impl_->rk);
  rd_kafka_CreateTopics(impl_->rk, &nt, 1, nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  bool ok = false;
  if (ev) {
    const rd_kafka_CreateTopics_result_t* res = rd_kafka_event_CreateTopics_result(ev);
    size_t n = 0;
    const rd_kafka_topic_result_t** topics = rd_kafka_CreateTopics_result_topics(res, &n);
    ok = n == 1 &&
         (rd_kafka_topic_result_error(topics[0]) == RD_KAFKA_RESP_ERR_NO_ERROR ||
          rd_kafka_topic_result_error(topics[0]) == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS);
    if (!ok && error && n == 1) *error = rd_kafka_topic_result_error_string(topics[0]);
    rd_kafka_event_destroy(ev);
  }
  rd_kafka_queue_destroy(q);
  rd_kafka_NewTopic_destroy(nt);
  // Let the new partition's leader settle before the first produce.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return ok;
}

bool Producer::GrowTopic(const std::string& topic, int partitions, std::string* error) {
  char err[512];
  rd_kafka_NewPartitions_t* np =
      rd_kafka_NewPartitions_new(topic.c_str(), static_cast<size_t>(partitions), err, sizeof err);
  rd_kafka_queue_t* q = rd_kafka_queue_new(impl_->rk);
  rd_kafka_CreatePartitions(impl_->rk, &np, 1, nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  bool ok = false;
  if (ev) {
    const rd_kafka_CreatePartitions_result_t* res = rd_kafka_event_CreatePartitions_result(ev);
    size_t n = 0;
    const rd_kafka_topic_result_t** topics = rd_kafka_CreatePartitions_result_topics(res, &n);
    // Asking for the count a topic already has is refused as invalid: that
    // is the count wanted.
    ok = n == 1 && (rd_kafka_topic_result_error(topics[0]) == RD_KAFKA_RESP_ERR_NO_ERROR ||
                    rd_kafka_topic_result_error(topics[0]) == RD_KAFKA_RESP_ERR_INVALID_PARTITIONS);
    if (!ok && error && n == 1) *error = rd_kafka_topic_result_error_string(topics[0]);
    if (!ok && error && n != 1) *error = "no answer to CreatePartitions";
    rd_kafka_event_destroy(ev);
  } else if (error) {
    *error = "CreatePartitions timed out";
  }
  rd_kafka_queue_destroy(q);
  rd_kafka_NewPartitions_destroy(np);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return ok;
}

long long Producer::CommittedOffset(const std::string& group, const std::string& topic) {
  return CommittedOffset(group, topic, 0);
}

long long Producer::CommittedOffset(const std::string& group, const std::string& topic,
                                    int partition) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", impl_->brokers.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof err);
  rd_kafka_t* c = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (!c) return -1001;
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, topic.c_str(), partition);
  long long off = -1001;
  if (rd_kafka_committed(c, parts, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    off = parts->elems[0].offset;
  }
  rd_kafka_topic_partition_list_destroy(parts);
  rd_kafka_destroy(c);
  return off;
}

long long Producer::EndOffset(const std::string& topic) { return EndOffset(topic, 0); }

long long Producer::EndOffset(const std::string& topic, int partition) {
  if (!impl_->rk) return -1;
  int64_t low = -1, high = -1;
  if (rd_kafka_query_watermark_offsets(impl_->rk, topic.c_str(), partition, &low, &high, 10000) !=
      RD_KAFKA_RESP_ERR_NO_ERROR) {
    return -1;
  }
  return high;
}

}  // namespace testsupport
