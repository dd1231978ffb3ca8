/*
 * Reads monitoring files as plain text: it finds the metrics and series selectors in PromQL
 * expressions, the queries and variables of a dashboard, the runbook links of alert rules and the
 * heading anchors of a Markdown page. The expression half is a single left-to-right scan that does
 * not build a syntax tree; it reports what it finds to a callback, and the name and selector
 * readers differ only in what they collect from it. Dashboard queries still hold variables, so
 * they go through Expand before a server can run them. The functions share no mutable state and
 * can be called in any order.
 */
#include "promql_names.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace monitoring {
namespace {

// The colon counts as an identifier character because recording rule names may contain it.
bool IdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
}
bool IdentChar(char c) { return IdentStart(c) || std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Index just past the string literal starting at `at` (its quote).
std::size_t SkipString(std::string_view s, std::size_t at) {
  const char quote = s[at];
  // A backslash steps over the character after it, so an escaped quote does not end the literal;
  // backquoted strings have no escapes. An unterminated literal gives an index past s.size(),
  // which is why the scanning loops test with < and not !=.
  std::size_t i = at + 1;
  while (i < s.size() && s[i] != quote) i += (s[i] == '\\' && quote != '`') ? 2 : 1;
  return i + 1;
}

// Index just past the bracket closing the one at `at`, strings skipped.
std::size_t SkipBracketed(std::string_view s, std::size_t at, char open, char close) {
  int depth = 0;
  for (std::size_t i = at; i < s.size();) {
    if (s[i] == '"' || s[i] == '\'' || s[i] == '`') {
      i = SkipString(s, i);
      continue;
    }
    if (s[i] == open) ++depth;
    if (s[i] == close && --depth == 0) return i + 1;
    ++i;
  }
  // An unclosed bracket swallows the rest of the text, so the scan still ends.
  return s.size();
}

// The value of a `__name__="..."` matcher inside a selector's braces.
void NameMatchers(std::string_view braces, std::set<std::string>& out) {
  std::size_t at = 0;
  while ((at = braces.find("__name__", at)) != std::string_view::npos) {
    std::size_t i = at + 8;
    while (i < braces.size() && std::isspace(static_cast<unsigned char>(braces[i])) != 0) ++i;
    // Only an exact match gives a name: =~ holds a pattern, and != or !~ fails the test for '=' at
    // once.
    if (i < braces.size() && braces[i] == '=' && (i + 1 >= braces.size() || braces[i + 1] != '~')) {
      ++i;
      while (i < braces.size() && std::isspace(static_cast<unsigned char>(braces[i])) != 0) ++i;
      if (i < braces.size() && (braces[i] == '"' || braces[i] == '\'')) {
        const std::size_t end = SkipString(braces, i);
        // end is just past the closing quote, so both quotes come off: for "up" with i = 0, end is
        // 4 and the length taken is 2.
        out.emplace(braces.substr(i + 1, end - i - 2));
      }
    }
    at += 8;
  }
}

std::string Lower(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

}  // namespace

namespace {

// Calls onSelector(name, matchers) for every series selector of the
// expression; matchers is "{...}" as written, or empty.
template <class F>
void ScanSelectors(std::string_view s, F&& onSelector) {
  // Words whose parenthesised list holds label names, which must not be reported as metrics.
  static const std::set<std::string> kLabelLists = {"by",       "without",    "on",
                                                    "ignoring", "group_left", "group_right"};
  static const std::set<std::string> kKeywords = {"and",  "or",  "unless", "offset",
                                                  "bool", "inf", "nan",    "atan2"};
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'' || c == '`') {
      i = SkipString(s, i);
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '{') {
      // a selector without a name before it: {__name__="..."}
      const std::size_t end = SkipBracketed(s, i, '{', '}');
      // A selector with no exact __name__ matcher reports nothing.
      std::set<std::string> named;
      NameMatchers(s.substr(i, end - i), named);
      for (const auto& n : named) onSelector(n, s.substr(i, end - i));
      i = end;
    } else if (c == '[') {
      // Ranges and subqueries such as [10m:1m] hold no metric, so they are skipped whole.
      i = SkipBracketed(s, i, '[', ']');
    } else if (c == '$') {
      // Takes a dashboard variable with its braces; otherwise the {job} of ${job} would be read as
      // a selector.
      ++i;
      while (i < s.size() && (IdentChar(s[i]) || s[i] == '{' || s[i] == '}')) ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0 ||
               (c == '.' && i + 1 < s.size() &&
                std::isdigit(static_cast<unsigned char>(s[i + 1])) != 0)) {
      // numbers and durations: 0.9, 1e3, 10m, 1h30m
      while (i < s.size() && (IdentChar(s[i]) || s[i] == '.')) ++i;
    } else if (IdentStart(c)) {
      const std::size_t start = i;
      while (i < s.size() && IdentChar(s[i])) ++i;
      // A word is a metric unless it is called, is a keyword or introduces a label list. In sum by
      // (job) (rate(a_total[5m])), sum counts as a call because by follows it, by skips (job),
      // rate is followed by '(', and only a_total is reported.
      const std::string word(s.substr(start, i - start));
      std::size_t next = i;
      while (next < s.size() && std::isspace(static_cast<unsigned char>(s[next])) != 0) ++next;
      bool call = next < s.size() && s[next] == '(';
      // An aggregation may put its grouping first: sum by (job) (...).
      for (const char* modifier : {"by", "without"}) {
        const std::string_view m(modifier);
        if (!call && s.substr(next, m.size()) == m && next + m.size() < s.size() &&
            !IdentChar(s[next + m.size()]))
          call = true;
      }
      const std::string lower = Lower(word);
      if (kLabelLists.contains(lower)) {
        // group_left and group_right may stand without a list; then there is nothing to skip.
        if (call) i = SkipBracketed(s, next, '(', ')');
      } else if (!call && !kKeywords.contains(lower)) {
        std::string_view matchers;
        if (i < s.size() && s[i] == '{') {
          const std::size_t end = SkipBracketed(s, i, '{', '}');
          matchers = s.substr(i, end - i);
          i = end;
        }
        onSelector(word, matchers);
      }
    } else {
      ++i;
    }
  }
}

}  // namespace

