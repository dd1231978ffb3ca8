#include "kafka/client_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "kafka_test_util.h"
#include "log_capture.h"

namespace {

using kafka_test::ScopedEnv;
using testsupport::LogCapture;
using Answer = std::expected<std::string, errors::Err>;

TEST(IsSecureMode, OnlyNoInAnyCaseIsPlain) {
  const struct {
    const char* mode;
    bool secure;
  } cases[] = {
      {"no", false}, {"No", false}, {"NO", false}, {"nO", false}, {"false", true}, {"0", true},
      {"off", true}, {"yes", true}, {"no ", true}, {" no", true}, {"none", true},  {"n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(kafka::IsSecureMode(c.mode), c.secure) << c.mode;
}

// A configuration store holding some parameters; any other read fails with
// the store's error, as an unreachable store does.
kafka::ClientSetup::ParamReader Store(std::map<std::string, std::string> params,
                                      errors::Err missing) {
  return [params = std::move(params), missing](std::string_view name) -> Answer {
    auto it = params.find(std::string(name));
    if (it == params.end()) return std::unexpected(missing);
    return it->second;
  };
}

TEST(GetConfig, SourcesAndFailures) {
  const errors::Err down = errors::Plain("zk down");
  const std::string invalid = "ErrInvalidInput: Invalid Kafka details";
  struct Case {
    const char* name;
    std::map<std::string, std::string> store;
    std::optional<std::string> envUri, envMode;
    // expected
    std::string brokers;
    bool secure;
    std::string error;  // "" when no error
  };
  const Case cases[] = {
      {"store holds both",
       {{"kafkauri", "k1:9092,k2:9092"}, {"kafkasecuremode", "No"}},
       "env:1",
       "yes",
       "k1:9092,k2:9092",
       false,
       ""},
      {"store list, its mode missing: the environment is not asked",
       {{"kafkauri", "k1:9092"}},
       "env:1",
       "no",
       "",
       false,
       invalid + ", zk down"},
      {"store list, empty mode",
       {{"kafkauri", "k1:9092"}, {"kafkasecuremode", ""}},
       "env:1",
       "no",
       "",
       false,
       invalid},
      {"store down, environment complete", {}, "env:1", "yes", "env:1", true, ""},
      {"store down, environment plain", {}, "env:1", "NO", "env:1", false, ""},
      {"store down, no KAFKA_URI", {}, std::nullopt, "yes", "", false, invalid + ", zk down"},
      {"store down, no mode", {}, "env:1", std::nullopt, "", false, invalid + ", zk down"},
      {"store has an empty list: environment",
       {{"kafkauri", ""}},
       "env:1",
       "false",
       "env:1",
       true,
       ""},
      {"empty list and nothing else",
       {{"kafkauri", ""}},
       std::nullopt,
       std::nullopt,
       "",
       false,
       invalid},
      {"list with a space after the comma stays as it is",
       {{"kafkauri", "a:1, b:2"}, {"kafkasecuremode", "0"}},
       std::nullopt,
       std::nullopt,
       "a:1, b:2",
       true,
       ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("KAFKA_URI", c.envUri).Set("KAFKA_SECURE_MODE", c.envMode);
    auto got = kafka::getConfig(Store(c.store, down));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << errors::Text(got.error());
      EXPECT_EQ(got->brokers, c.brokers) << c.name;
      EXPECT_EQ(got->secure, c.secure) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(errors::Text(got.error()), c.error) << c.name;
      const auto* classified = errors::As<errors::ErrorT>(got.error());
      ASSERT_NE(classified, nullptr) << c.name;
      EXPECT_EQ(classified->Code(), errors::ErrInvalidInput) << c.name;
    }
  }
}

// Without a parameter reader there is no store: the environment alone names
// the broker, and a failure has no store error as its cause.
TEST(GetConfig, WithoutAReaderTheEnvironmentAlone) {
  const std::string invalid = "ErrInvalidInput: Invalid Kafka details";
  const struct {
    std::optional<std::string> envUri, envMode;
    std::string brokers;
    bool secure;
    std::string error;  // "" when no error
  } cases[] = {
      {"env:1", "yes", "env:1", true, ""},
      {"env:1,env:2", "no", "env:1,env:2", false, ""},
      {std::nullopt, "yes", "", false, invalid},
      {"env:1", std::nullopt, "", false, invalid},
      {"", "", "", false, invalid},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("KAFKA_URI", c.envUri).Set("KAFKA_SECURE_MODE", c.envMode);
    const std::string name = c.envUri.value_or("(unset)") + "/" + c.envMode.value_or("(unset)");
    auto got = kafka::getConfig(nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << name << ": " << errors::Text(got.error());
      EXPECT_EQ(got->brokers, c.brokers) << name;
      EXPECT_EQ(got->secure, c.secure) << name;
    } else {
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(errors::Text(got.error()), c.error) << name;
    }
  }
}

TEST(GetConfig, LogsWhatItFoundAndWhyItFailed) {
  ScopedEnv env;
  env.Set("KAFKA_URI", std::nullopt).Set("KAFKA_SECURE_MODE", std::nullopt);
  {
    LogCapture log;
    auto got = kafka::getConfig(Store({{"kafkauri", "k:1"}, {"kafkasecuremode", "no"}}, nullptr));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(log.Count(R"(Configured Kafka URI: k:1, Secure mode: no \n)"), 1) << log.Text();
  }
  {
    // Nothing anywhere and no store error: the cause prints as nil.
    LogCapture log;
    auto got = kafka::getConfig(Store({{"kafkauri", ""}}, nullptr));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(log.Count(R"(Configured Kafka URI: , Secure mode:  \n)"), 1) << log.Text();
    EXPECT_EQ(log.Count(R"(Invalid Kafka details: <nil>\n)"), 1) << log.Text();
  }
  {
    LogCapture log;
    auto got = kafka::getConfig(Store({}, errors::Plain("zk down")));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(log.Count(R"(Invalid Kafka details: zk down\n)"), 1) << log.Text();
  }
}

// Under AGGREGATOR_REQUIRE_TLS every client built refuses a plain mode,
// from the tree or the environment: a tree changed after the start cannot
// turn a rebuilt client plain.
TEST(GetConfig, RequireTLSRefusesAPlainModeFromEitherSource) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> tree;
    const char* envMode;
    bool refused;
    const char* from;  // in the refusal
  };
  const Case cases[] = {
      {"tree plain",
       {{"kafkauri", "k:1"}, {"kafkasecuremode", "No"}},
       "yes",
       true,
       "the tree's kafkasecuremode is \"No\" for the broker k:1"},
      {"tree secure", {{"kafkauri", "k:1"}, {"kafkasecuremode", "yes"}}, "no", false, ""},
      {"environment plain",
       {{"kafkauri", ""}},
       "no",
       true,
       "KAFKA_SECURE_MODE is \"no\" for the broker e:1"},
      {"environment secure", {{"kafkauri", ""}}, "yes", false, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("KAFKA_URI", "e:1").Set("KAFKA_SECURE_MODE", c.envMode);
    LogCapture log;
    auto got = kafka::getConfig(Store(c.tree, nullptr), true);
    EXPECT_EQ(got.has_value(), !c.refused) << c.name;
    if (c.refused && !got) {
      EXPECT_EQ(
          errors::Text(got.error()),
          std::string("ErrInvalidInput: Plain connection refused (AGGREGATOR_REQUIRE_TLS=yes): ") +
              c.from)
          << c.name;
      EXPECT_EQ(log.CountContaining("Plain connection refused"), 1u) << c.name << log.Text();
    }
    // Without the setting the same settings are taken as they are.
    EXPECT_TRUE(kafka::getConfig(Store(c.tree, nullptr)).has_value()) << c.name;
  }
}

TEST(StartOffset, OutOfRangeStartsAtTheNearestEnd) {
  const struct {
    std::int64_t requested, low, high, want;
  } cases[] = {
      {1000, 0, 990, 990},  // committed past the end: the end, not one step at a time
      {2, 6, 10, 6},        // older than the oldest retained: the oldest, not the newest
      {7, 0, 10, 7},        // inside the range
      {0, 0, 10, 0},        //
      {10, 0, 10, 10},      // the next message to be written
      {3, 5, 5, 5},         // everything deleted
      {-1, 5, 10, -1},      // newest
      {-2, 5, 10, -2},      // oldest
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kafka::StartOffset(c.requested, c.low, c.high), c.want)
        << c.requested << " in [" << c.low << ", " << c.high << "]";
  }
}

}  // namespace
