// The service's settings read from a given environment: each variable
// unset, empty, valid, malformed and out of range, with the value taken, the
// warning logged and the other settings left at their defaults.
#include "service/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "log_capture.h"
#include "logging/logging.h"
#include "service/command_line.h"

namespace {

using service::Settings;

const char* const kVariables[] = {
    "AGGREGATOR_HEALTH_ADDR",     "AGGREGATOR_DEBUG_ADDR",         "AGGREGATOR_THREADS",
    "AGGREGATOR_CONSUMER_MODE",   "AGGREGATOR_SESSION_TIMEOUT_MS", "AGGREGATOR_TOPIC",
    "AGGREGATOR_GATE_PERIOD",     "AGGREGATOR_MAX_INFLIGHT_MB",    "AGGREGATOR_DEAD_LETTER_TOPIC",
    "AGGREGATOR_MAX_UNFINISHED",  "AGGREGATOR_BULK_IN_FLIGHT",     "AGGREGATOR_MAX_EVENT_BYTES",
    "AGGREGATOR_MAX_CHUNK_FILES",
};

// The setting a variable feeds, as text.
std::string Field(const Settings& s, std::string_view var) {
  if (var == "AGGREGATOR_HEALTH_ADDR") return s.service.healthAddr;
  if (var == "AGGREGATOR_DEBUG_ADDR") {
    return s.service.debugAddr + (s.service.debugServer ? " on" : "");
  }
  if (var == "AGGREGATOR_THREADS") return std::to_string(s.service.workers);
  if (var == "AGGREGATOR_CONSUMER_MODE") {
    return s.consumer.mode == service::ConsumerMode::kGroup ? "group" : "partition0";
  }
  if (var == "AGGREGATOR_SESSION_TIMEOUT_MS")
    return std::to_string(s.consumer.sessionTimeout.count());
  if (var == "AGGREGATOR_TOPIC") return s.consumer.topic;
  if (var == "AGGREGATOR_GATE_PERIOD") return std::to_string(s.gatePeriod.count()) + "ns";
  if (var == "AGGREGATOR_MAX_INFLIGHT_MB") return std::to_string(s.maxInflightBytes);
  if (var == "AGGREGATOR_DEAD_LETTER_TOPIC") return s.deadLetterTopic;
  if (var == "AGGREGATOR_MAX_UNFINISHED") return std::to_string(s.maxUnfinished);
  if (var == "AGGREGATOR_MAX_EVENT_BYTES") return std::to_string(s.bounds.maxBytes);
  if (var == "AGGREGATOR_MAX_CHUNK_FILES") return std::to_string(s.bounds.maxFiles);
  if (var == "AGGREGATOR_BULK_IN_FLIGHT") {
    // threads/in flight at first, and whether the store sizes it
    return std::to_string(s.service.bulkSenders.threads) + "/" +
           std::to_string(s.service.bulkSenders.inFlight) + (s.BulkInFlightAuto() ? " auto" : "");
  }
  ADD_FAILURE() << "unknown variable " << var;
  return "";
}

struct Case {
  const char* var;
  const char* value;    // nullptr: unset
  std::string want;     // Field(settings, var)
  std::string warning;  // the one warning logged; "" none
};

const Case kCases[] = {
    {"AGGREGATOR_HEALTH_ADDR", nullptr, ":8087", ""},
    {"AGGREGATOR_HEALTH_ADDR", "", ":8087", ""},
    {"AGGREGATOR_HEALTH_ADDR", "127.0.0.1:18087", "127.0.0.1:18087", ""},
    {"AGGREGATOR_DEBUG_ADDR", nullptr, "off", ""},
    {"AGGREGATOR_DEBUG_ADDR", "", "off", ""},
    {"AGGREGATOR_DEBUG_ADDR", "off", "off", ""},
    {"AGGREGATOR_DEBUG_ADDR", "OFF", "off", ""},
    {"AGGREGATOR_DEBUG_ADDR", ":6060", ":6060 on", ""},
    {"AGGREGATOR_DEBUG_ADDR", "127.0.0.1:6060", "127.0.0.1:6060 on", ""},

    {"AGGREGATOR_THREADS", nullptr, "5", ""},
    {"AGGREGATOR_THREADS", "", "5", ""},
    {"AGGREGATOR_THREADS", "8", "8", ""},
    {"AGGREGATOR_THREADS", "+7", "7", ""},
    {"AGGREGATOR_THREADS", "1", "1", ""},
    {"AGGREGATOR_THREADS", "1024", "1024", ""},
    {"AGGREGATOR_THREADS", "abc", "5", ""},
    {"AGGREGATOR_THREADS", " 8", "5", ""},
    {"AGGREGATOR_THREADS", "9223372036854775808", "5", ""},
    {"AGGREGATOR_THREADS", "0", "5", "AGGREGATOR_THREADS=0 out of range 1..1024, using 5 workers"},
    {"AGGREGATOR_THREADS", "-3", "5",
     "AGGREGATOR_THREADS=-3 out of range 1..1024, using 5 workers"},
    {"AGGREGATOR_THREADS", "1025", "5",
     "AGGREGATOR_THREADS=1025 out of range 1..1024, using 5 workers"},

    {"AGGREGATOR_CONSUMER_MODE", nullptr, "partition0", ""},
    {"AGGREGATOR_CONSUMER_MODE", "", "partition0", ""},
    {"AGGREGATOR_CONSUMER_MODE", "partition0", "partition0", ""},
    {"AGGREGATOR_CONSUMER_MODE", "group", "group", ""},
    {"AGGREGATOR_CONSUMER_MODE", "Group", "partition0",
     "AGGREGATOR_CONSUMER_MODE=Group is neither \"group\" nor \"partition0\", using partition0"},

    {"AGGREGATOR_SESSION_TIMEOUT_MS", nullptr, "30000", ""},
    {"AGGREGATOR_SESSION_TIMEOUT_MS", "", "30000", ""},
    {"AGGREGATOR_SESSION_TIMEOUT_MS", "6000", "6000", ""},
    {"AGGREGATOR_SESSION_TIMEOUT_MS", "1800000", "1800000", ""},
    {"AGGREGATOR_SESSION_TIMEOUT_MS", "5999", "30000",
     "AGGREGATOR_SESSION_TIMEOUT_MS=5999 is not a number of milliseconds in 6000..1800000, using "
     "30000"},
    {"AGGREGATOR_SESSION_TIMEOUT_MS", "1800001", "30000",
     "AGGREGATOR_SESSION_TIMEOUT_MS=1800001 is not a number of milliseconds in 6000..1800000, "
     "using 30000"},
    {"AGGREGATOR_SESSION_TIMEOUT_MS", "10s", "30000",
     "AGGREGATOR_SESSION_TIMEOUT_MS=10s is not a number of milliseconds in 6000..1800000, using "
     "30000"},

    {"AGGREGATOR_TOPIC", nullptr, "InsightsEvents", ""},
    {"AGGREGATOR_TOPIC", "", "InsightsEvents", ""},
    {"AGGREGATOR_TOPIC", "demo-events", "demo-events", ""},

    {"AGGREGATOR_GATE_PERIOD", nullptr, "30000000000ns", ""},
    {"AGGREGATOR_GATE_PERIOD", "", "30000000000ns", ""},
    {"AGGREGATOR_GATE_PERIOD", "0.5", "500000000ns", ""},
    {"AGGREGATOR_GATE_PERIOD", "3600", "3600000000000ns", ""},
    {"AGGREGATOR_GATE_PERIOD", "3600.5", "30000000000ns", ""},
    {"AGGREGATOR_GATE_PERIOD", "0", "30000000000ns", ""},
    {"AGGREGATOR_GATE_PERIOD", "-1", "30000000000ns", ""},
    {"AGGREGATOR_GATE_PERIOD", "nan", "30000000000ns", ""},
    {"AGGREGATOR_GATE_PERIOD", "2s", "30000000000ns", ""},

    {"AGGREGATOR_MAX_INFLIGHT_MB", nullptr, "67108864", ""},
    {"AGGREGATOR_MAX_INFLIGHT_MB", "", "67108864", ""},
    {"AGGREGATOR_MAX_INFLIGHT_MB", "1", "1048576", ""},
    {"AGGREGATOR_MAX_INFLIGHT_MB", "1048576", "1099511627776", ""},
    {"AGGREGATOR_MAX_INFLIGHT_MB", "0", "67108864",
     "AGGREGATOR_MAX_INFLIGHT_MB=0 is not a number of MiB in 1..1048576, using 64"},
    {"AGGREGATOR_MAX_INFLIGHT_MB", "1048577", "67108864",
     "AGGREGATOR_MAX_INFLIGHT_MB=1048577 is not a number of MiB in 1..1048576, using 64"},
    {"AGGREGATOR_MAX_INFLIGHT_MB", "64MB", "67108864",
     "AGGREGATOR_MAX_INFLIGHT_MB=64MB is not a number of MiB in 1..1048576, using 64"},

    {"AGGREGATOR_DEAD_LETTER_TOPIC", nullptr, "", ""},
    {"AGGREGATOR_DEAD_LETTER_TOPIC", "", "", ""},
    {"AGGREGATOR_DEAD_LETTER_TOPIC", "refused", "refused", ""},

    {"AGGREGATOR_MAX_EVENT_BYTES", nullptr, "8388608", ""},
    {"AGGREGATOR_MAX_EVENT_BYTES", "", "8388608", ""},
    {"AGGREGATOR_MAX_EVENT_BYTES", "1024", "1024", ""},
    {"AGGREGATOR_MAX_EVENT_BYTES", "1073741824", "1073741824", ""},
    {"AGGREGATOR_MAX_EVENT_BYTES", "1023", "8388608",
     "AGGREGATOR_MAX_EVENT_BYTES=1023 is not a number of bytes in 1024..1073741824, using 8388608"},
    {"AGGREGATOR_MAX_EVENT_BYTES", "1073741825", "8388608",
     "AGGREGATOR_MAX_EVENT_BYTES=1073741825 is not a number of bytes in 1024..1073741824, using "
     "8388608"},
    {"AGGREGATOR_MAX_EVENT_BYTES", "8MiB", "8388608",
     "AGGREGATOR_MAX_EVENT_BYTES=8MiB is not a number of bytes in 1024..1073741824, using 8388608"},

    {"AGGREGATOR_MAX_CHUNK_FILES", nullptr, "10000", ""},
    {"AGGREGATOR_MAX_CHUNK_FILES", "1", "1", ""},
    {"AGGREGATOR_MAX_CHUNK_FILES", "100000000", "100000000", ""},
    {"AGGREGATOR_MAX_CHUNK_FILES", "0", "10000",
     "AGGREGATOR_MAX_CHUNK_FILES=0 is not a number of records in 1..100000000, using 10000"},
    {"AGGREGATOR_MAX_CHUNK_FILES", "-1", "10000",
     "AGGREGATOR_MAX_CHUNK_FILES=-1 is not a number of records in 1..100000000, using 10000"},

    {"AGGREGATOR_MAX_UNFINISHED", nullptr, "50000", ""},
    // Sized to the store: as many threads as it may ask for, the worker
    // count in flight (0) until it tells.
    {"AGGREGATOR_BULK_IN_FLIGHT", nullptr, "32/0 auto", ""},
    {"AGGREGATOR_BULK_IN_FLIGHT", "auto", "32/0 auto", ""},
    {"AGGREGATOR_BULK_IN_FLIGHT", "1", "1/1", ""},
    {"AGGREGATOR_BULK_IN_FLIGHT", "256", "256/256", ""},
    {"AGGREGATOR_BULK_IN_FLIGHT", "0", "32/0 auto",
     "AGGREGATOR_BULK_IN_FLIGHT=0 is neither \"auto\" nor a number of requests in 1..256, using "
     "auto"},
    {"AGGREGATOR_BULK_IN_FLIGHT", "257", "32/0 auto",
     "AGGREGATOR_BULK_IN_FLIGHT=257 is neither \"auto\" nor a number of requests in 1..256, "
     "using auto"},
    {"AGGREGATOR_BULK_IN_FLIGHT", "Auto", "32/0 auto",
     "AGGREGATOR_BULK_IN_FLIGHT=Auto is neither \"auto\" nor a number of requests in 1..256, "
     "using auto"},
    {"AGGREGATOR_MAX_UNFINISHED", "", "50000", ""},
    {"AGGREGATOR_MAX_UNFINISHED", "1", "1", ""},
    {"AGGREGATOR_MAX_UNFINISHED", "100000000", "100000000", ""},
    {"AGGREGATOR_MAX_UNFINISHED", "0", "50000",
     "AGGREGATOR_MAX_UNFINISHED=0 is not a number of events in 1..100000000, using 50000"},
    {"AGGREGATOR_MAX_UNFINISHED", "-5", "50000",
     "AGGREGATOR_MAX_UNFINISHED=-5 is not a number of events in 1..100000000, using 50000"},
    {"AGGREGATOR_MAX_UNFINISHED", "100000001", "50000",
     "AGGREGATOR_MAX_UNFINISHED=100000001 is not a number of events in 1..100000000, using "
     "50000"},
    {"AGGREGATOR_MAX_UNFINISHED", "50k", "50000",
     "AGGREGATOR_MAX_UNFINISHED=50k is not a number of events in 1..100000000, using 50000"},
};

TEST(Settings, EachVariableAloneUnsetEmptyValidMalformedOutOfRange) {
  const Settings defaults = Settings::FromEnvironment([](const char*) { return nullptr; });
  for (const Case& c : kCases) {
    const std::string name = std::string(c.var) + "=" + (c.value ? c.value : "(unset)");
    std::map<std::string, int> asked;
    testsupport::LogCapture log;
    const Settings s = Settings::FromEnvironment([&](const char* var) -> const char* {
      ++asked[var];
      return c.value != nullptr && std::string_view(var) == c.var ? c.value : nullptr;
    });
    EXPECT_EQ(Field(s, c.var), c.want) << name;
    for (const char* other : kVariables) {
      if (std::string_view(other) != c.var) {
        EXPECT_EQ(Field(s, other), Field(defaults, other)) << name << ": " << other;
      }
      EXPECT_EQ(asked[other], 1) << name << ": " << other << " read once";
    }
    std::vector<std::string> warnings;
    for (const auto& line : log.Lines()) {
      if (line.level == "warning") warnings.push_back(line.Message());
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << name << "\n" << log.Text();
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << name << "\n" << log.Text();
    }
  }
}

// All at once: each value lands in its own setting, and every value that
// does not fit is reported.
TEST(Settings, EveryVariableTogether) {
  const std::map<std::string, std::string> env = {
      {"AGGREGATOR_HEALTH_ADDR", "127.0.0.1:1"},
      {"AGGREGATOR_DEBUG_ADDR", "127.0.0.1:2"},
      {"AGGREGATOR_THREADS", "2000"},
      {"AGGREGATOR_CONSUMER_MODE", "group"},
      {"AGGREGATOR_SESSION_TIMEOUT_MS", "7000"},
      {"AGGREGATOR_TOPIC", "t"},
      {"AGGREGATOR_GATE_PERIOD", "0.25"},
      {"AGGREGATOR_MAX_INFLIGHT_MB", "x"},
      {"AGGREGATOR_DEAD_LETTER_TOPIC", "dead"},
      {"AGGREGATOR_MAX_UNFINISHED", "1200"},
  };
  testsupport::LogCapture log;
  const Settings s = Settings::FromEnvironment([&](const char* var) -> const char* {
    auto it = env.find(var);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(s.service.healthAddr, "127.0.0.1:1");
  EXPECT_EQ(s.service.debugAddr, "127.0.0.1:2");
  EXPECT_EQ(s.service.workers, 5);
  EXPECT_EQ(s.consumer.mode, service::ConsumerMode::kGroup);
  EXPECT_EQ(s.consumer.sessionTimeout, std::chrono::milliseconds(7000));
  EXPECT_EQ(s.consumer.topic, "t");
  EXPECT_EQ(s.gatePeriod, std::chrono::milliseconds(250));
  EXPECT_EQ(s.maxInflightBytes, std::size_t{64} << 20);
  EXPECT_EQ(s.deadLetterTopic, "dead");
  EXPECT_EQ(s.maxUnfinished, 1200u);
  EXPECT_TRUE(log.HasPrefix("warning", "AGGREGATOR_THREADS=2000 out of range")) << log.Text();
  EXPECT_TRUE(log.HasPrefix("warning", "AGGREGATOR_MAX_INFLIGHT_MB=x is not")) << log.Text();
}

namespace settings_table {

std::string SourceDir() {
  const char* d = std::getenv("AGG_SOURCE_DIR");
  return d != nullptr ? d : ".";
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The packaged settings file lists exactly the packaged settings of the
// table, in its order, each with the table's default: a setting added to the
// code and forgotten in the file (or a stale default) fails here.
TEST(SettingTable, PackagedSettingsFileListsEachPackagedSettingWithItsDefault) {
  const std::string text = ReadAll(SourceDir() + "/packaging/vorn-aggregator.default");
  ASSERT_FALSE(text.empty());
  std::vector<std::string> inFile;
  const std::regex line(R"(^#?([A-Z][A-Z0-9_]*=.*)$)");
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) inFile.push_back(m[1]);
  }
  std::vector<std::string> inTable;
  for (const auto& s : service::SettingTable()) {
    if (s.packaged) inTable.push_back(std::string(s.name) + "=" + std::string(s.defaultValue));
  }
  EXPECT_EQ(inFile, inTable);
}

// Every environment variable named in the sources is in the table, so the
// table (and with it --help and the settings file) cannot miss one.
TEST(SettingTable, EveryVariableTheSourcesNameIsInTheTable) {
  std::set<std::string> known;
  for (const auto& s : service::SettingTable()) known.insert(std::string(s.name));
  const std::regex name(R"re("((AGGREGATOR|ZK|OS|KAFKA|VORN)_[A-Z0-9_]+)")re");
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(SourceDir() + "/src")) {
    const auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    ++files;
    const std::string text = ReadAll(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
      EXPECT_TRUE(known.contains((*it)[1])) << (*it)[1] << " named in " << e.path();
    }
  }
  EXPECT_GT(files, 0) << "no sources under " << SourceDir();
}

// What --check-config reports for each setting value the service would not
// take as given; a value it takes reports nothing.
TEST(SettingTable, ProblemsOfSetValues) {
  struct Case {
    const char* var;
    const char* value;
    const char* problem;  // "" none
  };
  const Case cases[] = {
      {"AGGREGATOR_CONSUMER_MODE", "group", ""},
      {"AGGREGATOR_CONSUMER_MODE", "grup",
       "AGGREGATOR_CONSUMER_MODE=grup is neither \"group\" nor \"partition0\", using partition0"},
      {"AGGREGATOR_THREADS", "abc",
       "AGGREGATOR_THREADS=abc is not a number of workers in 1..1024, using 5"},
      {"AGGREGATOR_THREADS", "1024", ""},
      {"AGGREGATOR_GATE_PERIOD", "0",
       "AGGREGATOR_GATE_PERIOD=0 is not a number of seconds in (0, 3600], using 30"},
      {"AGGREGATOR_REFRESH_DEBOUNCE", "2s",
       "AGGREGATOR_REFRESH_DEBOUNCE=2s is not a number of seconds in (0, 86400], using the "
       "default"},
      {"AGGREGATOR_REFRESH_MAX_DELAY", "0.5", ""},
      {"AGGREGATOR_HEALTH_ADDR", "8087",
       "AGGREGATOR_HEALTH_ADDR=8087 is not a listen address host:port, :port or [v6]:port"},
      {"AGGREGATOR_DEBUG_ADDR", "[::1]:6060", ""},
      {"AGGREGATOR_DEBUG_ADDR", "Off", ""},
      {"AGGREGATOR_DEBUG_ADDR", "no",
       "AGGREGATOR_DEBUG_ADDR=no is not a listen address host:port, :port or [v6]:port"},
      {"AGGREGATOR_SESSION_TIMEOUT_MS", "5999",
       "AGGREGATOR_SESSION_TIMEOUT_MS=5999 is not a number of milliseconds in 6000..1800000, "
       "using 30000"},
      {"OS_SECURE_MODE", "whatever", ""},
  };
  for (const Case& c : cases) {
    const auto problems = service::SettingProblems([&](const char* var) -> const char* {
      return std::string_view(var) == c.var ? c.value : nullptr;
    });
    const std::vector<std::string> want =
        *c.problem ? std::vector<std::string>{c.problem} : std::vector<std::string>{};
    EXPECT_EQ(problems, want) << c.var << "=" << c.value;
  }
}

}  // namespace settings_table
}  // namespace

// The start line of the settings in force follows the log layout: one JSON
// object in the JSON layout, key="value" pairs otherwise, values escaped as
// the logger escapes them.
TEST(SettingsLine, FollowsTheLogLayoutAndEscapesValues) {
  const std::vector<std::pair<std::string, std::string>> inForce = {{"topic", "In\"sights\n"},
                                                                    {"workers", "5"}};
  const std::string version(service::BuildVersion());
  const std::string commit(service::BuildCommit());
  struct Case {
    logging::LineFormat format;
    std::string want;
  };
  const Case cases[] = {
      {logging::LineFormat::kText, "level=\"info\" msg=\"Settings in force\" version=\"" + version +
                                       "\" commit=\"" + commit +
                                       "\" topic=\"In\\\"sights\\n\" workers=\"5\""},
      {logging::LineFormat::kJson,
       "{\"level\":\"info\",\"msg\":\"Settings in force\",\"version\":\"" + version +
           "\",\"commit\":\"" + commit + "\",\"topic\":\"In\\\"sights\\n\",\"workers\":\"5\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::SettingsLine(inForce, c.format), c.want);
  }
}
