#include "kafka/producer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <thread>

#include "kafka/init.h"
#include "logging/logging.h"
#include "metrics/thread_exceptions.h"
#include "sync/mutex.h"

namespace kafka {
namespace {

const logging::LogFields kLog{logging::mod::MESSAGE_QUEUE, logging::op::INIT};

// How long the poll thread waits for delivery reports before it looks at
// the completions of messages that could not be queued.
constexpr int kPollMs = 100;
// How long Close waits, after giving up what is undelivered, for the client
// to report each given-up message.
constexpr std::chrono::milliseconds kPurgeReports{5000};

// Runs a completion on a thread of the producer: an exception is logged and
// counted, and ends neither the thread nor the process.
void Complete(const Producer::Done& done, errors::Err err) {
  if (!done) return;
  try {
    done(std::move(err));
  } catch (const std::exception& e) {
    metrics::ThreadExceptions("producer").Inc();
    kLog.Errorf("A completion of the dead-letter producer threw: %s", e.what());
  } catch (...) {
    metrics::ThreadExceptions("producer").Inc();
    kLog.Error("A completion of the dead-letter producer threw");
  }
}

// The delivery report of one message, on the thread that polls the client;
// the message's opaque is its completion.
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  std::unique_ptr<Producer::Done> done(static_cast<Producer::Done*>(m->_private));
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    Complete(*done, nullptr);
    return;
  }
  kLog.Errorf("Dead letter not delivered to topic %s: %s",
              m->rkt != nullptr ? rd_kafka_topic_name(m->rkt) : "", rd_kafka_err2str(m->err));
  Complete(*done, errors::Plain(std::string("kafka: ") + rd_kafka_err2str(m->err)));
}

}  // namespace

struct Producer::Kafka {
  rd_kafka_t* rk = nullptr;  // set once by NewProducer; released by Close
  std::jthread poller;       // serves delivery reports and `failed`

  // Held shared while a Flush uses the client, exclusively while Close
  // releases it.
  locking::SharedMutex lifeMu;

  locking::Mutex mu;
  bool closing AGG_GUARDED_BY(mu) = false;  // Close began, nothing more is queued
  // Completions of messages that could not be queued, for the poll thread.
  std::vector<std::pair<Done, errors::Err>> failed AGG_GUARDED_BY(mu);

  // Runs the completions of messages that could not be queued.
  void ServeFailed() {
    std::vector<std::pair<Done, errors::Err>> due;
    {
      locking::MutexLock lk(mu);
      due.swap(failed);
    }
    for (auto& [done, err] : due) Complete(done, std::move(err));
  }
};

Producer::Producer(std::string topic)
    : topic_(std::move(topic)), kafka_(std::make_unique<Kafka>()) {}

Producer::~Producer() { Close(kDefaultCloseBudget); }

std::pair<std::unique_ptr<Producer>, errors::Err> NewProducer(std::string topic,
                                                              const ClientSetup& setup,
                                                              const ProducerOptions& options) {
  std::unique_ptr<Producer> p(new Producer(std::move(topic)));
  auto settings = getConfig(setup.readParam);
  if (!settings) return {nullptr, settings.error()};

  const long long timeout = std::max<long long>(1, options.deliveryTimeout.count());
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  std::vector<ClientSetting> values = {
      {"client.id", "VORN" + p->Topic() + "Producer"},
      {"bootstrap.servers", settings->brokers},
      // A dead letter is kept until the broker has it.
      {"acks", "all"},
      {"enable.idempotence", "true"},
      {"message.timeout.ms", std::to_string(timeout)},
      // A topic the broker does not know fails its messages after this
      // long rather than only at the delivery timeout.
      {"topic.metadata.propagation.max.ms", std::to_string(std::min(30000LL, timeout))},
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
  Producer::Kafka* k = p->kafka_.get();
  k->rk = rk;
  k->poller = std::jthread([k](std::stop_token st) {
    while (!st.stop_requested()) {
      rd_kafka_poll(k->rk, kPollMs);
      k->ServeFailed();
    }
  });
  return {std::move(p), nullptr};
}

void Producer::Produce(std::string_view key, std::string_view value, const Headers& headers,
                       Done done) {
  Kafka& k = *kafka_;
  locking::UniqueLock lk(k.mu);
  if (k.closing || k.rk == nullptr) {
    lk.unlock();
    Complete(done, errors::Plain("kafka: the dead-letter producer is closed"));
    return;
  }
  rd_kafka_headers_t* hdrs = rd_kafka_headers_new(headers.size());
  for (const auto& [name, v] : headers) {
    rd_kafka_header_add(hdrs, name.data(), static_cast<ssize_t>(name.size()), v.data(),
                        static_cast<ssize_t>(v.size()));
  }
  auto opaque = std::make_unique<Done>(std::move(done));
  rd_kafka_resp_err_t err =
      rd_kafka_producev(k.rk, RD_KAFKA_V_TOPIC(topic_.c_str()),
                        RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()),
                        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_HEADERS(hdrs),
                        RD_KAFKA_V_OPAQUE(opaque.get()), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_headers_destroy(hdrs);  // owned by the message only on success
    k.failed.emplace_back(std::move(*opaque),
                          errors::Plain(std::string("kafka: ") + rd_kafka_err2str(err)));
    return;
  }
  opaque.release();  // the delivery report owns it now
}

bool Producer::Flush(std::chrono::milliseconds timeout) {
  Kafka& k = *kafka_;
  locking::ReaderLock life(k.lifeMu);
  if (k.rk == nullptr) return false;
  return rd_kafka_flush(k.rk, static_cast<int>(timeout.count())) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

void Producer::Close(std::chrono::milliseconds budget) {
  Kafka& k = *kafka_;
  {
    locking::MutexLock lk(k.mu);
    if (k.closing || k.rk == nullptr) return;
    k.closing = true;  // no Produce reaches the client from here on
  }
  if (rd_kafka_flush(k.rk, static_cast<int>(budget.count())) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    const int left = rd_kafka_outq_len(k.rk);
    kLog.Errorf("%d dead letters of topic %s not acknowledged within %dms; given up", left, topic_,
                budget.count());
    rd_kafka_purge(k.rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  }
  k.poller.request_stop();
  if (k.poller.joinable()) k.poller.join();
  // Every message given up gets its report (and its completion) here.
  const auto deadline = std::chrono::steady_clock::now() + kPurgeReports;
  while (rd_kafka_outq_len(k.rk) > 0 && std::chrono::steady_clock::now() < deadline) {
    rd_kafka_poll(k.rk, kPollMs);
  }
  k.ServeFailed();
  locking::WriterLock life(k.lifeMu);  // a Flush under way ends first
  rd_kafka_destroy(k.rk);
  k.rk = nullptr;
}

}  // namespace kafka