std::set<std::string> MetricNames(std::string_view expr) {
  std::set<std::string> names;
  ScanSelectors(expr, [&names](const std::string& name, std::string_view) { names.insert(name); });
  return names;
}

std::vector<std::string> Selectors(std::string_view expr) {
  std::vector<std::string> out;
  ScanSelectors(expr, [&out](const std::string& name, std::string_view matchers) {
    // A selector that carries its name in the braces is kept as written; putting the name in front
    // as well would give up{__name__="up"}.
    std::string sel =
        matchers.starts_with('{') && matchers.find("__name__") != std::string_view::npos
            ? std::string(matchers)
            : name + std::string(matchers);
    // Repeats are dropped while the order of first appearance stays.
    if (std::find(out.begin(), out.end(), sel) == out.end()) out.push_back(std::move(sel));
  });
  return out;
}

namespace {

void CollectQueries(simdjson::dom::array panels, std::vector<PanelQuery>& out) {
  for (simdjson::dom::element panel : panels) {
    simdjson::dom::array nested;
    // Panels can nest, as in collapsed rows, so inner panels are collected first; a row without
    // targets of its own still contributes theirs.
    if (panel["panels"].get(nested) == simdjson::SUCCESS) CollectQueries(nested, out);
    std::string_view title;
    if (panel["title"].get(title) != simdjson::SUCCESS) title = "";
    simdjson::dom::array targets;
    if (panel["targets"].get(targets) != simdjson::SUCCESS) continue;
    for (simdjson::dom::element t : targets) {
      std::string_view expr;
      if (t["expr"].get(expr) == simdjson::SUCCESS)
        out.push_back({std::string(title), std::string(expr)});
    }
  }
}

}  // namespace

