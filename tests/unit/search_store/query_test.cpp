/*
 * Checks the JSON text that the query builders and writers produce, comparing whole strings so
 * that member order and spacing count too. Builders such as Term and Filter drop values and leaves
 * that carry nothing; ToBytes and AppendJSON then write what is left. Queries filled in by hand go
 * round the builders and reach the writers' optional members and error paths. ToBytes answers a
 * failure with an empty string, while AppendJSON returns the error and leaves its buffer
 * unchanged.
 */
#include "search_store/query/query.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace search_store;
using namespace search_store::query;

// Folds the three outcomes into one string for the tables: no leaf, a leaf that cannot be written,
// and its JSON. The markers in angle brackets are not JSON and cannot be mistaken for a written
// leaf.
std::string Leaf(const std::optional<LeafQuery>& leaf) {
  if (!leaf) return "<none>";
  std::string out;
  if (auto err = AppendJSON(out, *leaf)) return "<error: " + err->Error() + ">";
  return out;
}

TEST(TermBuilders, KeepOnlyTheValuesTheirRulesAllow) {
  struct Case {
    const char* name;
    std::optional<LeafQuery> leaf;
    std::string want;
  };
  // The exact value type decides, hence the explicit casts: Term drops an int64 zero but keeps an
  // int32 or uint32 zero. Terms keeps only non-empty texts and non-zero int64 values, then picks
  // the clause by how many remain. For 3, "x" and 0 the zero goes and two are left, giving
  // "terms"; one left gives "term", none gives no leaf.
  const Case cases[] = {
      {"term text", Term("f", std::string("x")), R"({"term":{"f":"x"}})"},
      {"term empty text", Term("f", std::string()), "<none>"},
      {"term absent", Term("f", Value{}), "<none>"},
      {"term int64 zero", Term("f", std::int64_t{0}), "<none>"},
      {"term int64", Term("f", std::int64_t{-7}), R"({"term":{"f":-7}})"},
      {"term int32 zero is a value", Term("f", std::int32_t{0}), R"({"term":{"f":0}})"},
      {"term uint32 zero is a value", Term("f", std::uint32_t{0}), R"({"term":{"f":0}})"},
      {"term false is a value", Term("f", false), R"({"term":{"f":false}})"},
      {"term double", Term("f", 2.5), R"({"term":{"f":2.5}})"},
      {"term uint32 max", Term("f", std::numeric_limits<std::uint32_t>::max()),
       R"({"term":{"f":4294967295}})"},
      {"terms two texts", Terms("s", std::string("running"), std::string("queued")),
       R"({"terms":{"s":["running","queued"]}})"},
      {"terms one empty", Terms("s", std::string("running"), std::string()),
       R"({"term":{"s":"running"}})"},
      {"terms both empty", Terms("s", std::string(), std::string()), "<none>"},
      {"terms int32 dropped", Terms("s", std::int32_t{5}, std::string("x")),
       R"({"term":{"s":"x"}})"},
      {"terms keeps int64", Terms("s", std::int64_t{3}, std::string("x"), std::int64_t{0}),
       R"({"terms":{"s":[3,"x"]}})"},
      {"terms drops double bool uint32 absent", Terms("s", 1.5, true, std::uint32_t{9}, Value{}),
       "<none>"},
      {"terms nothing", Terms("s"), "<none>"},
      {"term field escaped", Term("a\"b", std::string("c\\d")), R"({"term":{"a\"b":"c\\d"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Leaf(c.leaf), c.want) << c.name;
}

TEST(QueryBody, WritesCompactJSONForEachShape) {
  struct Case {
    const char* name;
    OSQuery q;
    std::string want;
  };
  // A query without Bool gives an empty "query" object, while a Bool whose leaves all vanished
  // gives match_all and so selects everything. Params are written compactly: the spaces in { "s" :
  // "done" } are gone from the body.
  const Case cases[] = {
      {"empty query", Query(), R"({"query":{}})"},
      {"bool with only absent leaves is match_all",
       Query(Bool(Filter(Term("a", std::string()), Terms("b")))), R"({"query":{"match_all":{}}})"},
      {"bool without options is match_all", Query(Bool()), R"({"query":{"match_all":{}}})"},
      {"filter keeps order and skips absent leaves",
       Query(Bool(Filter(Term("a", std::string("1")), std::nullopt, Term("b", std::int64_t{2})))),
       R"({"query":{"bool":{"filter":[{"term":{"a":"1"}},{"term":{"b":2}}]}}})"},
      {"second filter appends",
       Query(Bool(Filter(Term("a", std::string("1"))), Filter(Term("b", std::string("2"))))),
       R"({"query":{"bool":{"filter":[{"term":{"a":"1"}},{"term":{"b":"2"}}]}}})"},
      {"script without language is left out",
       Query(Script(Src("ctx._source.x = 1"), Params(R"({"a":1})"))), R"({"query":{}})"},
      {"painless script",
       Query(Script(Lang(script::Painless), Src("ctx._source.s = params.s"),
                    Params(R"( { "s" : "done" } )"))),
       R"({"query":{},"script":{"lang":"painless","source":"ctx._source.s = params.s","params":{"s":"done"}}})"},
      {"expression script", Query(Script(Lang(script::Expression))),
       R"({"query":{},"script":{"lang":"expression"}})"},
      {"the shape the status handler sends",
       Query(Bool(Filter(Term("vol", std::string("vol_1")), Term("run", std::int64_t{7}),
                         Terms("status", std::string("running"), std::string("queued")))),
             Script(Lang(script::Painless), Src("ctx._source.status = params.status"),
                    Params(R"({"status":"aborted"})"))),
       R"({"query":{"bool":{"filter":[{"term":{"vol":"vol_1"}},{"term":{"run":7}},)"
       R"({"terms":{"status":["running","queued"]}}]}},"script":{"lang":"painless",)"
       R"("source":"ctx._source.status = params.status","params":{"status":"aborted"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToBytes(c.q), c.want) << c.name;
}

TEST(QueryBody, OptionalMembersAreWrittenOnlyWhenSet) {
  OSQuery q;
  // Bool is optional and must be set before its lists are reached through the arrow.
  q.Query.Bool = BoolQuery{};
  // Dereferencing is allowed because the text is not empty; for an empty one Term would return
  // nullopt.
  q.Query.Bool->Must.push_back(*Term("m", std::string("1")));
  q.Query.Bool->Mustnot.push_back(*Term("n", std::string("2")));
  // A leaf holds a term or a string query, in that order; here the second is set. The text "ab" is
  // written as "*ab*". The Filter list stays empty and does not appear in the body at all.
  q.Query.Bool->Should.push_back(LeafQuery{std::nullopt, StringQuery{"name", "ab"}});
  q.Size = 10;
  q.Source = {"a", "b"};
  q.Sort = sort{"t", order::Asc};
  EXPECT_EQ(ToBytes(q),
            R"({"query":{"bool":{"must":[{"term":{"m":"1"}}],"must_not":[{"term":{"n":"2"}}],)"
            R"("should":[{"query_string":{"default_field":"name","query":"*ab*",)"
            R"("analyze_wildcard":"true"}}]}},"size":10,"_source":["a","b"],)"
            R"("sort":{"t":{"order":"asc"}}})");
}

TEST(QueryBody, WritingFailuresGiveAnEmptyBody) {
  struct Case {
    const char* name;
    OSQuery q;
    errors::Err want;  // null: any writer error
  };
  // These helpers fill the members directly. The builders would hide some of the failures: Query
  // leaves out a Script without a language, whereas the same script placed here by hand is an
  // error.
  auto withLeaf = [](LeafQuery leaf) {
    OSQuery q;
    q.Query.Bool = BoolQuery{};
    q.Query.Bool->Filter.push_back(std::move(leaf));
    return q;
  };
  auto withScript = [](script::Script s) {
    OSQuery q;
    q.Script = std::move(s);
    return q;
  };
  auto withSort = [](sort s) {
    OSQuery q;
    q.Sort = std::move(s);
    return q;
  };
  // Term lets a NaN through, so it is the writer that refuses it, JSON having no such number.
  // Params must be one JSON value and nothing more: {a:1} fails for its unquoted key, and {"a":1}
  // x for the text after it.
  const Case cases[] = {
      {"leaf with neither clause", withLeaf(LeafQuery{}), ErrUnknownLeafQuery},
      {"term without field",
       withLeaf(LeafQuery{TermQuery{"term", "", Value(std::string("x"))}, {}}), ErrEmptyField},
      {"term with NaN", withLeaf(*Term("f", std::numeric_limits<double>::quiet_NaN())), nullptr},
      {"sort without field", withSort(sort{"", order::Desc}), ErrEmptyField},
      {"unknown language", withScript(script::Script{script::Language{3}, "x", "", ""}),
       script::ErrUnknownLanguage},
      {"language zero", withScript(script::Script{}), script::ErrUnknownLanguage},
      {"params not JSON", withScript(script::Script{script::Painless, "x", "", "{a:1}"}), nullptr},
      {"params with trailing text",
       withScript(script::Script{script::Painless, "x", "", R"({"a":1} x)"}), nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToBytes(c.q), "") << c.name;
    // The buffer starts non-empty to show that a failed write removes its own output and not what
    // the caller had there before.
    std::string out = "prefix";
    errors::Err err = AppendJSON(out, c.q);
    ASSERT_NE(err, nullptr) << c.name;
    if (c.want) {
      EXPECT_EQ(err, c.want) << c.name;
    }
    EXPECT_EQ(out, "prefix") << c.name << ": a failed write must leave the buffer as it was";
  }
}

TEST(SortAndOrder, TextsOfDirections) {
  struct Case {
    order::Order o;
    std::string_view text;
    std::string json;
  };
  // A direction outside the two known ones is no failure: it gives an empty text, and the sort is
  // still written with "order":"". An unknown script language, by contrast, is refused.
  const Case cases[] = {
      {order::Asc, "asc", R"({"t":{"order":"asc"}})"},
      {order::Desc, "desc", R"({"t":{"order":"desc"}})"},
      {order::Order{5}, "", R"({"t":{"order":""}})"},
      {order::Order{-1}, "", R"({"t":{"order":""}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.o.String(), c.text);
    std::string out;
    ASSERT_EQ(AppendJSON(out, sort{"t", c.o}), nullptr);
    EXPECT_EQ(out, c.json);
  }
}

// The failure table compares against these same error objects; here their wording is pinned down.
TEST(FixedErrors, CarryTheirTexts) {
  EXPECT_EQ(ErrEmptyField->Error(), "Field can't be empty in a sort function");
  EXPECT_EQ(ErrUnknownLeafQuery->Error(), "Unknown LeafQuery Type");
  EXPECT_EQ(script::ErrUnknownLanguage->Error(), "Unknown Language Used in ES Script");
}

// The wildcards go around the text and the quote inside it is escaped, so a"b becomes *a\"b*
// within the JSON string. The analyze_wildcard value is the text "true", not a JSON boolean.
TEST(StringQueryText, AddsWildcardsAndEscapes) {
  std::string out;
  ASSERT_EQ(AppendJSON(out, StringQuery{"n", "a\"b"}), nullptr);
  EXPECT_EQ(out,
            R"({"query_string":{"default_field":"n","query":"*a\"b*","analyze_wildcard":"true"}})");
}

}  // namespace
