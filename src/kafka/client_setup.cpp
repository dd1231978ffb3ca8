// Setting up the consumer's client: its configuration (brokers, TLS, the
// settings every handle shares), creating the librdkafka handles and probing
// the cluster until it answers; NewConsumer, which builds a Consumer on them,
// and its options Manual and Oldest. Every handle logs through OnClientLog,
// which keeps the client's last complaint so a failed connection can say why.
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <thread>

#include "kafka/client_settings.h"
#include "kafka/commits.h"
#include "kafka/consumer_internal.h"
#include "kafka/kafka.h"
#include "logging/logging.h"
#include "metrics/metrics.h"

namespace kafka {
namespace {

// The answer to a commit of the group handle, the periodic ones included;
// served on the thread that polls the handle. Counted by outcome; "no
// offset" is a round with nothing new to commit, not a commit.
void OnCommit(rd_kafka_t* /*rk*/, rd_kafka_resp_err_t err,
              rd_kafka_topic_partition_list_t* /*offsets*/, void* /*opaque*/) {
  CountCommit(err, "periodic");
}

// Called on the client's own threads. Its log is not the service's: only
// warnings and errors are kept, for the error of a failed connection.
void OnClientLog(const rd_kafka_t* rk, int level, const char* /*facility*/, const char* text) {
  if (level > kLogWarning) return;
  if (auto* last = static_cast<LastComplaint*>(rd_kafka_opaque(rk))) last->Set(text);
}

// The client configuration of steps that every handle shares.
errors::Err Configure(rd_kafka_conf_t* conf, const std::string& topic, const std::string& brokers,
                      Consumer::Kafka& k) {
  rd_kafka_conf_set_opaque(conf, &k.complaint);
  rd_kafka_conf_set_log_cb(conf, OnClientLog);
  const ClientSetting settings[] = {
      {"client.id", "VORN" + topic + "Consumer"},
      {"bootstrap.servers", brokers},
      // Protocol requests (metadata among them) wait 2 s before a retry.
      {"retry.backoff.ms", "2000"},
      // A fetch position that falls out of the retained range while reading
      // resumes at the oldest retained message rather than skipping ahead.
      {"auto.offset.reset", "earliest"},
      {"enable.partition.eof", "false"},
      // The client reads ahead of the intake into its own queue; bounded, so
      // that a backlog waits on the broker rather than in memory (the
      // service caps the events it holds on top of this).
      {"queued.max.messages.kbytes", "16384"},
      {"fetch.max.bytes", "16777216"},
  };
  return SetAll(conf, settings);
}

}  // namespace

std::expected<rd_kafka_t*, errors::Err> NewGroupHandle(rd_kafka_conf_t* conf,
                                                       const std::string& group,
                                                       std::span<const ClientSetting> more) {
  const ClientSetting common[] = {
      {"group.id", group},
      {"enable.auto.commit", "true"},
      {"auto.commit.interval.ms", "1000"},
      {"enable.auto.offset.store", "false"},
  };
  errors::Err err = SetAll(conf, common);
  if (!err) err = SetAll(conf, more);
  rd_kafka_conf_set_offset_commit_cb(conf, OnCommit);
  char errstr[512];
  rd_kafka_t* rk = err ? nullptr : rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(err ? err : errors::Plain(errstr));
  }
  rd_kafka_poll_set_consumer(rk);
  return rk;
}

namespace {

// Asks for the cluster's metadata until it answers: a new client does not
// connect by itself, so this is what tells a reachable cluster.
errors::Err Probe(rd_kafka_t* rk, const ClientSetup& setup, const LastComplaint& complaint) {
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (int attempt = 0;; ++attempt) {
    const rd_kafka_metadata_t* md = nullptr;
    err = rd_kafka_metadata(rk, 0, nullptr, &md, static_cast<int>(setup.metadataTimeout.count()));
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      return nullptr;
    }
    if (attempt >= setup.metadataRetries || !Pause(setup, setup.metadataBackoff)) break;
  }
  std::string why = complaint.Get();
  if (why.empty()) why = rd_kafka_err2str(err);
  return errors::Plain("kafka: client has run out of available brokers to talk to: " + why);
}

errors::Err NewClient(Consumer::Kafka& k, const ClientSetup& setup) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_dup(k.conf);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return errors::Plain(errstr);
  }
  if (errors::Err err = Probe(rk, setup, k.complaint)) {
    rd_kafka_destroy(rk);
    return err;
  }
  k.client = rk;
  return nullptr;
}

}  // namespace

NewConsumerResult NewConsumer(std::string topic, std::vector<ConsumerOption> options) {
  return NewConsumer(std::move(topic), std::move(options), ClientSetup{});
}

NewConsumerResult NewConsumer(std::string topic, std::vector<ConsumerOption> options,
                              const ClientSetup& setup) {
  std::shared_ptr<Consumer> c = ConsumerAccess::Make(topic, setup);
  Consumer::Kafka& k = ConsumerAccess::K(*c);

  auto settings = getConfig(setup.readParam, setup.requireTLS);
  if (!settings) {
    kLog.Errorf("Error while getting configured Kafka details, %v\n", settings.error());
    return {c, settings.error()};
  }

  metrics::Registry()
      .Gauge("plain_connections", "1 for each store reached without TLS (secure mode \"no\")",
             {{"store", "broker"}})
      .Set(settings->secure ? 0 : 1);
  if (!settings->secure) {
    kLog.WarnAlwaysf("Broker reached without TLS (secure mode \"no\"): %s", settings->brokers);
  }

  k.conf = rd_kafka_conf_new();
  errors::Err confErr = Configure(k.conf, topic, settings->brokers, k);
  if (settings->secure && !confErr) {
    auto tls = initTLS();
    if (!tls) {
      kLog.Errorf("Error while initializing TLS, %v\n", tls.error());
      return {c, tls.error()};
    }
    confErr = SetAll(k.conf, TLSClientSettings(*tls));
  }

  // The broker list goes to the client as configured; it splits it at the
  // commas itself.
  errors::Err err = confErr;
  for (int attempt = 0; attempt < setup.clientAttempts; ++attempt) {
    if (!confErr) err = NewClient(k, setup);
    if (!err || !Pause(setup, setup.clientPause)) break;
  }
  if (err) {
    kLog.Errorf("Error while initializing new Kafka client, %v\n", err);
    return {c, err};
  }

  k.topic = rd_kafka_topic_new(k.client, topic.c_str(), nullptr);
  if (k.topic == nullptr) {
    err = KafkaError(rd_kafka_last_error());
    kLog.Errorf("Error while initializing new Kafka consumer, %v\n", err);
    return {c, err};
  }

  k.offset.store(-1);
  for (const ConsumerOption& option : options) {
    if (!option) continue;
    if (errors::Err optErr = option(*c)) {
      kLog.Errorf("Error while initializing new Kafka consumer with custom options, %v\n", optErr);
      return {c, optErr};
    }
  }
  return {c, nullptr};
}

ConsumerOption Manual() {
  return [](Consumer& c) -> errors::Err {
    ConsumerAccess::SetManual(c);
    return nullptr;
  };
}

ConsumerOption Oldest() {
  return [](Consumer& c) -> errors::Err {
    ConsumerAccess::SetOldest(c);
    return nullptr;
  };
}

}  // namespace kafka
