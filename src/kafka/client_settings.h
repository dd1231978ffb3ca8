// Broker settings, TLS material and start-offset rule of the consumer.
// Internal to the kafka library (NewConsumer and Handle call these); declared here so the
// unit tests can reach them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "kafka/kafka.h"

typedef struct rd_kafka_conf_s rd_kafka_conf_t;

namespace kafka {

struct BrokerSettings {
  std::string brokers;  // comma-separated host:port list, as configured
  bool secure = false;
};

// Plain only when the mode text, lower-cased, is "no".
bool IsSecureMode(std::string_view mode);

// The broker list and secure mode: from the store's "kafkauri" (and then
// "kafkasecuremode") as `readParam` reads them (the configuration store
// answers the values last read from the tree while it cannot answer), or from
// KAFKA_URI and KAFKA_SECURE_MODE when the store has no broker list or there
// is no reader.
// Missing parts give ErrInvalidInput "Invalid Kafka details" with the store's
// error as cause. With `requireTLS`, a plain mode gives ErrInvalidInput too
// (the line names where the mode came from).
std::expected<BrokerSettings, errors::Err> getConfig(const ClientSetup::ParamReader& readParam,
                                                     bool requireTLS = false);

// The files and versions of a mutual-TLS broker connection, checked: the CA
// file is readable and the certificate and key load as a matching pair.
struct TLSConfig {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  int caCertificates = 0;  // usable certificates in caFile
  std::uint16_t minVersion = 0;
  std::uint16_t maxVersion = 0;
  std::string groups;  // the policy's curves, OpenSSL's list syntax
};
std::expected<TLSConfig, errors::Err> initTLS();

// A setting of the Kafka client: name and value.
using ClientSetting = std::pair<const char*, std::string>;

// Sets each in order; the client's complaint about the first it refuses.
errors::Err SetAll(rd_kafka_conf_t* conf, std::span<const ClientSetting> settings);

// The settings of a mutual-TLS connection to the brokers, for the consumer
// and the producer alike: the checked files of `tls`, and the broker's
// certificate verified, host name included, and the policy's curves. The
// version range is not a client setting: tls::ApplyTLSPolicyToProcess sets
// it for every TLS context of the process at start.
std::vector<ClientSetting> TLSClientSettings(const TLSConfig& tls);

// True unless the path's status fails with "does not exist".
bool FileExists(const std::string& path);

// Where reading starts for a requested offset, given the partition's low
// and high watermarks: a position past the end starts at the end, one before
// the oldest retained message at that message. -1 and -2 pass unchanged.
std::int64_t StartOffset(std::int64_t requested, std::int64_t low, std::int64_t high);

}  // namespace kafka
