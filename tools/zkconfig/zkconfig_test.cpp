/*
 * Exercises Parse on its own, with no server or session, through two tables of command lines. The
 * first table pairs each command line with the whole Args it must produce, the second with a
 * fragment of the usage text that must come back. Both loops go through ParseWords, so a new case
 * is one more table row.
 */
#include "zkconfig/zkconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zkconfig {
namespace {

// The by-value vector dies on return, which does no harm because Args and Usage own their strings
// instead of viewing the words.
std::expected<Args, Usage> ParseWords(std::vector<std::string_view> words) { return Parse(words); }

TEST(ZkconfigParse, Accepted) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string_view> argv;
    Args want;
  };
  // Fields a row leaves out keep the defaults of Args, so the first row also demands empty servers
  // and plain == false.
  const Case cases[] = {
      {{"set", "osuri=localhost:29443", "ossecuremode=yes"},
       {.verb = Verb::kSet,
        .assignments = Pairs{{"osuri", "localhost:29443"}, {"ossecuremode", "yes"}}}},
      // Names are matched in any case and stored as the service spells them.
      {{"set", "KafkaURI=h:1"}, {.verb = Verb::kSet, .assignments = Pairs{{"kafkauri", "h:1"}}}},
      // Only the first '=' separates; an empty value clears the parameter.
      {{"set", "dbconnparam=a=b&c=d", "osuri="},
       {.verb = Verb::kSet, .assignments = Pairs{{"dbconnparam", "a=b&c=d"}, {"osuri", ""}}}},
      {{"--server", "h1:2182,h2:2182", "--plain", "--certs-dir", "/x", "get", "LogLevel"},
       {.servers = "h1:2182,h2:2182",
        .plain = true,
        .certsDir = "/x",
        .verb = Verb::kGet,
        .name = "loglevel"}},
  };
  for (const auto& c : cases) {
    auto got = ParseWords(c.argv);
    // Must be an ASSERT, since the lines below dereference got. The message reads argv[0], so each
    // row here needs at least one word.
    ASSERT_TRUE(got.has_value()) << c.argv[0] << ": " << got.error().text;
    EXPECT_EQ(got->servers, c.want.servers);
    EXPECT_EQ(got->plain, c.want.plain);
    EXPECT_EQ(got->certsDir, c.want.certsDir);
    EXPECT_EQ(got->verb, c.want.verb);
    // Vector equality makes the order count: assignments must come out as typed, the order in
    // which Set writes them.
    EXPECT_EQ(got->assignments, c.want.assignments);
    EXPECT_EQ(got->name, c.want.name);
  }
}

TEST(ZkconfigParse, Refused) {
  struct Case {
    std::vector<std::string_view> argv;
    std::string why;  // part of the usage text
  };
  const Case cases[] = {
      {{}, "missing command"},
      {{"--plain"}, "missing command"},
      {{"--server"}, "--server needs"},
      {{"--server", "", "get", "osuri"}, "--server needs"},
      {{"--certs-dir"}, "--certs-dir needs"},
      {{"--verbose", "get", "osuri"}, "unknown option --verbose"},
      {{"list"}, "unknown command list"},
      {{"get"}, "one parameter name"},
      {{"get", "osuri", "kafkauri"}, "one parameter name"},
      {{"get", "nosuchparam"}, "unknown parameter nosuchparam"},
      {{"set"}, "at least one"},
      {{"set", "osuri"}, "not name=value: osuri"},
      {{"set", "=x"}, "unknown parameter"},
      {{"set", "os_uri=h:1"}, "unknown parameter os_uri"},
      // A typo in a script must not leave the first value silently replaced.
      {{"set", "osuri=a", "OSURI=b"}, "osuri is given twice"},
      // Options go before the command.
      {{"set", "--plain", "osuri=a"}, "not name=value: --plain"},
  };
  for (const auto& c : cases) {
    auto got = ParseWords(c.argv);
    // Labelled with why, not argv[0], because the first row has no words.
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_NE(got.error().text.find(c.why), std::string::npos)
        << "want \"" << c.why << "\" in \"" << got.error().text << "\"";
  }
}

}  // namespace
}  // namespace zkconfig