// On failure the result is empty and error, if given, says why. Success leaves error untouched, so
// the caller must pass it in empty to tell the two apart.
std::vector<PanelQuery> DashboardQueries(const std::string& json, std::string* error) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto e = parser.parse(json).get(doc); e != simdjson::SUCCESS) {
    if (error != nullptr) *error = simdjson::error_message(e);
    return {};
  }
  simdjson::dom::array panels;
  if (doc["panels"].get(panels) != simdjson::SUCCESS) {
    if (error != nullptr) *error = "no \"panels\" array";
    return {};
  }
  // The queries are copied into strings because the parsed document lives only as long as the
  // local parser.
  std::vector<PanelQuery> out;
  CollectQueries(panels, out);
  return out;
}

std::vector<std::string> DashboardVariables(const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  // A failure at any step of the chain carries through to get, so bad JSON and a missing list both
  // give an empty result.
  if (parser.parse(json)["templating"]["list"].get(list) != simdjson::SUCCESS) return {};
  std::vector<std::string> names;
  for (simdjson::dom::element v : list) {
    std::string_view name;
    if (v["name"].get(name) == simdjson::SUCCESS) names.emplace_back(name);
  }
  return names;
}

std::string Expand(std::string expr, const std::string& job) {
  auto replaceAll = [&expr](const std::string& from, const std::string& to) {
    // Stepping past the inserted text keeps a value that contains its own placeholder from being
    // replaced without end.
    for (std::size_t at = 0; (at = expr.find(from, at)) != std::string::npos; at += to.size())
      expr.replace(at, from.size(), to);
  };
  replaceAll("${__rate_interval}", "1m");
  replaceAll("$__rate_interval", "1m");
  // The instance becomes a match-all pattern, which works only in a regex matcher such as
  // instance=~"$instance".
  replaceAll("${instance}", ".*");
  replaceAll("$instance", ".*");
  replaceAll("${job}", job);
  replaceAll("$job", job);
  return expr;
}

// Works line by line, not as a YAML parser: a runbook_url goes to the latest alert above it, and
// an alert without one keeps an empty link.
std::vector<RuleLink> RuleLinks(const std::string& yaml) {
  std::vector<RuleLink> links;
  std::istringstream in(yaml);
  std::string line;
  auto valueAfter = [](const std::string& l, std::size_t at) {
    std::string v = l.substr(at);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front())) != 0) v.erase(0, 1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back())) != 0) v.pop_back();
    // Quotes come off only as a matching pair; the size check keeps a lone quote from counting as
    // both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  };
  while (std::getline(in, line)) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const std::string_view l = std::string_view(line).substr(first);
    if (l.starts_with("- alert:")) {
      // The offset is that of the text after "- alert:", which is 8 characters long, counted from
      // the indentation.
      links.push_back({valueAfter(line, first + 8), ""});
    } else if (l.starts_with("runbook_url:") && !links.empty()) {
      links.back().runbookUrl = valueAfter(line, first + 12);
    }
  }
  return links;
}

std::set<std::string> MarkdownAnchors(const std::string& markdown) {
  std::set<std::string> anchors;
  std::istringstream in(markdown);
  std::string line;
  bool fenced = false;
  while (std::getline(in, line)) {
    // Inside a fenced block a line starting with # is code, such as a shell comment, and not a
    // heading.
    if (line.starts_with("```")) fenced = !fenced;
    if (fenced || !line.starts_with('#')) continue;
    std::size_t i = line.find_first_not_of('#');
    if (i == std::string::npos || line[i] != ' ') continue;
    // Letters are lowered, spaces become hyphens and other punctuation is dropped: "## Disk Full
    // (90%)" gives disk-full-90.
    std::string anchor;
    for (char c : line.substr(i + 1)) {
      if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_')
        anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      else if (c == ' ')
        anchor += '-';
    }
    anchors.insert(anchor);
  }
  return anchors;
}

// A file that cannot be opened reads as an empty string, so callers have to check that they found
// something.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace monitoring
