#include "logging/logging.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include "log_capture.h"

namespace {

// A level source whose later values the test pushes.
class FakeStream final : public logging::LevelStream {
 public:
  std::optional<std::string> Next() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    auto v = q_.front();
    q_.pop_front();
    return v;
  }
  void Push(std::string v) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

class LoggingTest : public ::testing::Test {
 protected:
  void UseStoreLevel(std::string level) {
    logging::ResetForTest(cap_.file(),
                          [level](std::string& out, std::unique_ptr<logging::LevelStream>&) {
                            out = level;
                            return errors::Err{};
                          });
  }
  testsupport::LogFile cap_;
};

TEST_F(LoggingTest, InfoLineHasLevelAndQuotedMessageOnly) {
  UseStoreLevel("info");
  logging::Info("Starting VORN aggregator");
  EXPECT_EQ(cap_.Text(), "level=\"info\" msg=\"Starting VORN aggregator\"\n");
}

TEST_F(LoggingTest, DebugLineCarriesSourceOfTheCaller) {
  UseStoreLevel("debug");
  const int line = __LINE__ + 1;
  logging::LogFields{logging::mod::THREADPOOL, logging::op::EXECUTE}.Debugf("Running: %s\n", "x");
  std::string want = "level=\"debug\" msg=\"Running: x\\n\" source=\"logging_test.cpp:";
  std::string got = cap_.Text();
  ASSERT_EQ(got.substr(0, want.size()), want) << got;
  EXPECT_NE(got.find("LoggingTest_DebugLineCarriesSourceOfTheCaller_Test::TestBody:" +
                     std::to_string(line) + "\"\n"),
            std::string::npos)
      << got;
}

TEST_F(LoggingTest, LevelFilteringAndSourceOnlyAtDebug) {
  struct Case {
    const char* level;
    bool debugWritten, infoWritten, errorWritten, source;
  };
  const Case cases[] = {
      {"trace", true, true, true, false},   {"debug", true, true, true, true},
      {"INFO", false, true, true, false},   {"warning", false, false, true, false},
      {"error", false, false, true, false}, {"panic", false, false, false, false},
  };
  for (const auto& c : cases) {
    testsupport::LogFile cap;
    logging::ResetForTest(cap.file(),
                          [&](std::string& out, std::unique_ptr<logging::LevelStream>&) {
                            out = c.level;
                            return errors::Err{};
                          });
    logging::LogFields lf{logging::mod::AGGREST, logging::op::HANDLER};
    lf.Debug("d");
    lf.Info("i");
    lf.Error("e");
    std::string text = cap.Text();
    EXPECT_EQ(text.find("msg=\"d\"") != std::string::npos, c.debugWritten) << c.level;
    EXPECT_EQ(text.find("msg=\"i\"") != std::string::npos, c.infoWritten) << c.level;
    EXPECT_EQ(text.find("msg=\"e\"") != std::string::npos, c.errorWritten) << c.level;
    EXPECT_EQ(text.find("source=") != std::string::npos, c.source) << c.level << text;
  }
}

struct Counting {
  int* formatted;
};
void FormatValue(logging::Out& out, const Counting& c, bool) {
  ++*c.formatted;
  out += "counted";
}

TEST_F(LoggingTest, DroppedCallsFormatNothing) {
  UseStoreLevel("info");
  logging::Info("init");
  int formatted = 0;
  logging::LogFields{}.Debugf("%v", Counting{&formatted});
  logging::LogFields{}.Debug(Counting{&formatted});
  EXPECT_EQ(formatted, 0);
  logging::LogFields{}.Infof("%v", Counting{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST_F(LoggingTest, MessagesPrintedPlainly) {
  UseStoreLevel("info");
  logging::LogFields lf{};
  lf.Info(1, 2);
  lf.Info("a", "b");
  lf.Error(errors::New(errors::ErrOSUpdateFailed, "upsert failed", errors::Plain("timeout")));
  lf.Info("");
  lf.Infof("%s Total jobs processed %v\n", "W", 5);
  EXPECT_EQ(cap_.Text(),
            "level=\"info\" msg=\"1 2\"\n"
            "level=\"info\" msg=\"ab\"\n"
            "level=\"error\" msg=\"ErrOSUpdateFailed: upsert failed, timeout\"\n"
            "level=\"info\"\n"
            "level=\"info\" msg=\"W Total jobs processed 5\\n\"\n");
}

// Every JSON line must parse, whatever bytes the message holds, and give the
// message back (invalid UTF-8 replaced) with every field that was passed.
TEST_F(LoggingTest, JsonLinesParseForAnyMessageAndCarryEveryField) {
  struct Case {
    const char* name;
    std::string msg;
    std::string want;  // the message as the reader gives it back
  };
  const Case cases[] = {
      {"plain", "Event failed", "Event failed"},
      {"quotes and backslashes", R"(say "hi" C:\dir\)", R"(say "hi" C:\dir\)"},
      {"line feed, tab, carriage return", "a\nb\tc\rd\n", "a\nb\tc\rd\n"},
      {"other control characters", std::string("x\x01\x1f\x7f\b\fy"),
       std::string("x\x01\x1f\x7f\b\fy")},
      {"a NUL byte", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"valid UTF-8", "vol\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "vol\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a stray byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a cut sequence at the end", "euro \xE2\x82", "euro \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    testsupport::LogFile out;
    logging::ResetForTest(out.file(),
                          [](std::string& level, std::unique_ptr<logging::LevelStream>&) {
                            level = "debug";
                            return errors::Err{};
                          });
    logging::SetLineFormat(logging::LineFormat::kJson);
    const std::string reason = "mapper_parsing_exception: \"" + c.msg;
    const std::string volume = "vol_" + c.msg;
    logging::LogFields{logging::mod::AGGREST, logging::op::HANDLER}
        .With({.partition = 3,
               .offset = 9007199254740993,
               .kind = "fileInfo",
               .volume = volume,
               .index = "insights_file_info",
               .reason = reason,
               .address = "0.0.0.0:8087"})
        .Errorf("%s", c.msg);
    const std::string text = out.Text();
    ASSERT_FALSE(text.empty()) << c.name;
    ASSERT_EQ(text.back(), '\n') << c.name;
    ASSERT_EQ(text.find('\n'), text.size() - 1) << c.name << ": one line";
    simdjson::dom::element line;
    ASSERT_EQ(parser.parse(text).get(line), simdjson::SUCCESS) << c.name << ": " << text;
    auto str = [&](const char* key) {
      std::string_view v;
      return line[key].get(v) == simdjson::SUCCESS ? std::string(v) : std::string("<absent>");
    };
    auto num = [&](const char* key) {
      std::int64_t v = -1;
      EXPECT_EQ(line[key].get(v), simdjson::SUCCESS) << c.name << ": " << key;
      return v;
    };
    EXPECT_EQ(str("msg"), c.want) << c.name;
    EXPECT_EQ(str("volume"), "vol_" + c.want) << c.name;
    EXPECT_EQ(str("reason"), "mapper_parsing_exception: \"" + c.want) << c.name;
    EXPECT_EQ(str("level"), "error") << c.name;
    EXPECT_EQ(str("module"), "AGGREST") << c.name;
    EXPECT_EQ(str("operation"), "HANDLER") << c.name;
    EXPECT_EQ(num("partition"), 3) << c.name;
    EXPECT_EQ(num("offset"), 9007199254740993) << c.name << ": exact beyond 2^53";
    EXPECT_EQ(str("kind"), "fileInfo") << c.name;
    EXPECT_EQ(str("index"), "insights_file_info") << c.name;
    EXPECT_EQ(str("address"), "0.0.0.0:8087") << c.name;
    EXPECT_TRUE(
        std::regex_match(str("time"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << c.name << ": " << str("time");
    EXPECT_TRUE(std::regex_match(str("source"), std::regex(R"(logging_test\.cpp:.+:\d+)")))
        << c.name << ": " << str("source");
  }
}

TEST_F(LoggingTest, JsonLinesLeaveOutWhatIsNotKnown) {
  UseStoreLevel("info");
  logging::SetLineFormat(logging::LineFormat::kJson);
  logging::Info("Starting VORN aggregator");
  simdjson::dom::parser parser;
  simdjson::dom::object line;
  const std::string text = cap_.Text();
  ASSERT_EQ(parser.parse(text).get(line), simdjson::SUCCESS) << text;
  std::vector<std::string> keys;
  for (auto member : line) keys.emplace_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg"})) << text;
}

TEST_F(LoggingTest, FieldsFollowTheMessageInTheKeyValueLayoutSortedByKey) {
  UseStoreLevel("debug");
  logging::LogFields{logging::mod::AGGREST, logging::op::HANDLER}
      .With({.partition = 2, .offset = 17, .kind = "fileInfo", .volume = "vol_7", .reason = "a b"})
      .Errorf("Event failed");
  const std::string text = cap_.Text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(level="error" msg="Event failed" kind="fileInfo" offset="17" )"
                       R"(partition="2" reason="a b" source="logging_test\.cpp:[^"]+:\d+" )"
                       R"(volume="vol_7"\n)")))
      << text;
}

// Which calls write at which level in force: WarnAlwaysf is written at every
// level (the configuration tree's default "error" must not hide it), the
// others only up to the level in force.
TEST_F(LoggingTest, LevelTableAndWarningsThatAreAlwaysWritten) {
  struct Case {
    const char* level;
    bool error, warn, info, debug, always;
  };
  const Case cases[] = {
      {"panic", false, false, false, false, true}, {"fatal", false, false, false, false, true},
      {"error", true, false, false, false, true},  {"warn", true, true, false, false, true},
      {"info", true, true, true, false, true},     {"debug", true, true, true, true, true},
  };
  for (const auto& c : cases) {
    testsupport::LogFile out;
    logging::ResetForTest(out.file(),
                          [&c](std::string& level, std::unique_ptr<logging::LevelStream>&) {
                            level = c.level;
                            return errors::Err{};
                          });
    logging::LogFields lf{logging::mod::AGGREGATOR, logging::op::INIT};
    lf.Errorf("e");
    lf.Warnf("w");
    lf.Infof("i");
    lf.Debugf("d");
    lf.WarnAlwaysf("Broker reached without TLS (secure mode \"no\"): %s", "k:9092");
    const std::string text = out.Text();
    auto has = [&](const std::string& part) { return text.find(part) != std::string::npos; };
    EXPECT_EQ(has("level=\"error\" msg=\"e\""), c.error) << c.level;
    EXPECT_EQ(has("level=\"warning\" msg=\"w\""), c.warn) << c.level;
    EXPECT_EQ(has("level=\"info\" msg=\"i\""), c.info) << c.level;
    EXPECT_EQ(has("level=\"debug\" msg=\"d\""), c.debug) << c.level;
    EXPECT_EQ(has("level=\"warning\" msg=\"Broker reached without TLS"), c.always) << c.level;
  }
}

TEST(LineFormat, Names) {
  struct Case {
    const char* name;
    std::optional<logging::LineFormat> want;
  };
  const Case cases[] = {{"json", logging::LineFormat::kJson},
                        {"JSON", logging::LineFormat::kJson},
                        {"text", logging::LineFormat::kText},
                        {"logfmt", std::nullopt},
                        {"", std::nullopt},
                        {" json", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(logging::ParseLineFormat(c.name), c.want) << c.name;
}

TEST_F(LoggingTest, InvalidStoredLevelKeepsWriterAtInfoWithSource) {
  UseStoreLevel("verbose");
  logging::LogFields lf{};
  lf.Debug("dropped by the writer");
  lf.Info("kept");
  std::string text = cap_.Text();
  EXPECT_NE(text.find("level=\"error\" msg=\"Set to default log level Error\" source="),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("dropped by the writer"), std::string::npos);
  EXPECT_NE(text.find("level=\"info\" msg=\"kept\" source="), std::string::npos) << text;
}

TEST_F(LoggingTest, UnreachableStoreMeansDebugAndRetriesAreThrottled) {
  int attempts = 0;
  logging::ResetForTest(cap_.file(), [&](std::string&, std::unique_ptr<logging::LevelStream>&) {
    ++attempts;
    return errors::Plain("no server");
  });
  for (int i = 0; i < 50; ++i) logging::LogFields{}.Debug("line");
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(logging::CurrentLevel(), logging::DebugLevel);
  std::string text = cap_.Text();
  EXPECT_NE(text.find("level=\"debug\" msg=\"line\" source="), std::string::npos) << text;
}

// A store that cannot answer but handed the level it last read: that level
// stays in force rather than debug, and the store is still asked again.
TEST_F(LoggingTest, UnreachableStoreKeepsTheLevelItLastRead) {
  struct Case {
    std::string name;
    std::string handed;  // the level handed with the failure
    logging::Level want;
  };
  const Case cases[] = {
      {"a kept level", "warn", logging::WarnLevel},
      {"none known yet", "", logging::DebugLevel},
      {"not a level name", "loud", logging::DebugLevel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ResetForTest(cap_.file(),
                          [&](std::string& level, std::unique_ptr<logging::LevelStream>&) {
                            level = c.handed;
                            return errors::Plain("no server");
                          });
    logging::LogFields{}.Error("line");
    EXPECT_EQ(logging::CurrentLevel(), c.want);
  }
}

TEST_F(LoggingTest, LaterStoredLevelsAreFollowed) {
  auto* stream = new FakeStream;
  logging::ResetForTest(cap_.file(),
                        [stream](std::string& out, std::unique_ptr<logging::LevelStream>& later) {
                          out = "error";
                          later.reset(stream);
                          return errors::Err{};
                        });
  logging::LogFields{}.Info("before");  // initialises: error level
  stream->Push("debug");
  for (int i = 0; i < 200 && logging::CurrentLevel() != logging::DebugLevel; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(logging::CurrentLevel(), logging::DebugLevel);
  logging::LogFields{}.Info("after");
  stream->Close();
  std::string text = cap_.Text();
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_NE(text.find("after"), std::string::npos);
}

TEST_F(LoggingTest, ConcurrentLinesNeverInterleave) {
  UseStoreLevel("info");
  logging::LogFields{}.Info("worker 9 line 0");  // initialises before the threads start
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logging::LogFields{}.Infof("worker %d line %d", t, i);
    });
  }
  for (auto& t : ts) t.join();
  std::string text = cap_.Text();
  std::regex line("level=\"info\" msg=\"worker [0-39] line [0-9]+\"");
  std::size_t n = 0, start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
    start = end + 1;
    ++n;
  }
  EXPECT_EQ(n, 801u);
}

// The capture other subsystems' tests read their log lines with: messages
// come back as written and with their escapes undone, and a near miss does
// not count.
TEST(LogCapture, ReadsLevelsAndMessagesBack) {
  testsupport::LogCapture log;
  logging::LogFields lf{logging::mod::AGGREST, logging::op::HANDLER};
  lf.Debugf("path \"a\\b\"\n");
  lf.Errorf("tab\there, byte %s", std::string("\x01"));
  lf.Info("");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  EXPECT_EQ(lines[0].level, "debug");
  EXPECT_EQ(lines[0].msg, R"(path \"a\\b\"\n)");
  EXPECT_EQ(lines[0].Message(), "path \"a\\b\"\n");
  EXPECT_EQ(lines[1].Message(), "tab\there, byte \x01");
  EXPECT_EQ(lines[2].level, "info");
  EXPECT_EQ(lines[2].msg, "");

  EXPECT_TRUE(log.Has("debug", "path \"a\\b\"\n"));
  EXPECT_FALSE(log.Has("info", "path \"a\\b\"\n"));
  EXPECT_FALSE(log.Has("debug", "path \"a\\b\""));
  EXPECT_TRUE(log.HasPrefix("error", "tab\there"));
  EXPECT_EQ(log.CountPrefix("tab"), 1);
  EXPECT_EQ(log.Count(R"(path \"a\\b\"\n)"), 1);
  EXPECT_EQ(log.Count("path"), 0);
  EXPECT_EQ(log.CountContaining("path"), 1u);
  EXPECT_EQ(log.Matching("^tab\\\\there").size(), 1u);
}

TEST(TraceFunc, FileFunctionLine) {
  auto loc = std::source_location::current();
  std::string got = logging::traceFunc(loc);
  EXPECT_EQ(got.rfind("logging_test.cpp:", 0), 0u) << got;
  EXPECT_NE(got.find("TraceFunc_FileFunctionLine_Test::TestBody:"), std::string::npos) << got;
}

}  // namespace
