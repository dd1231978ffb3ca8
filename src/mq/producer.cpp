#include "mq/producer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "clog/clog.h"
#include "mq/init.h"

namespace mq {
namespace {

const clog::LogFields kLog{clog::mod::MESSAGE_QUEUE, clog::op::INIT};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) return;
  kLog.Errorf("Dead letter not delivered to topic %s: %s",
              m->rkt != nullptr ? rd_kafka_topic_name(m->rkt) : "", rd_kafka_err2str(m->err));
}

}  // namespace

struct Producer::Kafka {
  rd_kafka_t* rk = nullptr;
  std::jthread poller;  // serves delivery reports
};

Producer::Producer(std::string topic)
    : topic_(std::move(topic)), kafka_(std::make_unique<Kafka>()) {}

Producer::~Producer() {
  if (kafka_->rk == nullptr) return;
  Flush(std::chrono::seconds(5));
  kafka_->poller.request_stop();
  if (kafka_->poller.joinable()) kafka_->poller.join();
  rd_kafka_destroy(kafka_->rk);
}

std::pair<std::unique_ptr<Producer>, errors::Err> NewProducer(std::string topic,
                                                              const ClientSetup& setup) {
  std::unique_ptr<Producer> p(new Producer(std::move(topic)));
  auto settings = getConfig(setup.readParam);
  if (!settings) return {nullptr, settings.error()};

  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  std::vector<ClientSetting> values = {
      {"client.id", "VORN" + p->Topic() + "Producer"},
      {"bootstrap.servers", settings->brokers},
      // A dead letter is kept until the broker has it.
      {"acks", "all"},
      {"enable.idempotence", "true"},
      {"message.timeout.ms", "300000"},
  };
  if (settings->secure) {
    auto tls = initTLS();
    if (!tls) {
      rd_kafka_conf_destroy(conf);
      return {nullptr, tls.error()};
    }
    std::ranges::move(TLSClientSettings(*tls), std::back_inserter(values));
  }
  if (auto err = SetAll(conf, values)) {
    rd_kafka_conf_destroy(conf);
    return {nullptr, err};
  }
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return {nullptr, errors::Plain(errstr)};
  }
  p->kafka_->rk = rk;
  p->kafka_->poller = std::jthread([rk](std::stop_token st) {
    while (!st.stop_requested()) rd_kafka_poll(rk, 200);
  });
  return {std::move(p), nullptr};
}

errors::Err Producer::Produce(std::string_view key, std::string_view value,
                              const Headers& headers) {
  rd_kafka_headers_t* hdrs = rd_kafka_headers_new(headers.size());
  for (const auto& [name, v] : headers) {
    rd_kafka_header_add(hdrs, name.data(), static_cast<ssize_t>(name.size()), v.data(),
                        static_cast<ssize_t>(v.size()));
  }
  rd_kafka_resp_err_t err = rd_kafka_producev(
      kafka_->rk, RD_KAFKA_V_TOPIC(topic_.c_str()),
      RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()),
      RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_HEADERS(hdrs), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_headers_destroy(hdrs);  // owned by the message only on success
    return errors::Plain(rd_kafka_err2str(err));
  }
  return nullptr;
}

void Producer::Flush(std::chrono::milliseconds timeout) {
  rd_kafka_flush(kafka_->rk, static_cast<int>(timeout.count()));
}

}  // namespace mq
