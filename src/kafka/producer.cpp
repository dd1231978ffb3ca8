#include "kafka/producer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "kafka/client_settings.h"
#include "kafka/commits.h"
#include "locking/mutex.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "metrics/thread_exceptions.h"

namespace kafka {
namespace {

const logging::LogFields kLog{logging::mod::MESSAGE_QUEUE, logging::op::INIT};

// How long the poll thread waits for delivery reports before it looks at
// the completions of messages that could not be queued.
constexpr int kPollMs = 100;
// How long Close waits, after giving up what is undelivered, for the client
// to report each given-up message; and how long a rebuild waits for the
// failed handle to report the messages it gave up.
constexpr std::chrono::milliseconds kPurgeReports{5000};

metrics::Counter& Restarts() {
  static metrics::Counter& c = metrics::Registry().Counter(
      "dead_letter_producer_restarts_total",
      "Times the dead-letter producer's client failed fatally and was built anew");
  return c;
}
[[maybe_unused]] const bool kRestartSeries = (Restarts(), true);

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

errors::Err KafkaErr(rd_kafka_resp_err_t err) {
  return errors::Plain(std::string("kafka: ") + rd_kafka_err2str(err));
}

bool Fatal(rd_kafka_t* rk) {
  char why[256];
  return rd_kafka_fatal_error(rk, why, sizeof why) != RD_KAFKA_RESP_ERR_NO_ERROR;
}

}  // namespace

struct Producer::Kafka {
  // A message not yet acknowledged: kept whole so that it can be produced
  // again on a new handle when the one that has it fails fatally.
  struct Pending {
    std::string key, value;
    Headers headers;
    Done done;
    rd_kafka_t* on = nullptr;  // the handle that has it; none while waiting in `redo`
  };

  std::string topic;
  rd_kafka_conf_t* conf = nullptr;  // the settings, copied for every handle
  std::jthread poller;              // serves delivery reports, `failed` and rebuilds

  locking::Mutex mu;
  std::condition_variable_any settled;          // `pending` shrank
  rd_kafka_t* rk AGG_GUARDED_BY(mu) = nullptr;  // the current handle; swapped by a rebuild
  bool closing AGG_GUARDED_BY(mu) = false;      // Close began, nothing more is queued
  std::uint64_t nextId AGG_GUARDED_BY(mu) = 1;
  // Every message produced and not yet completed, by id (the message's
  // opaque).
  std::map<std::uint64_t, Pending> pending AGG_GUARDED_BY(mu);
  // Messages to produce again on the current handle (their handle failed).
  std::vector<std::uint64_t> redo AGG_GUARDED_BY(mu);
  // Completions of messages that could not be queued, for the poll thread.
  std::vector<std::pair<Done, errors::Err>> failed AGG_GUARDED_BY(mu);

  OncePer errorLines{std::chrono::minutes(1)};

  ~Kafka() {
    if (conf != nullptr) rd_kafka_conf_destroy(conf);
  }

  // Hands message `id` to the current handle. A handle that failed fatally
  // keeps it for the rebuild; another refusal fails it.
  void SendLocked(std::uint64_t id) AGG_REQUIRES(mu) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    Pending& m = it->second;
    if (closing || rk == nullptr) {
      failed.emplace_back(std::move(m.done),
                          errors::Plain("kafka: the dead-letter producer is closed"));
      pending.erase(it);
      settled.notify_all();
      return;
    }
    rd_kafka_headers_t* hdrs = rd_kafka_headers_new(m.headers.size());
    for (const auto& [name, v] : m.headers) {
      rd_kafka_header_add(hdrs, name.data(), static_cast<ssize_t>(name.size()), v.data(),
                          static_cast<ssize_t>(v.size()));
    }
    rd_kafka_resp_err_t err = rd_kafka_producev(
        rk, RD_KAFKA_V_TOPIC(topic.c_str()),
        RD_KAFKA_V_KEY(const_cast<char*>(m.key.data()), m.key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(m.value.data()), m.value.size()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_HEADERS(hdrs),
        RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(static_cast<std::uintptr_t>(id))),
        RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {  // the message owns the headers now
      m.on = rk;
      return;
    }
    rd_kafka_headers_destroy(hdrs);
    if (err == RD_KAFKA_RESP_ERR__FATAL) {
      redo.push_back(id);  // produced again once the handle is rebuilt
      return;
    }
    failed.emplace_back(std::move(m.done), KafkaErr(err));
    pending.erase(it);
    settled.notify_all();
  }

