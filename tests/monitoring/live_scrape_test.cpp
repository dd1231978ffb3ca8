// The alert rules and the dashboard against what the service really exposes:
// a Prometheus on loopback scrapes the service binary (running against the
// local stack) every second during a short scan; every metric a rule or a
// panel reads must be in the scrape, every rule must evaluate, every panel's
// query must return data, and a healthy scan must fire no alert.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aggregator_process.h"
#include "kafka_producer.h"
#include "process.h"
#include "promql_names.h"
#include "search_http.h"
#include "stack_env.h"
#include "zk_settings.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Stack;

constexpr const char* kJob = "vorn-aggregator";

std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string ScanfeedBin() {
  const char* b = std::getenv("SCANFEED_BIN");
  return b ? b : testsupport::SourceDir() + "/build/bin/scanfeed";
}

// The prometheus binary: PROMETHEUS_BIN, else the first one on PATH.
std::string PrometheusBin() {
  if (const char* b = std::getenv("PROMETHEUS_BIN")) return b;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(at, end - at)) / "prometheus";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return "/usr/bin/prometheus";
}

// A Prometheus of its own: data in a temporary folder, a free loopback port,
// the service's rules loaded, one scrape and one rule evaluation a second.
class Prometheus {
 public:
  explicit Prometheus(int targetPort)
      : dir_(std::filesystem::temp_directory_path() / testsupport::UniqueName("prometheus")),
        port_(testsupport::FreePort()) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "prometheus.yml")
        << "global: {scrape_interval: 1s, scrape_timeout: 900ms, evaluation_interval: 1s}\n"
        << "rule_files: [\"" << testsupport::SourceDir() << "/packaging/alert-rules.yml\"]\n"
        << "scrape_configs:\n"
        << "  - job_name: " << kJob << "\n"
        << "    static_configs: [{targets: [\"127.0.0.1:" << targetPort << "\"]}]\n";
    proc_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{PrometheusBin(),
                                 "--config.file=" + (dir_ / "prometheus.yml").string(),
                                 "--storage.tsdb.path=" + (dir_ / "data").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
        std::map<std::string, std::string>{}, dir_.string(), (dir_ / "prometheus.log").string());
  }
  ~Prometheus() {
    proc_.reset();  // kills it
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Log() const { return proc_->Output(); }

  // The "data" member of an API answer, minified; "" on any failure.
  std::string Api(const std::string& pathAndQuery) const {
    auto a = testsupport::Http("GET", "127.0.0.1:" + std::to_string(port_), pathAndQuery);
    if (a.status != 200) return "";
    simdjson::dom::parser p;
    simdjson::dom::element data;
    if (p.parse(a.body)["data"].get(data) != simdjson::SUCCESS) return "";
    return simdjson::minify(data);
  }

  // The instant vector of a query, as (labels, value) pairs; nullopt when the
  // query fails.
  std::optional<std::vector<std::pair<std::string, double>>> Query(const std::string& q) const {
    const std::string data = Api("/api/v1/query?query=" + UrlEncode(q));
    if (data.empty()) return std::nullopt;
    simdjson::dom::parser p;
    simdjson::dom::array result;
    if (p.parse(data)["result"].get(result) != simdjson::SUCCESS) return std::nullopt;
    std::vector<std::pair<std::string, double>> out;
    for (simdjson::dom::element r : result) {
      std::string_view v;
      if (r["value"].at(1).get(v) != simdjson::SUCCESS) continue;
      out.emplace_back(simdjson::minify(r["metric"]), std::strtod(std::string(v).c_str(), nullptr));
    }
    return out;
  }

  // True when the selector matches a series Prometheus holds.
  bool MatchesSeries(const std::string& selector) const {
    const std::string data = Api("/api/v1/series?match[]=" + UrlEncode(selector));
    return !data.empty() && data != "[]";
  }

  // The sum of a query's values (0 when it has none or fails).
  double Sum(const std::string& q) const {
    double s = 0;
    if (auto r = Query(q)) {
      for (auto& [labels, v] : *r) s += v;
    }
    return s;
  }

 private:
  std::filesystem::path dir_;
  int port_;
  std::unique_ptr<testsupport::Process> proc_;
};

template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return pred();
}

struct LoadedRule {
  std::string name;
  std::string query;
  std::string health;
  std::string lastError;
};

std::vector<LoadedRule> LoadedRules(const Prometheus& prom) {
  std::vector<LoadedRule> rules;
  simdjson::dom::parser p;
  simdjson::dom::array groups;
  const std::string data = prom.Api("/api/v1/rules");
  if (data.empty() || p.parse(data)["groups"].get(groups) != simdjson::SUCCESS) return rules;
  for (simdjson::dom::element g : groups) {
    simdjson::dom::array rs;
    if (g["rules"].get(rs) != simdjson::SUCCESS) continue;
    for (simdjson::dom::element r : rs) {
      auto str = [&r](const char* key) {
        std::string_view v;
        return r[key].get(v) == simdjson::SUCCESS ? std::string(v) : std::string();
      };
      rules.push_back({str("name"), str("query"), str("health"), str("lastError")});
    }
  }
  return rules;
}

