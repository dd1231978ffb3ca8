/*
 * Builds search bodies as records and writes them as compact JSON. The builder functions return
 * closures; QueryOf applies them in order to one fresh record, and ToBytes turns the result into
 * text. The writers nest, appending to the same string, and the first error stops the writing and
 * travels up. Writers that can fail midway run under Guarded, so text already in the string before
 * the call survives.
 */
#include "search_store/query/query.h"

#include <memory>

#include "search_store/jsontext.h"

namespace search_store::query {

const errors::Err ErrEmptyField = errors::Plain("Field can't be empty in a sort function");
const errors::Err ErrUnknownLeafQuery = errors::Plain("Unknown LeafQuery Type");

namespace {

// Runs write; on failure cuts out back to where it started.
template <class F>
errors::Err Guarded(std::string& out, F&& write) {
  // Guards nest: when a term fails inside a boolean query, its own guard cuts the term, then the
  // outer ones cut back to their own earlier marks.
  const std::size_t mark = out.size();
  errors::Err err = write();
  if (err) out.resize(mark);
  return err;
}

// A failure here leaves the opening bracket and earlier leaves in out, so callers must run it
// under Guarded.
errors::Err AppendList(std::string& out, const std::vector<LeafQuery>& leaves) {
  out.push_back('[');
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (auto err = AppendJSON(out, leaves[i])) return err;
  }
  out.push_back(']');
  return nullptr;
}

// The kind counts as well as the content: of the values 5 and std::int64_t{7} only the 7 is kept,
// because a plain literal is held as 32 bits.
bool Kept(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  return false;
}

}  // namespace

errors::Err AppendJSON(std::string& out, const Value& v) {
  return std::visit(
      [&out](const auto& x) -> errors::Err {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          json::AppendString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return json::AppendDouble(out, x);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          json::AppendUint(out, x);
        } else {
          // Both signed widths end here; the 32-bit one widens without loss.
          json::AppendInt(out, x);
        }
        return nullptr;
      },
      v);
}

errors::Err AppendJSON(std::string& out, const TermQuery& q) {
  // Checked before anything is written, so this exit needs no rollback.
  if (q.Field.empty()) return ErrEmptyField;
  return Guarded(out, [&]() -> errors::Err {
    out.push_back('{');
    json::AppendString(out, q.Type);
    out.append(":{");
    json::AppendString(out, q.Field);
    out.push_back(':');
    // The alternative held, not q.Type, decides whether an array or a single value is written.
    if (const auto* list = std::get_if<std::vector<Value>>(&q.Value)) {
      out.push_back('[');
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) out.push_back(',');
        if (auto err = AppendJSON(out, (*list)[i])) return err;
      }
      out.push_back(']');
    } else if (auto err = AppendJSON(out, std::get<Value>(q.Value))) {
      return err;
    }
    out.append("}}");
    return nullptr;
  });
}

errors::Err AppendJSON(std::string& out, const StringQuery& q) {
  out.append("{\"query_string\":{\"default_field\":");
  json::AppendString(out, q.Defaultfield);
  out.append(",\"query\":");
  // The stars are added before escaping, so the whole pattern becomes one JSON string: ab gives
  // "*ab*", and an empty text gives "**".
  std::string wild;
  wild.reserve(q.Query.size() + 2);
  wild.append("*").append(q.Query).append("*");
  json::AppendString(out, wild);
  out.append(",\"analyze_wildcard\":\"true\"}}");
  return nullptr;
}

errors::Err AppendJSON(std::string& out, const LeafQuery& q) {
  if (q.Term) return AppendJSON(out, *q.Term);
  if (q.String) return AppendJSON(out, *q.String);
  return ErrUnknownLeafQuery;
}

errors::Err AppendJSON(std::string& out, const sort& s) {
  if (s.Field.empty()) return ErrEmptyField;
  out.push_back('{');
  json::AppendString(out, s.Field);
  out.append(":{\"order\":");
  json::AppendString(out, s.Order.String());
  out.append("}}");
  return nullptr;
}

errors::Err AppendJSON(std::string& out, const BoolQuery& q) {
  return Guarded(out, [&]() -> errors::Err {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, list] :
         {std::pair<const char*, const std::vector<LeafQuery>*>{"\"must\":", &q.Must},
          {"\"must_not\":", &q.Mustnot},
          {"\"filter\":", &q.Filter},
          {"\"should\":", &q.Should}}) {
      // Empty lists leave no key, so the comma depends on what was written before, not on the
      // position: with only Filter and Should filled, the single comma precedes "should". Four
      // empty lists give {}.
      if (list->empty()) continue;
      if (!first) out.push_back(',');
      first = false;
      out.append(key);
      if (auto err = AppendList(out, *list)) return err;
    }
    out.push_back('}');
    return nullptr;
  });
}

