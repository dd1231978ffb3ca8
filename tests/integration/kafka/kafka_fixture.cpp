#include "kafka_fixture.h"

#include <librdkafka/rdkafka.h>

#include <cstdlib>

#include "kafka_producer.h"
#include "stack_env.h"

namespace kafka_it {

bool StackReady() { return !Stack("KAFKA_PLAIN_URI").empty() && !Stack("KAFKA_URI").empty(); }

bool StackRequired() {
  const char* v = std::getenv("MQ_STACK_REQUIRED");
  return v != nullptr && *v != '\0';
}

std::string Stack(const std::string& name) { return testsupport::Stack(name); }

UseBroker::UseBroker(bool secure) : cwd_(Stack("STACK_CERTS_DIR")) {
  // No configuration store: the environment names the broker.
  env_.Set("ZK_URI", std::nullopt)
      .Set("KAFKA_URI", Stack(secure ? "KAFKA_URI" : "KAFKA_PLAIN_URI"))
      .Set("KAFKA_SECURE_MODE", secure ? "yes" : "no");
}

kafka::ClientSetup FastSetup() {
  kafka::ClientSetup setup;
  setup.sleep = [](std::chrono::milliseconds) { return true; };
  return setup;
}

namespace {

rd_kafka_t* NewHandle(const std::string& group) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", Stack("KAFKA_PLAIN_URI").c_str(), err, sizeof err);
  if (!group.empty()) rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  EXPECT_NE(rk, nullptr) << err;
  return rk;
}

testsupport::Producer& SharedProducer() {
  static testsupport::Producer producer(Stack("KAFKA_PLAIN_URI"));
  return producer;
}

}  // namespace

std::string NewTopic(const std::string& prefix) {
  std::string topic = testsupport::UniqueName(prefix);
  std::string error;
  EXPECT_TRUE(SharedProducer().CreateTopic(topic, &error)) << topic << ": " << error;
  return topic;
}

std::string NewGroup() { return testsupport::UniqueName("mqgroup"); }

std::int64_t Produce(const std::string& topic, int n, const std::string& prefix) {
  std::int64_t last = -1;
  for (int i = 0; i < n; ++i) {
    std::string error;
    last = SharedProducer().Send(topic, prefix + "-key-" + std::to_string(i),
                                 prefix + "-" + std::to_string(i), &error);
    EXPECT_GE(last, 0) << error;
  }
  return last;
}

std::int64_t Committed(const std::string& group, const std::string& topic) {
  return SharedProducer().CommittedOffset(group, topic);
}

void CommitFor(const std::string& group, const std::string& topic, std::int64_t offset) {
  rd_kafka_t* rk = NewHandle(group);
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0)->offset = offset;
  rd_kafka_resp_err_t err = rd_kafka_commit(rk, parts, 0);
  EXPECT_EQ(err, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(err);
  rd_kafka_topic_partition_list_destroy(parts);
  rd_kafka_destroy(rk);
  ASSERT_EQ(Committed(group, topic), offset);
}

void DeleteRecordsBefore(const std::string& topic, std::int64_t offset) {
  rd_kafka_t* rk = NewHandle("");
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0)->offset = offset;
  rd_kafka_DeleteRecords_t* del = rd_kafka_DeleteRecords_new(parts);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_DeleteRecords(rk, &del, 1, nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(rd_kafka_event_error(ev), RD_KAFKA_RESP_ERR_NO_ERROR)
      << rd_kafka_event_error_string(ev);
  const rd_kafka_DeleteRecords_result_t* res = rd_kafka_event_DeleteRecords_result(ev);
  const rd_kafka_topic_partition_list_t* out = rd_kafka_DeleteRecords_result_offsets(res);
  ASSERT_EQ(out->cnt, 1);
  EXPECT_EQ(out->elems[0].err, RD_KAFKA_RESP_ERR_NO_ERROR);
  EXPECT_EQ(out->elems[0].offset, offset);  // the new low watermark
  rd_kafka_event_destroy(ev);
  rd_kafka_queue_destroy(q);
  rd_kafka_DeleteRecords_destroy(del);
  rd_kafka_topic_partition_list_destroy(parts);
  rd_kafka_destroy(rk);
}

kafka::MessageHandler Collector::Handler(std::int64_t failAt) {
  return [this, failAt](const kafka::Message& m) -> errors::Err {
    int now = ++inFlight_;
    int seen = maxInFlight_.load();
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lk(mu_);
      got_.push_back(m);
    }
    cv_.notify_all();
    --inFlight_;
    if (m.Offset == failAt) return errors::Plain("handler failed");
    return nullptr;
  };
}

bool Collector::WaitFor(std::size_t n, std::chrono::seconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return got_.size() >= n; });
}

std::vector<kafka::Message> Collector::Messages() {
  std::lock_guard lk(mu_);
  return got_;
}

}  // namespace kafka_it
