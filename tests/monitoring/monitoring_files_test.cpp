// The monitoring files as an operator gets them: every alert links a runbook
// section that exists and is listed in the README, the dashboard keeps to
// its variables, and the expression reader the live check relies on finds
// every metric an expression selects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "promql_names.h"
#include "stack_env.h"

namespace {

using monitoring::MetricNames;

std::string Repo(const std::string& path) { return testsupport::SourceDir() + "/" + path; }

TEST(MetricNames, FindsEverySelectedMetricAndNothingElse) {
  struct Case {
    const char* expr;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"sum by (job, instance) (rate(a_total[5m])) > 0 unless on (job, instance) b == 0",
       {"a_total", "b"}},
      {R"(histogram_quantile(0.99, sum by (le) (rate(x_bucket{job=~"a|b",le!="+Inf"}[1m]))))",
       {"x_bucket"}},
      {"x unless x offset 10m", {"x"}},
      {R"({__name__="up", job="j"} == 0)", {"up"}},
      {"sum(a) without (instance) / on (job) group_left (version) b", {"a", "b"}},
      {"sum(a) by (kind)", {"a"}},
      {R"x(label_replace(a, "dst", "$1", "src", "(.*)"))x", {"a"}},
      {"min_over_time((sum(rate(a[5m])))[10m:1m]) > 0.5e3", {"a"}},
      {"changes(process_start_time_seconds[30m]) >= 3\n"
       "  and on (job, instance) insights_aggregator_build_info",
       {"process_start_time_seconds", "insights_aggregator_build_info"}},
      {"a / ignoring (outcome) group_right b or bool_metric", {"a", "b", "bool_metric"}},
      {R"(rate(c{instance=~"$instance"}[$__rate_interval]) and d)", {"c", "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MetricNames(c.expr), c.names) << c.expr;
}

TEST(Selectors, KeepEachSelectorWithItsMatchers) {
  struct Case {
    const char* expr;
    std::vector<std::string> selectors;
  };
  const Case cases[] = {
      {R"(rate(a{outcome="status_429"}[5m]) / rate(a[5m]))", {R"(a{outcome="status_429"})", "a"}},
      {R"(x unless x offset 10m)", {"x"}},
      {R"(sum by (le) (rate(h_bucket{job=~"j", le!="+Inf"}[1m])) and on (job) {__name__="up"})",
       {R"(h_bucket{job=~"j", le!="+Inf"})", R"({__name__="up"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(monitoring::Selectors(c.expr), c.selectors) << c.expr;
}

// An alert whose link leads nowhere, or that the README does not list, leaves
// the operator on their own when it fires.
TEST(AlertRules, EachLinksItsOwnRunbookSectionAndIsListed) {
  const auto links = monitoring::RuleLinks(monitoring::ReadFile(Repo("packaging/alert-rules.yml")));
  const auto anchors = monitoring::MarkdownAnchors(monitoring::ReadFile(Repo("docs/runbooks.md")));
  const std::string readme = monitoring::ReadFile(Repo("README.md"));
  ASSERT_FALSE(links.empty());
  for (const auto& [alert, url] : links) {
    SCOPED_TRACE(alert);
    const auto hash = url.find("docs/runbooks.md#");
    ASSERT_NE(hash, std::string::npos) << "runbook_url: " << url;
    const std::string anchor = url.substr(hash + 17);
    std::string own = alert;
    for (char& c : own) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(anchor, own);
    EXPECT_TRUE(anchors.contains(anchor)) << "docs/runbooks.md has no section #" << anchor;
    EXPECT_NE(readme.find("| `" + alert + "` |"), std::string::npos)
        << "README's alerts table does not list it";
  }
}

// A panel that ignores the job and instance selection shows every instance
// whatever the operator picked.
TEST(Dashboard, EveryQueryKeepsToTheSelectedJobAndInstances) {
  const std::string json = monitoring::ReadFile(Repo("packaging/dashboard.json"));
  std::string error;
  const auto queries = monitoring::DashboardQueries(json, &error);
  ASSERT_EQ(error, "");
  ASSERT_FALSE(queries.empty());
  const auto vars = monitoring::DashboardVariables(json);
  for (const char* v : {"datasource", "job", "instance"})
    EXPECT_NE(std::find(vars.begin(), vars.end(), v), vars.end()) << "no variable " << v;
  for (const auto& q : queries) {
    SCOPED_TRACE(q.panel + ": " + q.expr);
    EXPECT_FALSE(MetricNames(q.expr).empty());
    // Every metric of the query is selected with both matchers.
    for (const auto& name : MetricNames(q.expr)) {
      for (std::size_t at = 0; (at = q.expr.find(name, at)) != std::string::npos;
           at += name.size()) {
        const std::size_t end = at + name.size();
        auto identChar = [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
        };
        if ((at > 0 && identChar(q.expr[at - 1])) ||
            (end < q.expr.size() && identChar(q.expr[end])))
          continue;  // part of a longer name
        ASSERT_LT(end, q.expr.size());
        ASSERT_EQ(q.expr[end], '{') << name << " without a selector";
        const std::string sel = q.expr.substr(end, q.expr.find('}', end) - end);
        EXPECT_NE(sel.find(R"(job=~"$job")"), std::string::npos) << sel;
        EXPECT_NE(sel.find(R"(instance=~"$instance")"), std::string::npos) << sel;
      }
    }
  }
}

}  // namespace