  // A delivery report: the message completes, or, when its handle failed
  // fatally and the producer is not closing, waits to be produced again.
  void Delivered(rd_kafka_t* from, std::uint64_t id, rd_kafka_resp_err_t err) {
    Done done;
    {
      locking::MutexLock lk(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR && !closing && Fatal(from)) {
        if (it->second.on != nullptr) redo.push_back(id);
        it->second.on = nullptr;
        return;
      }
      done = std::move(it->second.done);
      pending.erase(it);
      settled.notify_all();
    }
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      Complete(done, nullptr);
      return;
    }
    kLog.Errorf("Dead letter not delivered to topic %s: %s", topic, rd_kafka_err2str(err));
    Complete(done, KafkaErr(err));
  }

  // Runs the completions of messages that could not be queued.
  void ServeFailed() {
    std::vector<std::pair<Done, errors::Err>> due;
    {
      locking::MutexLock lk(mu);
      due.swap(failed);
    }
    for (auto& [done, err] : due) Complete(done, std::move(err));
  }

  // Produces the messages of a failed handle again on the current one.
  void ServeRedo() {
    locking::MutexLock lk(mu);
    if (redo.empty() || rk == nullptr || Fatal(rk)) return;
    std::vector<std::uint64_t> ids;
    ids.swap(redo);
    for (std::uint64_t id : ids) SendLocked(id);
  }

  rd_kafka_t* NewHandle(std::string& why) {
    char errstr[512];
    rd_kafka_conf_t* c = rd_kafka_conf_dup(conf);
    rd_kafka_t* h = rd_kafka_new(RD_KAFKA_PRODUCER, c, errstr, sizeof errstr);
    if (h == nullptr) {
      rd_kafka_conf_destroy(c);
      why = errstr;
    }
    return h;
  }

