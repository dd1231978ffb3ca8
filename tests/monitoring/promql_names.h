// Test support for the monitoring files: the metric names a PromQL
// expression reads, the queries of the Grafana dashboard and the alert rules'
// runbook links, as the tests of packaging/ and docs/ need them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace monitoring {

// The metric names an expression selects: every series selector's name,
// whether written bare (`up`) or as `{__name__="..."}`. Functions,
// aggregations, keywords, label names (inside braces and the lists of
// by/without/on/ignoring/group_left/group_right), strings, ranges and
// numbers are left out.
std::set<std::string> MetricNames(std::string_view expr);

// The series selectors of an expression, each once, as a name with its label
// matchers as written (`a{job="x"}`, `b`), for asking which series they match.
std::vector<std::string> Selectors(std::string_view expr);

struct PanelQuery {
  std::string panel;  // the panel's title
  std::string expr;   // as written, with the dashboard's variables
};

// Every target expression of the dashboard's panels (rows' nested panels
// too). Sets `error` and returns nothing when the text is not a dashboard.
std::vector<PanelQuery> DashboardQueries(const std::string& json, std::string* error);

// The names of the template variables of the dashboard.
std::vector<std::string> DashboardVariables(const std::string& json);

// The expression with the dashboard's variables replaced as Grafana would
// for one job and every instance.
std::string Expand(std::string expr, const std::string& job);

struct RuleLink {
  std::string alert;
  std::string runbookUrl;  // empty when the rule has none
};

// The alerts of a rules file and their runbook links, read line by line
// (`- alert: Name` starts a rule, `runbook_url: "..."` within it).
std::vector<RuleLink> RuleLinks(const std::string& yaml);

// The anchors GitHub gives the headings of a Markdown file: lower case,
// spaces to '-', punctuation other than '-' and '_' dropped.
std::set<std::string> MarkdownAnchors(const std::string& markdown);

// A file's whole text, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace monitoring
