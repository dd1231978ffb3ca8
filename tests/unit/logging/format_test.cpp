#include "logging/format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

struct Rec {
  std::string Type;
  std::string Reason;
};
void FormatValue(logging::Out& out, const Rec& r, bool plus) {
  logging::RecordWriter(out, plus).Field("Type", r.Type).Field("Reason", r.Reason).Close();
}

TEST(Sprintf, Verbs) {
  using namespace std::chrono_literals;
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {logging::Sprintf("%s Total jobs processed %v\n", "W", 5), "W Total jobs processed 5\n"},
      {logging::Sprintf("%s, retrying in %v for the %d time", "boom",
                        std::chrono::duration_cast<std::chrono::nanoseconds>(60s), 0),
       "boom, retrying in 1m0s for the 0 time"},
      {logging::Sprintf("%v", Rec{"a", "b"}), "{a b}"},
      {logging::Sprintf("%+v", Rec{"a", "b"}), "{Type:a Reason:b}"},
      {logging::Sprintf("%+v", std::vector<Rec>{{"a", "b"}, {"c", "d"}}),
       "[{Type:a Reason:b} {Type:c Reason:d}]"},
      {logging::Sprintf("%v", errors::Err{}), "<nil>"},
      {logging::Sprintf("%v", errors::Plain("x")), "x"},
      {logging::Sprintf("100%% %d", -7), "100% -7"},
      {logging::Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
      {logging::Sprintf("%v %v", true, 2.5), "true 2.5"},
      {logging::Sprintf("%q", std::string("a\"b")), "\"a\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, FloatsLikeDefaultForm) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},        {1, "1"},        {1e6, "1000000"},   {1.5, "1.5"},
      {1e21, "1e+21"}, {1e-5, "1e-05"}, {0.0001, "0.0001"}, {123456789012, "123456789012"}};
  for (auto [v, want] : cases) EXPECT_EQ(logging::Sprintf("%v", v), want) << v;
}

TEST(Sprint, SpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(logging::Sprint(1, 2), "1 2");
  EXPECT_EQ(logging::Sprint("a", "b"), "ab");
  EXPECT_EQ(logging::Sprint("a", 1, 2, "b"), "a1 2b");
}

TEST(DurationString, Units) {
  using std::chrono::nanoseconds;
  const std::pair<long long, const char*> cases[] = {
      {0, "0s"},
      {80, "80ns"},
      {250'000, "250\xC2\xB5s"},
      {1'500'000, "1.5ms"},
      {1'500'000'000, "1.5s"},
      {123'500'000'000, "2m3.5s"},
      {3600'000'000'000, "1h0m0s"},
      {60'000'000'000, "1m0s"},
  };
  for (auto [ns, want] : cases) EXPECT_EQ(logging::DurationString(nanoseconds(ns)), want);
}

TEST(AppendQuoted, Escapes) {
  std::string out;
  logging::AppendQuoted(out, "a\"b\\c\nd\te\x01 \xC3\xA9\xFF");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\te\\x01 \xC3\xA9\\xff\"");
}

// Bodies in log lines: at most the limit, cut at a character boundary, with
// the full length named; a text within the limit is written whole.
TEST(Excerpt, CutToTheLimitWithTheFullLength) {
  const std::string big(12345678, 'a');
  // "é" is two bytes: a limit falling between them cuts before it.
  const std::string accented = "ab\xC3\xA9" + std::string(10, 'z');
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", 4, ""},
      {"within", "abc", 4, "abc"},
      {"at the limit", "abcd", 4, "abcd"},
      {"one over", "abcde", 4, "abcd\xE2\x80\xA6 (cut, 5 bytes in all)"},
      {"inside a character", accented, 3, "ab\xE2\x80\xA6 (cut, 14 bytes in all)"},
      {"after a character", accented, 4, "ab\xC3\xA9\xE2\x80\xA6 (cut, 14 bytes in all)"},
      {"a large answer", big, logging::kExcerptBytes,
       std::string(4096, 'a') + "\xE2\x80\xA6 (cut, 12345678 bytes in all)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logging::Sprintf("%s", logging::Excerpt{c.text, c.limit}), c.want) << c.name;
  }
  // The default limit is the few KiB of a log line.
  EXPECT_EQ(logging::Sprintf("response: %s", logging::Excerpt{big}).size(),
            std::string("response: ").size() + 4096 +
                std::string("\xE2\x80\xA6 (cut, 12345678 bytes in all)").size());
}

}  // namespace
