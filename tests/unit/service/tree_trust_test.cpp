// The plain connections AGGREGATOR_REQUIRE_TLS refuses, taken from the tree
// and the environment as the store clients take them.
#include "service/tree_trust.h"

#include <gtest/gtest.h>

#include <map>

namespace {

struct PlainCase {
  const char* name;
  std::map<std::string, std::string> tree;  // missing: the read fails
  std::map<std::string, std::string> env;
  bool storeConfigured;
  // Each must appear in one refusal, in order; empty: nothing refused.
  std::vector<std::string> refused;
};

class PlainConnections : public ::testing::TestWithParam<PlainCase> {};

TEST_P(PlainConnections, AreFoundWhereTheClientsLook) {
  const PlainCase& c = GetParam();
  service::TreeReader read = [&](std::string_view name) -> std::expected<std::string, errors::Err> {
    auto it = c.tree.find(std::string(name));
    if (it == c.tree.end()) return std::unexpected(errors::Plain("zk: node does not exist"));
    return it->second;
  };
  service::Getenv getenv = [&](const char* name) -> const char* {
    auto it = c.env.find(name);
    return it == c.env.end() ? nullptr : it->second.c_str();
  };
  const auto got = service::PlainConnections(read, c.storeConfigured, getenv);
  ASSERT_EQ(got.size(), c.refused.size()) << (got.empty() ? "" : got[0]);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NE(got[i].find(c.refused[i]), std::string::npos) << got[i];
  }
}

const std::map<std::string, std::string> kSecureTree = {{"osuri", "os1:9200"},
                                                        {"ossecuremode", "yes"},
                                                        {"kafkauri", "k1:9093"},
                                                        {"kafkasecuremode", "yes"}};

std::map<std::string, std::string> With(std::map<std::string, std::string> m, const char* k,
                                        const char* v) {
  m[k] = v;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainConnections,
    ::testing::Values(
        PlainCase{"SecureTree", kSecureTree, {}, true, {}},
        PlainCase{"TreeSearchStorePlain",
                  With(kSecureTree, "ossecuremode", "No"),
                  {},
                  true,
                  {"search store's secure mode is \"no\" (tree parameter ossecuremode) for "
                   "os1:9200"}},
        PlainCase{"TreeBrokerPlain",
                  With(kSecureTree, "kafkasecuremode", "NO"),
                  {},
                  true,
                  {"broker's secure mode is \"no\" (tree parameter kafkasecuremode) for k1:9093"}},
        PlainCase{"TreeHostWithHttpScheme",
                  With(kSecureTree, "osuri", "os1:9200, HTTP://os2:9200"),
                  {},
                  true,
                  {"host HTTP://os2:9200 (tree parameter osuri) names plain HTTP"}},
        // The tree's list wins: the environment's plain mode is not used.
        PlainCase{"TreeListIgnoresEnvironmentMode",
                  kSecureTree,
                  {{"OS_SECURE_MODE", "no"}, {"KAFKA_SECURE_MODE", "no"}},
                  true,
                  {}},
        // An empty or unreadable list in the tree: the environment decides.
        PlainCase{"EmptyTreeListFallsBackToEnvironment",
                  With(With(kSecureTree, "osuri", ""), "ossecuremode", "no"),
                  {{"OS_URI", "env:9200"}, {"OS_SECURE_MODE", "no"}},
                  true,
                  {"(OS_SECURE_MODE) for env:9200"}},
        PlainCase{"UnreadableTreeFallsBackToEnvironment",
                  {},
                  {{"KAFKA_URI", "envk:9092"}, {"KAFKA_SECURE_MODE", "no"}},
                  true,
                  {"(KAFKA_SECURE_MODE) for envk:9092"}},
        // A mode that cannot be read keeps the secure mode.
        PlainCase{"UnreadableModeIsSecure",
                  {{"osuri", "os1:9200"}, {"kafkauri", "k1:9093"}},
                  {{"OS_SECURE_MODE", "no"}},
                  true,
                  {}},
        PlainCase{"NoStoreEnvironmentOnly",
                  With(kSecureTree, "ossecuremode", "no"),
                  {{"OS_URI", "env:9200"},
                   {"OS_SECURE_MODE", "no"},
                   {"KAFKA_URI", "envk:9092"},
                   {"KAFKA_SECURE_MODE", "no"}},
                  false,
                  {"search store's secure mode", "broker's secure mode"}},
        // Nothing configured at all is not a plain connection (the clients
        // refuse it on their own).
        PlainCase{"NothingConfigured", {}, {{"OS_SECURE_MODE", "no"}}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
