// The log's own settings: AGGREGATOR_LOG_LEVEL applies only while no
// configuration store is configured, AGGREGATOR_LOG_FORMAT picks the line
// layout, and a value that does not fit is ignored with a warning that is
// written whatever the level.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "log_capture.h"
#include "logging/logging.h"
#include "service/settings.h"

namespace {

// One row: the environment and store going in, then the level, layout and warning expected after
// Apply.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  bool storeConfigured;
  const char* storeLevel;  // what the configuration store holds; nullptr: unreachable
  logging::Level wantLevel;
  logging::LineFormat wantFormat;
  // Whether the source is called, which is not the same as storeConfigured: the first row has no
  // store, yet the source is asked and its error leaves the level at debug.
  bool storeAsked;
  const char* wantWarning;  // part of the warning line; nullptr: none
};

TEST(LogSetup, LevelAndLayoutFromTheEnvironment) {
  using logging::LineFormat;
  // Without a store, a valid level is applied and the source is not asked; a missing, empty or
  // unknown level falls through to the source. With a store, its level wins: "debug" in the
  // environment and "error" in the store give error. Warnings are matched against the raw log
  // line, where quotes inside the message are escaped, hence the doubled escapes in the xml row.
  const Case cases[] = {
      {"no store, no level: debug as without a store",
       {},
       false,
       nullptr,
       logging::DebugLevel,
       LineFormat::kText,
       true,
       nullptr},
      {"no store, a level",
       {{"AGGREGATOR_LOG_LEVEL", "warn"}},
       false,
       nullptr,
       logging::WarnLevel,
       LineFormat::kText,
       false,
       nullptr},
      {"no store, a level in capitals",
       {{"AGGREGATOR_LOG_LEVEL", "ERROR"}},
       false,
       nullptr,
       logging::ErrorLevel,
       LineFormat::kText,
       false,
       nullptr},
      {"a store: its loglevel rules",
       {{"AGGREGATOR_LOG_LEVEL", "debug"}},
       true,
       "error",
       logging::ErrorLevel,
       LineFormat::kText,
       true,
       nullptr},
      {"no store, a level that is none",
       {{"AGGREGATOR_LOG_LEVEL", "verbose"}},
       false,
       nullptr,
       logging::DebugLevel,
       LineFormat::kText,
       true,
       "AGGREGATOR_LOG_LEVEL=verbose is not one of"},
      {"json",
       {{"AGGREGATOR_LOG_FORMAT", "json"}},
       true,
       "info",
       logging::InfoLevel,
       LineFormat::kJson,
       true,
       nullptr},
      {"an unknown layout: text, with a warning seen at level error",
       {{"AGGREGATOR_LOG_FORMAT", "xml"}},
       true,
       "error",
       logging::ErrorLevel,
       LineFormat::kText,
       true,
       "AGGREGATOR_LOG_FORMAT=xml is neither \\\"text\\\" nor \\\"json\\\", using text"},
      {"empty values are unset",
       {{"AGGREGATOR_LOG_LEVEL", ""}, {"AGGREGATOR_LOG_FORMAT", ""}},
       false,
       nullptr,
       logging::DebugLevel,
       LineFormat::kText,
       true,
       nullptr},
  };
  for (const auto& c : cases) {
    testsupport::LogFile out;
    bool asked = false;
    // Level and layout belong to the whole process, so each row starts from a reset logger writing
    // to its own file.
    logging::ResetForTest(out.file());
    // Plays the configuration store: it fills in level and returns nullptr, or returns an error
    // when the row has no store level. The stream is left untouched.
    auto source = [&](std::string& level, std::unique_ptr<logging::LevelStream>&) -> errors::Err {
      asked = true;
      if (c.storeLevel == nullptr) return errors::Plain("no configuration store");
      level = c.storeLevel;
      return nullptr;
    };
    // Keeps the contract of std::getenv: nullptr for an unset name, and a pointer to an empty
    // string for an empty value. The pointers lead into c.env, which outlives the call.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    service::LogSetup::FromEnvironment(getenv).Apply(c.storeConfigured, source);
    // Written at error level so that it passes every level in the table and the file has a line
    // whose layout can be checked.
    logging::LogFields{logging::mod::AGGREGATOR, logging::op::INIT}.Errorf("probe");

    EXPECT_EQ(logging::CurrentLevel(), c.wantLevel) << c.name;
    EXPECT_EQ(logging::CurrentLineFormat(), c.wantFormat) << c.name;
    EXPECT_EQ(asked, c.storeAsked) << c.name;
    const std::string text = out.Text();
    if (c.wantWarning != nullptr) {
      EXPECT_NE(text.find(c.wantWarning), std::string::npos) << c.name << "\n" << text;
    } else {
      EXPECT_EQ(text.find("warning"), std::string::npos) << c.name << "\n" << text;
    }
    const bool json = c.wantFormat == LineFormat::kJson;
    // Compared in both directions: a text row fails if a JSON line appears.
    EXPECT_EQ(text.find("{\"time\":") != std::string::npos, json) << c.name << "\n" << text;
  }
  // Later tests must not log into the last row's file.
  logging::ResetForTest(nullptr);
}

// Without a configuration store the level given is the level: a line above
// it is not written.
TEST(LogSetup, TheLevelGivenFiltersLinesWithoutAStore) {
  testsupport::LogFile out;
  logging::ResetForTest(out.file());
  auto getenv = [](const char* name) -> const char* {
    return std::string_view(name) == "AGGREGATOR_LOG_LEVEL" ? "error" : nullptr;
  };
  // The source can be null here, since a valid level without a store means it is not called.
  service::LogSetup::FromEnvironment(getenv).Apply(false, nullptr);
  const logging::LogFields lf{logging::mod::AGGREGATOR, logging::op::INIT};
  lf.Infof("not written");
  lf.Errorf("written");
  // Comparing the whole output proves that the info line left no trace and also pins the text
  // layout.
  EXPECT_EQ(out.Text(), "level=\"error\" msg=\"written\"\n");
  logging::ResetForTest(nullptr);
}

}  // namespace