TEST(LiveScrape, RulesAndPanelsReadWhatTheServiceExposes) {
  if (!testsupport::StackUp()) GTEST_SKIP() << "local stack not up (scripts/stack up)";
  ASSERT_EQ(testsupport::WriteStackServiceSettings(Stack("OS_URI")), "");
  const std::string topic = testsupport::UniqueName("monitoring");
  testsupport::Producer producer(Stack("KAFKA_PLAIN_URI"));
  std::string err;
  ASSERT_TRUE(producer.CreateTopic(topic, &err)) << err;

  testsupport::Aggregator svc("monitoring", {{"AGGREGATOR_TOPIC", topic}});
  ASSERT_TRUE(svc.Consuming()) << svc.Log();
  Prometheus prom(svc.HealthPort());
  ASSERT_TRUE(WaitFor([&] { return prom.Sum(R"(up{job="vorn-aggregator"})") == 1; }, 60s))
      << prom.Log();

  // A short scan, published at a pace that spreads it over several scrapes.
  const auto firstVolume = std::to_string(
      100000 + std::chrono::system_clock::now().time_since_epoch().count() / 1000 % 800000000);
  testsupport::Process feed(
      {ScanfeedBin(), "--brokers", Stack("KAFKA_PLAIN_URI"), "--topic", topic, "--volumes", "3",
       "--files", "400", "--chunk-size", "50", "--rate", "4", "--first-volume", firstVolume},
      {}, testsupport::SourceDir(),
      (std::filesystem::temp_directory_path() / (topic + "-feed.log")).string());
  ASSERT_EQ(feed.Wait(120s), 0) << feed.Output();
  const double published = static_cast<double>(producer.EndOffset(topic));
  ASSERT_GT(published, 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        return prom.Sum(
                   R"(sum(insights_aggregator_events_finished_total{job="vorn-aggregator"}))") >=
               published;
      },
      120s))
      << "the scan was not finished in the scrapes; service log:\n"
      << svc.Log();
  // Every rule evaluated at least once after the scan.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto rules = LoadedRules(prom);
        if (rules.empty()) return false;
        for (auto& r : rules)
          if (r.health == "unknown") return false;
        return true;
      },
      30s));

  std::set<std::string> live;
  {
    simdjson::dom::parser p;
    simdjson::dom::array names;
    ASSERT_EQ(p.parse(prom.Api("/api/v1/label/__name__/values")).get(names), simdjson::SUCCESS);
    for (simdjson::dom::element n : names) live.emplace(std::string_view(n));
  }

  // The rules Prometheus loaded are the file's, each evaluating cleanly and
  // reading only metrics the service exposes.
  const auto rules = LoadedRules(prom);
  std::set<std::string> loaded;
  for (const auto& r : rules) loaded.insert(r.name);
  for (const auto& link : monitoring::RuleLinks(
           monitoring::ReadFile(testsupport::SourceDir() + "/packaging/alert-rules.yml")))
    EXPECT_TRUE(loaded.contains(link.alert)) << link.alert << " not loaded:\n" << prom.Log();
  for (const auto& r : rules) {
    SCOPED_TRACE(r.name + ": " + r.query);
    EXPECT_EQ(r.health, "ok") << r.lastError;
    for (const auto& name : monitoring::MetricNames(r.query))
      EXPECT_TRUE(live.contains(name)) << name << " is not in the scrape";
    // A label value the service never exposes would leave the rule silent
    // for ever; every known label set is exposed from the start.
    for (const auto& sel : monitoring::Selectors(r.query))
      EXPECT_TRUE(prom.MatchesSeries(sel)) << sel << " matches no series of the scrape";
  }

  // Every panel of the dashboard reads exposed metrics and shows data.
  std::string error;
  const auto queries = monitoring::DashboardQueries(
      monitoring::ReadFile(testsupport::SourceDir() + "/packaging/dashboard.json"), &error);
  ASSERT_EQ(error, "");
  ASSERT_FALSE(queries.empty());
  for (const auto& q : queries) {
    const std::string expr = monitoring::Expand(q.expr, kJob);
    SCOPED_TRACE(q.panel + ": " + expr);
    for (const auto& name : monitoring::MetricNames(expr))
      EXPECT_TRUE(live.contains(name)) << name << " is not in the scrape";
    for (const auto& sel : monitoring::Selectors(expr))
      EXPECT_TRUE(prom.MatchesSeries(sel)) << sel << " matches no series of the scrape";
    auto result = prom.Query(expr);
    ASSERT_TRUE(result.has_value()) << "the query fails";
    EXPECT_FALSE(result->empty()) << "the query returns no data";
  }

  // A healthy service under a scan fires nothing (the rules without a
  // waiting time would fire at once on a wrong reading).
  auto firing = prom.Query(R"(ALERTS{alertstate="firing"})");
  ASSERT_TRUE(firing.has_value());
  for (const auto& [labels, v] : *firing) ADD_FAILURE() << "firing: " << labels;

  EXPECT_EQ(svc.Stop(), 0) << svc.Log();
}

}  // namespace