errors::Err AppendJSON(std::string& out, const OSQuery& q) {
  return Guarded(out, [&]() -> errors::Err {
    out.append("{\"query\":{");
    if (q.Query.Bool) {
      out.append("\"bool\":");
      if (auto err = AppendJSON(out, *q.Query.Bool)) return err;
    }
    if (q.Query.MatchAll) {
      // BoolOf sets one of the two and clears the other; a record filled by hand may hold both and
      // then needs this comma.
      if (q.Query.Bool) out.push_back(',');
      out.append("\"match_all\":{}");
    }
    out.push_back('}');
    // "query" is always written first, so each optional member from here on can start with its own
    // comma.
    if (q.Script) {
      out.append(",\"script\":");
      if (auto err = script::AppendJSON(out, *q.Script)) return err;
    }
    if (q.Size != 0) {
      out.append(",\"size\":");
      json::AppendInt(out, q.Size);
    }
    if (!q.Source.empty()) {
      out.append(",\"_source\":[");
      for (std::size_t i = 0; i < q.Source.size(); ++i) {
        if (i > 0) out.push_back(',');
        json::AppendString(out, q.Source[i]);
      }
      out.push_back(']');
    }
    if (q.Sort) {
      out.append(",\"sort\":");
      if (auto err = AppendJSON(out, *q.Sort)) return err;
    }
    out.push_back('}');
    return nullptr;
  });
}

std::string ToBytes(const OSQuery& q) {
  std::string out;
  // The error itself is dropped. Empty text is an unambiguous sign of failure, since even a
  // default query gives {"query":{}}.
  if (AppendJSON(out, q)) out.clear();
  return out;
}

OSQuery QueryOf(const std::vector<QueryOption>& opts) {
  OSQuery q;
  for (const auto& opt : opts) {
    // Calling an empty std::function throws, so unset options are skipped.
    if (opt) opt(q);
  }
  return q;
}

QueryOption BoolOf(std::vector<BoolOption> opts) {
  return [opts = std::move(opts)](OSQuery& q) {
    // The options fill a fresh record when the query is built, so a second Bool on the same query
    // replaces the first instead of merging with it.
    BoolQuery b;
    for (const auto& opt : opts) {
      if (opt) opt(b);
    }
    if (!b.Must.empty() || !b.Mustnot.empty() || !b.Filter.empty() || !b.Should.empty()) {
      q.Query.Bool = std::move(b);
      q.Query.MatchAll.reset();
    } else {
      // Reached also when every leaf was absent: Bool(Filter(Term("a", std::string()))) gives
      // {"query":{"match_all":{}}}, which selects all documents.
      q.Query.Bool.reset();
      q.Query.MatchAll.emplace();
    }
  };
}

BoolOption FilterOf(std::vector<std::optional<LeafQuery>> leaves) {
  return [leaves = std::move(leaves)](BoolQuery& b) {
    for (const auto& leaf : leaves) {
      // Copied, not moved, so the option can be applied again; several Filter options in one Bool
      // add up.
      if (leaf) b.Filter.push_back(*leaf);
    }
  };
}

// Without a language, a script set by an earlier option stays in place. An unknown non-zero
// language is stored and fails only when written.
QueryOption ScriptOf(std::vector<ScriptOption> opts) {
  return [opts = std::move(opts)](OSQuery& q) {
    script::Script s;
    for (const auto& opt : opts) {
      if (opt) opt(s);
    }
    // A script without a language is never sent.
    if (s.Lang.value != 0) q.Script = std::move(s);
  };
}

ScriptOption Src(std::string src) {
  return [src = std::move(src)](script::Script& s) { s.Src = src; };
}

ScriptOption Lang(script::Language lang) {
  return [lang](script::Script& s) { s.Lang = lang; };
}

// The text is stored unchecked; invalid JSON shows up only when the script is written.
ScriptOption Params(std::string rawJSON) {
  return [raw = std::move(rawJSON)](script::Script& s) { s.Params = raw; };
}

// Zeros of the other number kinds and false are real values here: Term("n", 0) gives
// {"term":{"n":0}}.
std::optional<LeafQuery> Term(std::string field, Value value) {
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&value); s != nullptr && s->empty()) {
    return std::nullopt;
  }
  if (const auto* i = std::get_if<std::int64_t>(&value); i != nullptr && *i == 0) {
    return std::nullopt;
  }
  LeafQuery leaf;
  leaf.Term = TermQuery{"term", std::move(field), TermValue(std::move(value))};
  return leaf;
}

std::optional<LeafQuery> TermsOf(std::string field, const std::vector<Value>& values) {
  std::vector<Value> kept;
  for (const auto& v : values) {
    if (Kept(v)) kept.push_back(v);
  }
  if (kept.empty()) return std::nullopt;
  // Kept has already refused what Term refuses, so this always yields a clause. Duplicates are not
  // merged: "a", "", "a" still makes a two-element list.
  if (kept.size() == 1) return Term(std::move(field), std::move(kept.front()));
  LeafQuery leaf;
  leaf.Term = TermQuery{"terms", std::move(field), TermValue(std::move(kept))};
  return leaf;
}

}  // namespace search_store::query
