#include "service/settings.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config_store/trust.h"
#include "logging/format.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "pipeline/bulk_senders.h"
#include "service/command_line.h"
#include "service/http_server.h"
#include "service/parse.h"
#include "service/pools.h"

namespace service {
namespace {

const logging::LogFields kInitLog{logging::mod::AGGREGATOR, logging::op::INIT};

// The variable's value; nullptr when it is unset or empty.
const char* Value(const Getenv& getenv, const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::string Is(std::string_view name, std::string_view value, std::string_view what) {
  std::string out(name);
  out.append("=").append(value).append(" ").append(what);
  return out;
}

// A whole number in [lo, hi] (ParseDecimal: digits, an optional sign).
bool WholeIn(std::string_view value, std::int64_t lo, std::int64_t hi) {
  auto n = ParseDecimal(value);
  return n && *n >= lo && *n <= hi;
}

// Seconds, fractions allowed, in (0, hi].
bool SecondsIn(std::string_view value, double hi) {
  const std::string v(value);
  char* end = nullptr;
  const double secs = std::strtod(v.c_str(), &end);
  return end != v.c_str() && *end == '\0' && secs > 0 && secs <= hi;
}

std::optional<std::string> CheckThreads(std::string_view v) {
  if (WholeIn(v, kMinWorkers, kMaxWorkers)) return std::nullopt;
  return Is("AGGREGATOR_THREADS", v, "is not a number of workers in 1..1024, using 5");
}

std::optional<std::string> CheckBulkInFlight(std::string_view v) {
  if (v == "auto" || WholeIn(v, 1, pipeline::kMaxBulkInFlight)) return std::nullopt;
  return Is("AGGREGATOR_BULK_IN_FLIGHT", v,
            "is neither \"auto\" nor a number of requests in 1..256, using auto");
}

std::optional<std::string> CheckConsumerMode(std::string_view v) {
  if (v == "group" || v == "partition0") return std::nullopt;
  return Is("AGGREGATOR_CONSUMER_MODE", v,
            "is neither \"group\" nor \"partition0\", using partition0");
}

std::optional<std::string> CheckSessionTimeout(std::string_view v) {
  if (WholeIn(v, 6000, 1800000)) return std::nullopt;
  return Is("AGGREGATOR_SESSION_TIMEOUT_MS", v,
            "is not a number of milliseconds in 6000..1800000, using " +
                std::to_string(kDefaultSessionTimeout.count()));
}

std::optional<std::string> CheckGatePeriod(std::string_view v) {
  if (SecondsIn(v, 3600)) return std::nullopt;
  return Is("AGGREGATOR_GATE_PERIOD", v, "is not a number of seconds in (0, 3600], using 30");
}

std::optional<std::string> CheckMaxInflight(std::string_view v) {
  if (WholeIn(v, 1, 1 << 20)) return std::nullopt;
  return Is("AGGREGATOR_MAX_INFLIGHT_MB", v,
            "is not a number of MiB in 1..1048576, using " + std::to_string(kDefaultMaxInflightMB));
}

std::optional<std::string> CheckMaxUnfinished(std::string_view v) {
  if (WholeIn(v, 1, static_cast<std::int64_t>(kMaxMaxUnfinished))) return std::nullopt;
  return Is("AGGREGATOR_MAX_UNFINISHED", v,
            "is not a number of events in 1.." + std::to_string(kMaxMaxUnfinished) + ", using " +
                std::to_string(kDefaultMaxUnfinished));
}

constexpr std::int64_t kMaxMaxEventBytes = std::int64_t{1} << 30;
constexpr std::int64_t kMaxMaxChunkFiles = 100000000;

std::optional<std::string> CheckMaxEventBytes(std::string_view v) {
  if (WholeIn(v, 1024, kMaxMaxEventBytes)) return std::nullopt;
  return Is("AGGREGATOR_MAX_EVENT_BYTES", v,
            "is not a number of bytes in 1024.." + std::to_string(kMaxMaxEventBytes) + ", using " +
                std::to_string(pipeline::ChunkBounds{}.maxBytes));
}

std::optional<std::string> CheckMaxChunkFiles(std::string_view v) {
  if (WholeIn(v, 1, kMaxMaxChunkFiles)) return std::nullopt;
  return Is("AGGREGATOR_MAX_CHUNK_FILES", v,
            "is not a number of records in 1.." + std::to_string(kMaxMaxChunkFiles) + ", using " +
                std::to_string(pipeline::ChunkBounds{}.maxFiles));
}

std::optional<std::string> CheckRefreshDebounce(std::string_view v) {
  if (SecondsIn(v, 86400)) return std::nullopt;
  return Is("AGGREGATOR_REFRESH_DEBOUNCE", v,
            "is not a number of seconds in (0, 86400], using the default");
}

std::optional<std::string> CheckRefreshMaxDelay(std::string_view v) {
  if (SecondsIn(v, 86400)) return std::nullopt;
  return Is("AGGREGATOR_REFRESH_MAX_DELAY", v,
            "is not a number of seconds in (0, 86400], using the default");
}

// What the servers accept (ParseListenAddress).
std::optional<std::string> CheckListenAddr(std::string_view name, std::string_view v) {
  auto parsed = ParseListenAddress(v);
  if (parsed) return std::nullopt;
  return Is(name, v, "is not a listen address host:port, :port or [v6]:port");
}
std::optional<std::string> CheckHealthAddr(std::string_view v) {
  return CheckListenAddr("AGGREGATOR_HEALTH_ADDR", v);
}
// "off" in any letter case: no debug server.
bool DebugOff(std::string_view v) {
  return v.size() == 3 && std::tolower(static_cast<unsigned char>(v[0])) == 'o' &&
         std::tolower(static_cast<unsigned char>(v[1])) == 'f' &&
         std::tolower(static_cast<unsigned char>(v[2])) == 'f';
}
std::optional<std::string> CheckDebugAddr(std::string_view v) {
  if (DebugOff(v)) return std::nullopt;
  return CheckListenAddr("AGGREGATOR_DEBUG_ADDR", v);
}

std::optional<std::string> CheckHostPolicy(std::string_view v) {
  if (v == "first" || v == "round-robin") return std::nullopt;
  return Is("AGGREGATOR_STORE_HOST_POLICY", v,
            "is neither \"first\" nor \"round-robin\", using first");
}

std::optional<std::string> CheckAnswerTimeout(std::string_view v) {
  if (WholeIn(v, 1, 3600)) return std::nullopt;
  return Is("AGGREGATOR_STORE_ANSWER_TIMEOUT", v,
            "is not a number of seconds in 1..3600, using 30");
}

std::optional<std::string> CheckLogLevel(std::string_view v) {
  if (logging::ParseLevel(v)) return std::nullopt;
  return Is("AGGREGATOR_LOG_LEVEL", v,
            "is not one of panic, fatal, error, warn, info, debug, trace; ignored");
}

std::optional<std::string> CheckLogFormat(std::string_view v) {
  if (logging::ParseLineFormat(v)) return std::nullopt;
  return Is("AGGREGATOR_LOG_FORMAT", v, "is neither \"text\" nor \"json\", using text");
}

// Trust in the configuration tree: a value that is not understood requires
// TLS, so that a typing error never allows a plain connection.
std::optional<std::string> CheckRequireTLS(std::string_view v) {
  if (v == "yes" || v == "no") return std::nullopt;
  return Is("AGGREGATOR_REQUIRE_TLS", v, "is neither \"yes\" nor \"no\", requiring TLS");
}

std::optional<std::string> CheckTreeWriters(std::string_view v) {
  std::vector<std::string> problems;
  config_store::ParseTreeWriters(v, &problems);
  if (problems.empty()) return std::nullopt;
  std::string out;
  for (const std::string& p : problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// In the order of the packaged settings file.
const SettingInfo kSettings[] = {
    {"ZK_URI", "",
     "ZooKeeper servers of the configuration tree, host[:port],... (port 2181), over TLS; unset: "
     "the fallbacks OS_URI and KAFKA_URI are used at once"},
    {"ZK_DIGEST_USER", "", "the digest identity of the configuration tree: user"},
    {"ZK_DIGEST_PASSWORD", "", "the digest identity of the configuration tree: password"},
    {"ZK_DIGEST_FILE", "", "a file holding one line user:password, instead of the two above"},
    {"AGGREGATOR_TREE_WRITERS", "",
     "identities scheme:id,... besides the service's own that may write the tree's parameter "
     "nodes without a warning",
     true, CheckTreeWriters},
    {"AGGREGATOR_REQUIRE_TLS", "no",
     "yes: refuse to start on a plain connection to the search store or the broker, whatever "
     "the tree says (new installs of the package set it)",
     true, CheckRequireTLS},
    {"OS_URI", "",
     "OpenSearch hosts host:port,... when the tree's \"osuri\" is empty or unreadable"},
    {"OS_SECURE_MODE", "yes", "\"no\" (any letter case): plain HTTP; else HTTPS with mutual TLS"},
    {"AGGREGATOR_STORE_HOST_POLICY", "first",
     "how a host of the search store is chosen: first (the earliest live host) or round-robin",
     true, CheckHostPolicy},
    {"AGGREGATOR_STORE_ANSWER_TIMEOUT", "30",
     "seconds a request to the search store waits for its answer (1..3600)", true,
     CheckAnswerTimeout},
    {"KAFKA_URI", "", "Kafka brokers host:port,... when the tree's \"kafkauri\" is empty"},
    {"KAFKA_SECURE_MODE", "yes", "\"no\" (any letter case): plain; else mutual TLS"},
    {"AGGREGATOR_THREADS", "5",
     "workers of the event pool: statuses, summaries, recounts (1..1024)", true, CheckThreads},
    {"AGGREGATOR_BULK_IN_FLIGHT", "auto",
     "bulk requests of file chunks in flight (1..256); auto: twice the search store's write "
     "threads plus one",
     true, CheckBulkInFlight},
    {"AGGREGATOR_MAX_INFLIGHT_MB", "64",
     "events held in memory (queued, running, retrying), in MiB (1..1048576)", true,
     CheckMaxInflight},
    {"AGGREGATOR_MAX_UNFINISHED", "50000",
     "events taken from one partition and not finished yet (1..100000000)", true,
     CheckMaxUnfinished},
    {"AGGREGATOR_MAX_EVENT_BYTES", "8388608",
     "bytes one event may hold (1024..1073741824); a larger one is refused for good", true,
     CheckMaxEventBytes},
    {"AGGREGATOR_MAX_CHUNK_FILES", "10000",
     "records one file chunk may hold (1..100000000); a larger one is refused for good", true,
     CheckMaxChunkFiles},
    {"AGGREGATOR_DEAD_LETTER_TOPIC", "",
     "a topic of the same brokers for the events refused for good; unset: only logged"},
    {"AGGREGATOR_REFRESH_DEBOUNCE", "2",
     "seconds a volume summary's refresh waits for a newer request (fractions allowed)", true,
     CheckRefreshDebounce},
    {"AGGREGATOR_REFRESH_MAX_DELAY", "30",
     "the longest, in seconds, a refresh request waits while more keep coming", true,
     CheckRefreshMaxDelay},
    {"AGGREGATOR_CONSUMER_MODE", "partition0",
     "partition0: read partition 0 alone; group: join the consumer group \"aggregator\"", true,
     CheckConsumerMode},
    {"AGGREGATOR_SESSION_TIMEOUT_MS", "30000",
     "group mode: how long the group waits for a silent instance, in ms (6000..1800000)", true,
     CheckSessionTimeout},
    {"AGGREGATOR_HEALTH_ADDR", ":8087", "listen address of liveness, readiness and metrics", true,
     CheckHealthAddr},
    {"AGGREGATOR_DEBUG_ADDR", "off",
     "listen address of the debug server (CPU profiles, symbols, command line), e.g. "
     "127.0.0.1:6060; off: none",
     true, CheckDebugAddr},
    {"AGGREGATOR_LOG_LEVEL", "debug",
     "the log level when no configuration store is configured (with one, its loglevel rules)", true,
     CheckLogLevel},
    {"AGGREGATOR_LOG_FORMAT", "text", "the form of the log lines: text (key=value) or json", true,
     CheckLogFormat},
    {"VORN_TLS_POLICY_FILE", "/etc/opt/marnex/vorn/tls.config",
     "the TLS policy file (protocol versions and curves)"},
    {"AGGREGATOR_GATE_PERIOD", "30",
     "tests and demos only: seconds between two health checks of the search store", false,
     CheckGatePeriod},
    {"AGGREGATOR_TOPIC", "InsightsEvents",
     "tests and demos only: the topic consumed instead of InsightsEvents", false},
};

ConsumerMode ConsumerModeFrom(const char* raw) {
  if (raw == nullptr) return ConsumerMode::kPartition0;
  if (auto problem = CheckConsumerMode(raw)) {
    kInitLog.WarnAlwaysf("%s", *problem);
    return ConsumerMode::kPartition0;
  }
  return std::string_view(raw) == "group" ? ConsumerMode::kGroup : ConsumerMode::kPartition0;
}

std::chrono::milliseconds SessionTimeoutFrom(const char* raw) {
  if (raw == nullptr) return kDefaultSessionTimeout;
  if (auto problem = CheckSessionTimeout(raw)) {
    kInitLog.WarnAlwaysf("%s", *problem);
    return kDefaultSessionTimeout;
  }
  return std::chrono::milliseconds(*ParseDecimal(raw));
}

std::chrono::nanoseconds GatePeriodFrom(const char* raw) {
  // Tests and demos only: a value that does not fit is not worth a line.
  if (raw == nullptr || CheckGatePeriod(raw)) return kGatePeriod;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::strtod(raw, nullptr) * 1e9));
}

// The bulk senders: a fixed number in flight, or sized to the store (up to
// pipeline::kMaxAutoBulkInFlight; the worker count until the store tells).
BulkSenderSize BulkSendersFrom(const char* raw) {
  const BulkSenderSize automatic{pipeline::kMaxAutoBulkInFlight, 0};
  if (raw == nullptr) return automatic;
  if (auto problem = CheckBulkInFlight(raw)) {
    kInitLog.WarnAlwaysf("%s", *problem);
    return automatic;
  }
  if (std::string_view(raw) == "auto") return automatic;
  const std::int64_t n = *ParseDecimal(raw);
  return {n, n};
}

std::size_t MaxInflightBytesFrom(const char* raw) {
  if (raw == nullptr) return kDefaultMaxInflightMB << 20;
  if (auto problem = CheckMaxInflight(raw)) {
    kInitLog.WarnAlwaysf("%s", *problem);
    return kDefaultMaxInflightMB << 20;
  }
  return static_cast<std::size_t>(*ParseDecimal(raw)) << 20;
}

std::size_t MaxUnfinishedFrom(const char* raw) {
  if (raw == nullptr) return kDefaultMaxUnfinished;
  if (auto problem = CheckMaxUnfinished(raw)) {
    kInitLog.WarnAlwaysf("%s", *problem);
    return kDefaultMaxUnfinished;
  }
  return static_cast<std::size_t>(*ParseDecimal(raw));
}

// A whole number setting within its check, else the default (logged).
std::size_t SizeFrom(const char* raw, std::optional<std::string> (*check)(std::string_view),
                     std::size_t fallback) {
  if (raw == nullptr) return fallback;
  if (auto problem = check(raw)) {
    kInitLog.WarnAlwaysf("%s", *problem);
    return fallback;
  }
  return static_cast<std::size_t>(*ParseDecimal(raw));
}

}  // namespace

Settings Settings::FromEnvironment(const Getenv& getenv) {
  Settings s;
  if (const char* v = Value(getenv, "AGGREGATOR_HEALTH_ADDR")) s.service.healthAddr = v;
  // The debug server only where it is told to listen.
  const char* debug = Value(getenv, "AGGREGATOR_DEBUG_ADDR");
  s.service.debugServer = debug != nullptr && !DebugOff(debug);
  s.service.debugAddr = s.service.debugServer ? debug : "off";
  s.service.workers =
      WorkerCountSetting(Value(getenv, "AGGREGATOR_THREADS")).value_or(kDefaultWorkers);
  s.service.bulkSenders = BulkSendersFrom(Value(getenv, "AGGREGATOR_BULK_IN_FLIGHT"));
  s.consumer.mode = ConsumerModeFrom(Value(getenv, "AGGREGATOR_CONSUMER_MODE"));
  s.consumer.sessionTimeout = SessionTimeoutFrom(Value(getenv, "AGGREGATOR_SESSION_TIMEOUT_MS"));
  if (const char* v = Value(getenv, "AGGREGATOR_TOPIC")) s.consumer.topic = v;
  s.gatePeriod = GatePeriodFrom(Value(getenv, "AGGREGATOR_GATE_PERIOD"));
  s.maxInflightBytes = MaxInflightBytesFrom(Value(getenv, "AGGREGATOR_MAX_INFLIGHT_MB"));
  s.maxUnfinished = MaxUnfinishedFrom(Value(getenv, "AGGREGATOR_MAX_UNFINISHED"));
  s.bounds.maxBytes =
      SizeFrom(Value(getenv, "AGGREGATOR_MAX_EVENT_BYTES"), CheckMaxEventBytes, s.bounds.maxBytes);
  s.bounds.maxFiles =
      SizeFrom(Value(getenv, "AGGREGATOR_MAX_CHUNK_FILES"), CheckMaxChunkFiles, s.bounds.maxFiles);
  if (const char* v = Value(getenv, "AGGREGATOR_DEAD_LETTER_TOPIC")) s.deadLetterTopic = v;
  s.refresh = pipeline::RefreshSettings::From(getenv);
  s.store = search_store::StoreSettings::From(getenv);
  if (const char* v = Value(getenv, "AGGREGATOR_REQUIRE_TLS")) {
    if (auto problem = CheckRequireTLS(v)) kInitLog.WarnAlwaysf("%s", *problem);
    s.requireTLS = std::string_view(v) != "no";
  }
  if (const char* v = Value(getenv, "AGGREGATOR_TREE_WRITERS")) {
    std::vector<std::string> problems;
    s.treeWriters = config_store::ParseTreeWriters(v, &problems);
    for (const std::string& p : problems) kInitLog.WarnAlwaysf("%s", p);
  }
  return s;
}

std::span<const SettingInfo> SettingTable() { return kSettings; }

std::vector<std::string> SettingProblems(const Getenv& getenv) {
  std::vector<std::string> out;
  for (const SettingInfo& s : kSettings) {
    const std::string name(s.name);
    const char* v = Value(getenv, name.c_str());
    if (v == nullptr || s.check == nullptr) continue;
    if (auto problem = s.check(v)) out.push_back(std::move(*problem));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> SettingsInForce(const Settings& settings,
                                                                 const Getenv& getenv) {
  auto given = [&](const char* name, const char* otherwise) {
    const char* v = Value(getenv, name);
    return std::string(v != nullptr ? v : otherwise);
  };
  auto seconds = [](std::chrono::nanoseconds d) {
    return logging::Sprintf("%v", std::chrono::duration<double>(d).count()) + "s";
  };
  return {
      {"consumer_mode", std::string(ConsumerModeName(settings.consumer.mode))},
      {"topic", settings.consumer.topic},
      {"workers", std::to_string(settings.service.workers)},
      {"bulk_in_flight", settings.BulkInFlightAuto()
                             ? std::string("auto")
                             : std::to_string(settings.service.bulkSenders.inFlight)},
      {"host_policy", std::string(search_store::HostPolicyName(settings.store.policy))},
      {"dead_letter_topic", settings.deadLetterTopic},
      {"log_format", logging::ParseLineFormat(given("AGGREGATOR_LOG_FORMAT", "text"))
                                 .value_or(logging::LineFormat::kText) == logging::LineFormat::kJson
                         ? "json"
                         : "text"},
      {"session_timeout_ms", std::to_string(settings.consumer.sessionTimeout.count())},
      {"max_inflight_mb", std::to_string(settings.maxInflightBytes >> 20)},
      {"max_unfinished", std::to_string(settings.maxUnfinished)},
      {"max_event_bytes", std::to_string(settings.bounds.maxBytes)},
      {"max_chunk_files", std::to_string(settings.bounds.maxFiles)},
      {"refresh_debounce", seconds(settings.refresh.debounce)},
      {"refresh_max_delay", seconds(settings.refresh.maxDelay)},
      {"health_addr", settings.service.healthAddr},
      {"debug_addr", settings.service.debugAddr},
      {"require_tls", settings.requireTLS ? "yes" : "no"},
  };
}

std::string SettingsLine(const std::vector<std::pair<std::string, std::string>>& inForce,
                         logging::LineFormat format) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"level", "info"},
      {"msg", "Settings in force"},
      {"version", std::string(BuildVersion())},
      {"commit", std::string(BuildCommit())}};
  pairs.insert(pairs.end(), inForce.begin(), inForce.end());
  std::string line;
  const bool json = format == logging::LineFormat::kJson;
  if (json) line += "{";
  for (const auto& [name, value] : pairs) {
    if (json) {
      if (line.size() > 1) line += ",";
      logging::AppendJsonString(line, name);
      line += ":";
      logging::AppendJsonString(line, value);
    } else {
      if (!line.empty()) line += " ";
      line += name + "=";
      logging::AppendQuoted(line, value);
    }
  }
  if (json) line += "}";
  return line;
}

void AnnounceSettings(const Settings& settings, const Getenv& getenv) {
  const auto inForce = SettingsInForce(settings, getenv);
  // In the layout of the log lines, but straight to standard output: no log
  // level may hide what runs.
  const std::string line = SettingsLine(inForce, logging::CurrentLineFormat());
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  static constexpr std::string_view kLabelled[] = {
      "consumer_mode", "topic", "workers", "host_policy", "dead_letter_topic", "log_format"};
  metrics::Labels labels;
  for (const auto& [name, value] : inForce) {
    for (std::string_view l : kLabelled) {
      if (name == l) labels.push_back({name, value});
    }
  }
  // A constant: set, not read.
  metrics::Registry().Gauge("settings_info", "The settings in force; always 1", labels).Set(1);
}

std::string_view ConsumerModeName(ConsumerMode mode) {
  switch (mode) {
    case ConsumerMode::kPartition0: return "partition0";
    case ConsumerMode::kGroup: return "group";
  }
  return "partition0";
}

LogSetup LogSetup::FromEnvironment(const Getenv& getenv) {
  LogSetup s;
  if (const char* v = Value(getenv, "AGGREGATOR_LOG_LEVEL")) {
    if (logging::ParseLevel(v)) {
      s.level = v;
    } else {
      s.warnings.push_back(logging::Sprintf(
          "AGGREGATOR_LOG_LEVEL=%s is not one of panic, fatal, error, warn, info, debug, trace; "
          "ignored",
          v));
    }
  }
  if (const char* v = Value(getenv, "AGGREGATOR_LOG_FORMAT")) {
    if (auto f = logging::ParseLineFormat(v)) {
      s.format = *f;
    } else {
      s.warnings.push_back(logging::Sprintf(
          "AGGREGATOR_LOG_FORMAT=%s is neither \"text\" nor \"json\", using text", v));
    }
  }
  return s;
}

void LogSetup::Apply(bool storeConfigured, logging::LevelSource source) const {
  logging::SetLineFormat(format);
  if (!storeConfigured && !level.empty()) {
    logging::ClogInit(logging::LogSettings{.OutputFile = nullptr, .Level = level});
  } else {
    logging::SetLevelSource(std::move(source));
  }
  for (const auto& w : warnings) kInitLog.WarnAlwaysf("%s", w);
  if (storeConfigured && !level.empty()) {
    kInitLog.Infof("AGGREGATOR_LOG_LEVEL=%s not used: the configuration store's loglevel rules",
                   level);
  }
}

}  // namespace service
