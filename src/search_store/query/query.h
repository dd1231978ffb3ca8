// Builders for search and update-by-query bodies: a top-level query with a
// boolean query of filter clauses (term, terms, query_string), an optional
// sort and an optional script, written as compact JSON.
//
//   auto body = ToBytes(Query(Bool(Filter(Term("vol", std::string("v1")),
//                                         Terms("state", std::string("a"), std::string("b")))),
//                             Script(Lang(script::Painless), Src("ctx._source.x = 1"))));
//
// Values of term clauses are typed. An integer literal is a 32-bit integer;
// write std::int64_t{n} for the 64-bit kind, whose 0 Term and Terms treat as
// "no value" (like an empty text).
//
// The builders only create and change the records handed to them; a query
// being built belongs to one thread. The error values are immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errors/errors.h"
#include "search_store/order/order.h"
#include "search_store/script/script.h"

namespace search_store::query {

// "Field can't be empty in a sort function": a term clause or a sort
// without a field was written.
extern const errors::Err ErrEmptyField;
// "Unknown LeafQuery Type": a leaf with neither clause was written.
extern const errors::Err ErrUnknownLeafQuery;

// A value of a term clause; std::monostate is the absent value.
using Value = std::variant<std::monostate, std::string, std::int64_t, std::int32_t, std::uint32_t,
                           double, bool>;
// One value or a list of them.
using TermValue = std::variant<Value, std::vector<Value>>;

// {"<Type>":{"<Field>":<Value>}}, Type "term" or "terms".
struct TermQuery {
  std::string Type;
  std::string Field;
  TermValue Value;
};

// {"query_string":{"default_field":..,"query":"*<Query>*","analyze_wildcard":"true"}}
struct StringQuery {
  std::string Defaultfield;
  std::string Query;
};

// One clause: written as its term query, else as its string query.
struct LeafQuery {
  std::optional<TermQuery> Term;
  std::optional<StringQuery> String;
};

// {"<Field>":{"order":"asc"|"desc"}}
struct sort {
  std::string Field;
  order::Order Order;
};

struct BoolQuery {
  std::vector<LeafQuery> Must;     // "must"
  std::vector<LeafQuery> Mustnot;  // "must_not"
  std::vector<LeafQuery> Filter;   // "filter"
  std::vector<LeafQuery> Should;   // "should"
};

struct MatchAllQuery {};

struct QueryClause {
  std::optional<BoolQuery> Bool;          // "bool"
  std::optional<MatchAllQuery> MatchAll;  // "match_all"
};

// The top-level body.
struct OSQuery {
  QueryClause Query;                     // "query", always written
  std::optional<script::Script> Script;  // "script"
  std::int64_t Size = 0;                 // "size", when not 0
  std::vector<std::string> Source;       // "_source", when not empty
  std::optional<sort> Sort;              // "sort", one object
};

using QueryOption = std::function<void(OSQuery&)>;
using BoolOption = std::function<void(BoolQuery&)>;
using ScriptOption = std::function<void(script::Script&)>;

// Writers: append compact JSON, or fail leaving out as it was.
errors::Err AppendJSON(std::string& out, const Value& v);
errors::Err AppendJSON(std::string& out, const TermQuery& q);
errors::Err AppendJSON(std::string& out, const StringQuery& q);
errors::Err AppendJSON(std::string& out, const LeafQuery& q);
errors::Err AppendJSON(std::string& out, const sort& s);
errors::Err AppendJSON(std::string& out, const BoolQuery& q);
errors::Err AppendJSON(std::string& out, const OSQuery& q);

// The query's JSON text; empty when it cannot be written.
std::string ToBytes(const OSQuery& q);

// A new query with the options applied in order.
OSQuery QueryOf(const std::vector<QueryOption>& opts);
template <class... O>
OSQuery Query(O&&... opts) {
  return QueryOf({QueryOption(std::forward<O>(opts))...});
}

// Sets the query's boolean query, or match_all when all four lists stay empty.
QueryOption BoolOf(std::vector<BoolOption> opts);
template <class... O>
QueryOption Bool(O&&... opts) {
  return BoolOf({BoolOption(std::forward<O>(opts))...});
}

// Appends the present leaves to the filter list, in order.
BoolOption FilterOf(std::vector<std::optional<LeafQuery>> leaves);
template <class... L>
BoolOption Filter(L&&... leaves) {
  return FilterOf({std::optional<LeafQuery>(std::forward<L>(leaves))...});
}

// Sets the query's script, only when the options give it a language.
QueryOption ScriptOf(std::vector<ScriptOption> opts);
template <class... O>
QueryOption Script(O&&... opts) {
  return ScriptOf({ScriptOption(std::forward<O>(opts))...});
}

ScriptOption Src(std::string src);
ScriptOption Lang(script::Language lang);
ScriptOption Params(std::string rawJSON);

// A "term" clause; none for an absent value, an empty text or a 64-bit 0.
std::optional<LeafQuery> Term(std::string field, Value value);

// Keeps the non-empty texts and non-zero 64-bit integers (everything else is
// dropped): none kept gives no clause, one a "term" clause, more a "terms"
// clause with the list.
std::optional<LeafQuery> TermsOf(std::string field, const std::vector<Value>& values);
template <class... V>
std::optional<LeafQuery> Terms(std::string field, V&&... values) {
  return TermsOf(std::move(field), {Value(std::forward<V>(values))...});
}

}  // namespace search_store::query
