#include "kafka/client_settings.h"

#include <librdkafka/rdkafka.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "logging/logging.h"
#include "tls/pem.h"
#include "tls/tls.h"

namespace kafka {
namespace {

const logging::LogFields kLog{logging::mod::MESSAGE_QUEUE, logging::op::INIT};

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

BioPtr MemBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Counts the certificates of a PEM bundle that parse; other blocks and
// broken certificates are skipped.
int CountCertificates(const std::string& pem) {
  BioPtr bio = MemBio(pem);
  int count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
        std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0) {
      const unsigned char* p = data;
      X509Ptr cert(std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0 ? d2i_X509_AUX(nullptr, &p, len)
                                                                   : d2i_X509(nullptr, &p, len));
      if (cert) ++count;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return count;
}

}  // namespace

bool IsSecureMode(std::string_view mode) {
  std::string lower(mode);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower != "no";
}

std::expected<BrokerSettings, errors::Err> getConfig(const ClientSetup::ParamReader& readParam,
                                                     bool requireTLS) {
  std::string brokers;
  std::string mode;
  errors::Err cause;
  const char* modeFrom = "KAFKA_SECURE_MODE";
  // Without a reader there is no store to ask: as if it had no broker list.
  auto uri = readParam ? readParam("kafkauri") : std::expected<std::string, errors::Err>();
  if (!uri || uri->empty()) {
    // The store has no broker list: the environment names the broker.
    if (!uri) cause = uri.error();
    brokers = Getenv("KAFKA_URI");
    mode = Getenv("KAFKA_SECURE_MODE");
  } else {
    brokers = *uri;
    modeFrom = "the tree's kafkasecuremode";
    auto secure = readParam("kafkasecuremode");
    if (secure) {
      mode = *secure;
    } else {
      cause = secure.error();
    }
  }
  kLog.Debugf("Configured Kafka URI: %v, Secure mode: %v \n", brokers, mode);

  if (brokers.empty() || mode.empty()) {
    kLog.Errorf("Invalid Kafka details: %v\n", cause);
    return std::unexpected(errors::New(errors::ErrInvalidInput, "Invalid Kafka details", cause));
  }
  const bool secure = IsSecureMode(mode);
  if (!secure && requireTLS) {
    const std::string why =
        "Plain connection refused (AGGREGATOR_REQUIRE_TLS=yes): " + std::string(modeFrom) +
        " is \"" + mode + "\" for the broker " + brokers;
    kLog.Errorf("%s", why);
    return std::unexpected(errors::New(errors::ErrInvalidInput, why));
  }
  return BrokerSettings{std::move(brokers), secure};
}

bool FileExists(const std::string& path) { return tls::FileExists(path); }

std::expected<TLSConfig, errors::Err> initTLS() {
  const tls::CertFiles files = tls::ResolveCertFiles();

  auto ca = tls::ReadFile(files.caFile);
  if (!ca) {
    kLog.Errorf("Error while reading CA cert file, %v\n", ca.error());
    return std::unexpected(ca.error());
  }
  // The CA file is the only trust anchor. A file without a usable
  // certificate is accepted here; every handshake then fails verification.
  const int usable = CountCertificates(*ca);

  // The broker client reads the files itself; the pair is only checked here.
  if (auto pair = tls::LoadKeyPair(files.certFile, files.keyFile); !pair) {
    kLog.Errorf("Error while loading certificate and key pair, %v\n", pair.error());
    return std::unexpected(pair.error());
  }

  TLSConfig cfg;
  cfg.caFile = files.caFile;
  cfg.certFile = files.certFile;
  cfg.keyFile = files.keyFile;
  cfg.caCertificates = usable;
  // The Kafka client cannot narrow versions per connection: the range is
  // enforced process-wide by tls::ApplyTLSPolicyToProcess at start. It
  // is read here as well so that the configuration carries what the policy
  // says.
  cfg.minVersion = tls::GetMinVersion("server");
  cfg.maxVersion = tls::GetMaxVersion("server");
  // The curves are a client setting (the client hands them to OpenSSL for
  // each of its TLS contexts).
  cfg.groups = tls::GroupList(tls::GetCurvePreferences("server"));
  return cfg;
}

errors::Err SetAll(rd_kafka_conf_t* conf, std::span<const ClientSetting> settings) {
  for (const auto& [name, value] : settings) {
    char errstr[512];
    if (rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      return errors::Plain(errstr);
    }
  }
  return nullptr;
}

std::vector<ClientSetting> TLSClientSettings(const TLSConfig& tls) {
  std::vector<ClientSetting> settings = {
      {"security.protocol", "ssl"},
      {"ssl.ca.location", tls.caFile},
      {"ssl.certificate.location", tls.certFile},
      {"ssl.key.location", tls.keyFile},
      {"enable.ssl.certificate.verification", "true"},
      // The broker's certificate must name the host of the address dialled.
      {"ssl.endpoint.identification.algorithm", "https"},
  };
  // The curves the client offers; the client refuses a list OpenSSL does
  // not take when the handle is created.
  if (!tls.groups.empty()) settings.emplace_back("ssl.curves.list", tls.groups);
  return settings;
}

std::int64_t StartOffset(std::int64_t requested, std::int64_t low, std::int64_t high) {
  if (requested < 0) return requested;
  if (requested > high) return high;
  if (requested < low) return low;
  return requested;
}

}  // namespace kafka
