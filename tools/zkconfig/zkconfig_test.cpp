#include "zkconfig/zkconfig.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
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

// Only what is loopback on its face may be dialled in clear text.
TEST(ZkconfigPlain, OnlyLoopbackServers) {
  struct Case {
    const char* servers;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:2181", true},
      {"127.0.0.1", true},
      {"127.8.9.10:2181", true},
      {"[::1]:2181", true},
      {"[::1]", true},
      {"localhost:2181", true},
      {"LOCALHOST", true},
      {"127.0.0.1:2181, localhost:2182", true},
      {"zk.example:2181", false},
      {"10.0.0.5:2181", false},
      {"0.0.0.0:2181", false},
      {"[::]:2181", false},
      {"[::ffff:127.0.0.1]:2181", false},
      // A name is not resolved to decide, whatever it resolves to today.
      {"127.0.0.1.nip.io:2181", false},
      {"localhost.example:2181", false},
      {"ip6-localhost:2181", false},
      // One server elsewhere is enough to refuse the list.
      {"127.0.0.1:2181,zk.example:2181", false},
      {"localhost:2181,10.1.1.1", false},
      {"::1:2181", false},  // not an address the client takes
      {"", false},
  };
  for (const auto& c : cases) {
    const errors::Err err = CheckPlainServers(c.servers);
    EXPECT_EQ(err == nullptr, c.allowed) << "\"" << c.servers << "\": " << errors::Text(err);
  }
  const std::string text = errors::Text(CheckPlainServers("127.0.0.1:1,zk.example:2181"));
  EXPECT_NE(text.find("--plain sends the digest password in clear text, so it is refused for "
                      "zk.example:2181 (not a loopback address)"),
            std::string::npos)
      << text;
}

// The command: exit status and the lines of a run with this environment.
struct Ran {
  int status = -1;
  std::string output;
};
Ran RunZkconfig(const std::string& envAndArgs) {
  Ran r;
  const std::string cmd = "env -i " + envAndArgs + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A password in clear text to a server elsewhere is refused before anything
// is dialled: exit status 1 and the reason; without --plain, or to a
// loopback server, the command goes on (and here fails to connect).
TEST(ZkconfigPlain, TheCommandRefusesAServerElsewhere) {
  const std::string bin = ZKCONFIG_BIN;
  const std::string identity = "ZK_DIGEST_USER=u ZK_DIGEST_PASSWORD=secret ";
  const Ran refused = RunZkconfig(identity + bin + " --plain --server zk.example:2181 get osuri");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("zkconfig: --plain sends the digest password in clear text, so it "
                                "is refused for zk.example:2181"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(refused.output.find("secret"), std::string::npos) << refused.output;

  // From the environment as well.
  const Ran fromEnv = RunZkconfig(identity + "ZK_PLAIN_URI=localhost:2181,10.0.0.5:2181 " + bin +
                                  " --plain set loglevel=debug");
  EXPECT_EQ(fromEnv.status, 1) << fromEnv.output;
  EXPECT_NE(fromEnv.output.find("refused for 10.0.0.5:2181"), std::string::npos) << fromEnv.output;

  // Loopback: past the check, to the connection (nobody listens on port 1).
  const Ran loopback = RunZkconfig(identity + bin + " --plain --server 127.0.0.1:1 get osuri");
  EXPECT_EQ(loopback.status, 1) << loopback.output;
  EXPECT_EQ(loopback.output.find("clear text"), std::string::npos) << loopback.output;
  EXPECT_NE(loopback.output.find("connect 127.0.0.1:1"), std::string::npos) << loopback.output;
}

}  // namespace
}  // namespace zkconfig