  // On the poll thread, when the current handle failed fatally: a new one
  // takes over, then the old one gives up what it still has (each message
  // comes back through its report, or is found unreported in `pending`) and
  // every such message is produced again on the new handle.
  void Rebuild(rd_kafka_t* old) {
    char cause[512] = "";
    rd_kafka_fatal_error(old, cause, sizeof cause);
    std::string why;
    rd_kafka_t* fresh = NewHandle(why);
    if (fresh == nullptr) {
      if (errorLines.Due("rebuild")) {
        kLog.Errorf(
            "The dead-letter producer of topic %s failed fatally (%s) and no new client could be "
            "built: %s; trying again",
            topic, cause, why);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return;
    }
    {
      locking::MutexLock lk(mu);
      rk = fresh;
    }
    Restarts().Inc();
    rd_kafka_purge(old, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    const auto deadline = std::chrono::steady_clock::now() + kPurgeReports;
    while (rd_kafka_outq_len(old) > 0 && std::chrono::steady_clock::now() < deadline) {
      rd_kafka_poll(old, kPollMs);
    }
    rd_kafka_destroy(old);
    std::size_t again = 0;
    {
      locking::MutexLock lk(mu);
      // Whatever the old handle neither acknowledged nor reported is still
      // pending: produced again as well.
      for (auto& [id, m] : pending) {
        if (m.on != old) continue;
        m.on = nullptr;
        redo.push_back(id);
      }
      again = redo.size();
    }
    kLog.Errorf(
        "The dead-letter producer of topic %s failed fatally (%s); its client was built anew and "
        "the %d dead letters it had not acknowledged are produced again",
        topic, cause, again);
  }

  void Poll(std::stop_token st) {
    while (!st.stop_requested()) {
      rd_kafka_t* h;
      {
        locking::MutexLock lk(mu);
        h = rk;
      }
      rd_kafka_poll(h, kPollMs);
      if (Fatal(h)) Rebuild(h);
      ServeRedo();
      ServeFailed();
    }
  }
};

namespace {

// The delivery report of one message, on the thread that polls its handle;
// the message's opaque is its id.
void OnDelivery(rd_kafka_t* rk, const rd_kafka_message_t* m, void* opaque) {
  static_cast<Producer::Kafka*>(opaque)->Delivered(
      rk, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(m->_private)), m->err);
}

// Errors of the client as a whole (brokers down, connections refused,
// authentication), not of one message: logged once a minute per kind. A
// fatal one is the poll thread's to act on.
void OnError(rd_kafka_t* /*rk*/, int err, const char* reason, void* opaque) {
  auto& k = *static_cast<Producer::Kafka*>(opaque);
  const auto code = static_cast<rd_kafka_resp_err_t>(err);
  if (code == RD_KAFKA_RESP_ERR__FATAL) return;  // Rebuild logs it
  if (k.errorLines.Due(rd_kafka_err2name(code))) {
    kLog.Warnf("Dead-letter producer of topic %s: %s (%s; logged once a minute per kind)", k.topic,
               reason, rd_kafka_err2name(code));
  }
}

}  // namespace

Producer::Producer(std::string topic)
    : topic_(std::move(topic)), kafka_(std::make_unique<Kafka>()) {
  kafka_->topic = topic_;
}

Producer::~Producer() { Close(kDefaultCloseBudget); }

std::pair<std::unique_ptr<Producer>, errors::Err> NewProducer(std::string topic,
                                                              const ClientSetup& setup,
                                                              const ProducerOptions& options) {
  std::unique_ptr<Producer> p(new Producer(std::move(topic)));
  auto settings = getConfig(setup.readParam, setup.requireTLS);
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
  Producer::Kafka* k = p->kafka_.get();
  rd_kafka_conf_set_opaque(conf, k);
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  rd_kafka_conf_set_error_cb(conf, OnError);
  k->conf = conf;  // kept for the handles built after a fatal error
  std::string why;
  rd_kafka_t* rk = k->NewHandle(why);
  if (rk == nullptr) return {nullptr, errors::Plain(why)};
  {
    locking::MutexLock lk(k->mu);
    k->rk = rk;
  }
  k->poller = std::jthread([k](std::stop_token st) { k->Poll(st); });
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
  const std::uint64_t id = k.nextId++;
  k.pending.emplace(id,
                    Kafka::Pending{std::string(key), std::string(value), headers, std::move(done)});
  k.SendLocked(id);
}

bool Producer::Flush(std::chrono::milliseconds timeout) {
  Kafka& k = *kafka_;
  locking::UniqueLock lk(k.mu);
  if (k.rk == nullptr) return false;
  // The poll thread serves the reports (and any rebuild) meanwhile.
  return k.settled.wait_for(lk, timeout, [&k]() AGG_REQUIRES(k.mu) { return k.pending.empty(); });
}

void Producer::Close(std::chrono::milliseconds budget) {
  Kafka& k = *kafka_;
  {
    locking::UniqueLock lk(k.mu);
    if (k.closing || k.rk == nullptr) return;
    // What is queued may still be delivered within the budget, through a
    // rebuild too.
    const bool delivered =
        k.settled.wait_for(lk, budget, [&k]() AGG_REQUIRES(k.mu) { return k.pending.empty(); });
    k.closing = true;  // no Produce reaches the client from here on
    if (!delivered) {
      kLog.Errorf("%d dead letters of topic %s not acknowledged within %dms; given up",
                  k.pending.size(), topic_, budget.count());
    }
  }
  k.poller.request_stop();
  if (k.poller.joinable()) k.poller.join();
  rd_kafka_t* rk;
  {
    locking::MutexLock lk(k.mu);
    rk = k.rk;
  }
  rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  // Every message given up gets its report (and its completion) here.
  const auto deadline = std::chrono::steady_clock::now() + kPurgeReports;
  while (rd_kafka_outq_len(rk) > 0 && std::chrono::steady_clock::now() < deadline) {
    rd_kafka_poll(rk, kPollMs);
  }
  {
    // Those not reported (or waiting for a rebuild) are given up as well.
    locking::MutexLock lk(k.mu);
    for (auto& [id, m] : k.pending) {
      k.failed.emplace_back(std::move(m.done),
                            errors::Plain("kafka: the dead-letter producer is closed"));
    }
    k.pending.clear();
    k.redo.clear();
    k.rk = nullptr;
  }
  k.ServeFailed();
  rd_kafka_destroy(rk);
}

errors::Err Producer::RaiseFatalErrorForTest() {
  Kafka& k = *kafka_;
  locking::MutexLock lk(k.mu);
  if (k.rk == nullptr) return errors::Plain("kafka: the dead-letter producer is closed");
  rd_kafka_resp_err_t err =
      rd_kafka_test_fatal_error(k.rk, RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER, "test");
  return err == RD_KAFKA_RESP_ERR_NO_ERROR ? nullptr : KafkaErr(err);
}

}  // namespace kafka
