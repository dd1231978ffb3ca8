/*
 * Models a search store in memory: it answers the service's requests with JSON bodies and
 * statuses, and injects faults drawn from the random generator it is given. Exec decodes a
 * request, may let simulated time pass or substitute a fault, and otherwise hands it to Handle,
 * which numbers it and routes it by path. Writes go to an index's latest documents, while searches
 * and update-by-query select from its visible ones, which catch up at a refresh. The request
 * number, seq_, links the two sides, so the simulation can tell which writes a search could have
 * counted.
 */
#include "sim_store.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "logging/logging.h"
#include "pipeline/indices.h"
#include "search_store/types.h"

namespace sim {

namespace {

namespace dom = simdjson::dom;

// The constructor creates these three indices and no request adds another; a request that reads or
// writes any other name is refused as index_not_found_exception.
constexpr std::string_view kFileIndex = "insights_file_info";
constexpr std::string_view kSummaryIndex = "insights_volume_summary";
constexpr std::string_view kStatusIndex = "insights_status_summary";

// Copies everything out of the parsed element, so the Value outlives its parser. The raw text is
// kept for each type: SourceOf writes it back unchanged, and arrays and objects, which become
// kOther, have nothing else to be compared by. Integers turn into doubles, so 5 and 5.0 are equal.
Value ValueOf(dom::element e) {
  Value v;
  v.raw = simdjson::minify(e);
  switch (e.type()) {
    case dom::element_type::STRING:
      v.type = Value::Type::kString;
      v.str = std::string(e.get_string().value());
      break;
    case dom::element_type::INT64:
      v.type = Value::Type::kNumber;
      v.num = static_cast<double>(e.get_int64().value());
      break;
    case dom::element_type::UINT64:
      v.type = Value::Type::kNumber;
      v.num = static_cast<double>(e.get_uint64().value());
      break;
    case dom::element_type::DOUBLE:
      v.type = Value::Type::kNumber;
      v.num = e.get_double().value();
      break;
    case dom::element_type::BOOL:
      v.type = Value::Type::kBool;
      v.flag = e.get_bool().value();
      break;
    case dom::element_type::NULL_VALUE: v.type = Value::Type::kNull; break;
    default: v.type = Value::Type::kOther; break;
  }
  return v;
}

// Only the top level is split into fields; a nested object stays one Value whose raw text can be
// parsed again. A repeated key keeps its last value.
Doc DocOf(dom::object o) {
  Doc d;
  for (auto field : o) d[std::string(field.key)] = ValueOf(field.value);
  return d;
}

// Types must agree first, so the string "1" never equals the number 1. Arrays and objects compare
// as minified text, which makes the order of their keys count.
bool Equal(const Value& field, dom::element want) {
  const Value w = ValueOf(want);
  if (field.type != w.type) return false;
  switch (w.type) {
    case Value::Type::kString: return field.str == w.str;
    case Value::Type::kNumber: return field.num == w.num;
    case Value::Type::kBool: return field.flag == w.flag;
    case Value::Type::kNull: return true;
    case Value::Type::kOther: return field.raw == w.raw;
  }
  return false;
}

// Evaluates a query clause on a document; an unknown clause is an error of
// the model (the caller answers 400 with it).
bool Matches(dom::element q, const Doc& doc, std::string& unknown);

// Takes a list of clauses or a single one, as the query language allows both. An empty list holds
// for every document.
bool AllOf(dom::element clauses, const Doc& doc, std::string& unknown) {
  if (clauses.is_array()) {
    for (auto c : clauses.get_array()) {
      if (!Matches(c, doc, unknown)) return false;
    }
    return true;
  }
  return Matches(clauses, doc, unknown);
}

// Sets `any` to whether there was a clause at all, so that the caller can tell an empty list from
// one where nothing matched. It doesn't stop at the first hit: a clause the model doesn't know is
// noticed even after one that matched.
bool AnyOf(dom::element clauses, const Doc& doc, std::string& unknown, bool& any) {
  any = false;
  if (clauses.is_array()) {
    bool hit = false;
    for (auto c : clauses.get_array()) {
      any = true;
      if (Matches(c, doc, unknown)) hit = true;
    }
    return hit;
  }
  any = true;
  return Matches(clauses, doc, unknown);
}

// Each member of the object must hold, so `{}` matches everything. False means either "no match"
// or "not understood"; only `unknown` tells them apart, and the caller has to look at it.
bool Matches(dom::element q, const Doc& doc, std::string& unknown) {
  dom::object o;
  // simdjson's get() returns an error code, so a true condition here, and in the similar tests
  // below, is the failure.
  if (q.get_object().get(o)) {
    unknown = "clause is not an object";
    return false;
  }
  for (auto clause : o) {
    const std::string_view kind = clause.key;
    if (kind == "match_all") continue;
    if (kind == "bool") {
      dom::object b = clause.value.get_object().value_unsafe();
      bool hasMust = false;
      for (auto part : b) {
        const std::string_view k = part.key;
        if (k == "filter" || k == "must") {
          hasMust = true;
          if (!AllOf(part.value, doc, unknown)) return false;
        } else if (k == "must_not") {
          // The flag isn't needed here: an empty must_not list excludes nothing.
          bool any = false;
          if (AnyOf(part.value, doc, unknown, any)) return false;
        } else if (k != "should") {
          unknown = "bool." + std::string(k);
          return false;
        }
      }
      // Looked at after the loop because the members come in any order: in
      // {"should":[...],"filter":[...]} hasMust isn't known until the filter has been seen. Beside
      // a must or filter, should clauses don't decide the match, but they are still evaluated, so
      // unknown ones get reported.
      dom::element should;
      if (!b["should"].get(should)) {
        bool any = false;
        const bool hit = AnyOf(should, doc, unknown, any);
        // Without must or filter, at least one should clause must match.
        if (!hasMust && any && !hit) return false;
      }
      continue;
    }
    if (kind == "term" || kind == "terms") {
      dom::object t = clause.value.get_object().value_unsafe();
      for (auto f : t) {
        auto it = doc.find(std::string(f.key));
        // A document without the field can't match, whatever value is asked for.
        if (it == doc.end()) return false;
        dom::element want = f.value;
        if (kind == "term") {
          dom::element inner;
          // Unwraps the long form, {"status":{"value":"x"}}, to the same value as the short one,
          // {"status":"x"}.
          if (want.is_object() && !want["value"].get(inner)) want = inner;
          if (!Equal(it->second, want)) return false;
        } else {
          // One equal value is enough, and an empty list matches no document.
          bool hit = false;
          for (auto w : want.get_array()) hit = hit || Equal(it->second, w);
          if (!hit) return false;
        }
      }
      continue;
    }
    if (kind == "exists") {
      std::string_view field;
      if (clause.value["field"].get(field)) {
        unknown = "exists without field";
        return false;
      }
      auto it = doc.find(std::string(field));
      // A field holding an explicit null counts as absent.
      if (it == doc.end() || it->second.type == Value::Type::kNull) return false;
      continue;
    }
    unknown = std::string(kind);
    return false;
  }
  return true;
}

// Type and reason go in without escaping, so they have to be free of quotes and backslashes for
// the body to stay valid JSON.
std::string ErrorBody(int status, std::string_view type, std::string_view reason) {
  return logging::Sprintf(
      R"({"error":{"root_cause":[{"type":"%s","reason":"%s"}],"type":"%s","reason":"%s"},"status":%d})",
      type, reason, type, reason, status);
}

}  // namespace

// Keeps the type beside the body, because Exec builds its error from the status and type without
// parsing the body again.
SimStore::Answer SimStore::Refuse(int status, std::string_view type, std::string reason) {
  Answer a(status, ErrorBody(status, type, reason));
  a.type = std::string(type);
  return a;
}

namespace {

// Undoes percent-encoding, so "a%3Ab" becomes "a:b". A '%' with fewer than two characters after it
// is copied as it stands.
std::string Decode(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16)));
      // Together with the loop's ++i this skips the '%' and both digits.
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

// Empty parts are kept: "a\nb\n" gives "a", "b" and "". Bulk's loop counts on that last one. When
// no separator is left, the length passed to substr is larger than the rest, and substr cuts it to
// the end of the string.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Used for field names, aggregation names, index names and ids. Field values don't pass through
// here, as SourceOf writes their raw JSON.
std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Whole numbers print without a fraction, so run 42 gives "42" in a key. The 1e15 bound keeps the
// cast within int64 range. Other values get 17 significant digits, enough to read the same double
// back.
std::string NumberText(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15)
    return std::to_string(static_cast<std::int64_t>(v));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The assignments of a simple update script: ctx._source.A = params.B;
std::vector<std::pair<std::string, std::string>> Assignments(std::string_view src) {
  std::vector<std::pair<std::string, std::string>> out;
  constexpr std::string_view kTarget = "ctx._source.";
  constexpr std::string_view kParam = "params.";
  std::size_t pos = 0;
  // For "ctx._source.a = params.b; ctx._source.c = params.d" the first pass yields {a, b} and
  // resumes behind b, the second yields {c, d}. A target with no '=' or no "params." after it ends
  // the scan, keeping the pairs found so far.
  while ((pos = src.find(kTarget, pos)) != std::string_view::npos) {
    pos += kTarget.size();
    std::size_t end = pos;
    while (end < src.size() &&
           (std::isalnum(static_cast<unsigned char>(src[end])) || src[end] == '_'))
      ++end;
    std::string field(src.substr(pos, end - pos));
    auto eq = src.find('=', end);
    auto p = src.find(kParam, end);
    if (eq == std::string_view::npos || p == std::string_view::npos) break;
    p += kParam.size();
    std::size_t pend = p;
    while (pend < src.size() &&
           (std::isalnum(static_cast<unsigned char>(src[pend])) || src[pend] == '_'))
      ++pend;
    out.emplace_back(std::move(field), std::string(src.substr(p, pend - p)));
    pos = pend;
  }
  return out;
}

}  // namespace

// The parser can be local because DocOf copies each field. Bad JSON and any top-level value other
// than an object give nullopt, which the callers turn into a refusal.
std::optional<Doc> ParseDoc(std::string_view json) {
  dom::parser parser;
  dom::element e;
  if (parser.parse(json.data(), json.size()).get(e) || !e.is_object()) return std::nullopt;
  return DocOf(e.get_object().value_unsafe());
}

std::string SourceOf(const Doc& doc) {
  std::string out = "{";
  for (const auto& [k, v] : doc) {
    if (out.size() > 1) out.push_back(',');
    out += JSONString(k);
    out.push_back(':');
    // The raw text is empty for a default Value, such as UpdateByQuery stores for a missing script
    // parameter; null keeps the output valid JSON.
    out += v.raw.empty() ? "null" : v.raw;
  }
  out.push_back('}');
  return out;
}

SimStore::SimStore(std::mt19937_64& rng, SimClock& clock, Hooks hooks, FaultRates rates)
    : rng_(rng), clock_(clock), hooks_(std::move(hooks)), rates_(rates) {
  indices_[std::string(kFileIndex)];
  indices_[std::string(kSummaryIndex)];
  indices_[std::string(kStatusIndex)];
}

// The draw is in [0, 1), so a rate of 0 never hits. Each call uses up a random number even then,
// so adding, dropping or reordering calls changes what a given seed replays.
bool SimStore::Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

// The result of find isn't checked, so the name must be one of the three the constructor created.
const Index& SimStore::IndexOf(std::string_view name) const { return indices_.find(name)->second; }

void SimStore::PeriodicRefresh() {
  // Counted before the skip below, so a skipped call still uses up its turn. If it was the file
  // index's turn, that index waits for the next multiple: with an interval of 30, skipping call 30
  // leaves it until call 60, unless the service asks for a refresh.
  ++periodicCalls_;
  if (faults && Chance(rates_.skipPeriodicRefresh)) return;  // loaded: late
  const bool fileToo =
      periodicCalls_ % static_cast<std::uint64_t>(pipeline::kFileIndexRefreshInterval.count()) == 0;
  for (auto& [name, idx] : indices_) {
    // The summary and status indices refresh at each call that isn't skipped, the file index only
    // on its own turn.
    if (name == kFileIndex && !fileToo) continue;
    idx.Refresh(seq_);
    if (name == kFileIndex) FileIndexRefreshed();
  }
}

// Has to follow a refresh of the file index. Each pending entry pairs a request number with the
// time of its write; those the refresh covers are removed, and the predicate notes their wait on
// the way. A write at 10.0 s made searchable at 14.2 s waited 4200 ms.
void SimStore::FileIndexRefreshed() {
  const auto now = clock_.Now();
  std::erase_if(unsearchable_, [&](const auto& w) {
    if (w.first > seq_) return false;
    longestUnsearchable =
        std::max(longestUnsearchable, std::chrono::duration_cast<Ms>(now - w.second));
    return true;
  });
}

// Three outcomes: a body and no error; a body with a status error when the store refused; no body
// and a plain error when the request was cancelled or no answer came.
search_store::ExecResult SimStore::Exec(search_store::OSRequest& req) {
  ++requests;
  search_store::URI uri;
  req.SetURIPath(uri);
  const std::string method(req.Method());
  const std::string path = Decode(uri.Path);
  const std::string body = req.Body();
  // Read once, before any time passes, so that the starting and ended hooks get the same sender.
  const Sender sender = hooks_.sender ? hooks_.sender() : Sender{};
  // The search for "/_update" covers "_update_by_query" too. The flag also decides below whether a
  // request without an answer may have been carried out all the same.
  const bool write =
      method == "POST" && (path == "_bulk" || path.find("/_update") != std::string::npos);
  if (hooks_.starting) hooks_.starting(sender, path, write);

  // A slow request: time passes while the store works on it, and the
  // attempt may be abandoned meanwhile.
  if (faults && Chance(rates_.slow)) {
    // Time passes in slices of 100 ms so that a cancellation is seen soon after it happens; a
    // delay of 250 ms takes three slices, 300 ms in all. slowMax must be at least 200 ms for the
    // distribution's range to be valid.
    const auto d =
        Ms(std::uniform_int_distribution<std::int64_t>(200, rates_.slowMax.count())(rng_));
    for (Ms spent{0}; spent < d; spent += Ms(100)) {
      hooks_.work(Ms(100));
      // The client ends a request whose token is stopped, as the real one
      // does on the wire.
      if (req.cancel.stop_requested()) {
        if (Chance(0.5)) Handle(method, path, body);  // the store had done it anyway
        return {{}, errors::Plain("request cancelled", errors::Kind::kCancelled)};
      }
    }
  }

  // A cancelled request has returned by now, so it gets a starting call but no ended one.
  if (hooks_.ended) hooks_.ended(sender, path);

  std::string id;
  // 9 is the length of "/_update/". Other paths leave the id empty; the ids in a bulk body are
  // checked item by item in Bulk.
  if (auto pos = path.find("/_update/"); pos != std::string::npos) id = path.substr(pos + 9);
  if (faults) {
    if (auto fault = WholeFault(path, id)) {
      if (fault->noAnswer) {
        // A lost answer: the write takes effect although the caller sees a failure, so a retry may
        // meet its own earlier write. When the draw fails, the request leaves no trace.
        if (write && Chance(rates_.lostAnswer)) Handle(method, path, body);
        return {{}, errors::Plain(fault->why)};
      }
      // A refused request never reaches Handle, so nothing is written and seq_ stays as it was.
      return {fault->body, std::make_shared<const search_store::UnsuccessfulStatusCodeError>(
                               fault->status, fault->type)};
    }
  }
  Answer a = Handle(method, path, body);
  if (a.status < 200 || a.status > 299) {
    return {a.body, std::make_shared<const search_store::UnsuccessfulStatusCodeError>(
                        a.status, a.type, req.Creates())};
  }
  return {a.body, nullptr};
}

// Looks into the body as well, because an answer with a good status can still describe an error.
errors::Err SimStore::Send(search_store::OSRequest& req) {
  auto res = Exec(req);
  if (res.err) return res.err;
  search_store::MaybeInternalResponse answer;
  if (auto err = search_store::DecodeMaybeInternalResponse(res.body, answer)) return err;
  if (answer.Error) return errors::Plain("store answered an error: " + answer.Error->Type);
  return nullptr;
}

std::optional<SimStore::Answer> SimStore::WholeFault(const std::string& path,
                                                     const std::string& id) {
  // An outage and a stuck id are certain rather than drawn, so they are tested before the random
  // draw and use up no random number.
  if (outage) return Answer{0, {}, true, "Failed to connect: Connection refused"};
  if (!id.empty() && stuck.contains(id)) {
    return Refuse(429, "es_rejected_execution_exception", "rejected");
  }
  (void)path;
  if (!Chance(rates_.wholeRequest)) return std::nullopt;
  // Five equally likely faults: three are answers with a status, two leave the caller without an
  // answer.
  switch (std::uniform_int_distribution<int>(0, 4)(rng_)) {
    case 0: return Refuse(429, "es_rejected_execution_exception", "queue full");
    case 1: return Refuse(503, "unavailable_shards_exception", "primary shard not active");
    case 2: return Refuse(500, "exception", "internal error");
    case 3: return Answer{0, {}, true, "Operation timed out"};
    default: return Answer{0, {}, true, "Connection reset by peer"};
  }
}

SimStore::Answer SimStore::Handle(const std::string& method, const std::string& path,
                                  const std::string& body) {
  // Each request that gets here is numbered, reads and refusals included. All items of one bulk
  // share its number.
  ++seq_;
  if (path == "_bulk") return Bulk(body);
  const auto parts = Split(path, '/');
  if (parts.size() == 2 && parts[1] == "_refresh") return Refresh(parts[0]);
  if (parts.size() == 2 && parts[1] == "_search") return Search(parts[0], body);
  if (parts.size() == 2 && parts[1] == "_update_by_query") return UpdateByQuery(parts[0], body);
  if (parts.size() == 3 && parts[1] == "_update") return Upsert(parts[0], parts[2], body);
  // Checking for or creating an index succeeds without doing anything, as the constructor has
  // already made the indices.
  if (parts.size() == 1 && (method == "HEAD" || method == "PUT")) return Answer{200, "{}"};
  // Refusing what the model doesn't know makes a new kind of request visible as an error instead
  // of letting it pass for a success.
  return Refuse(400, "illegal_argument_exception",
                "the model does not know " + method + " " + path);
}

namespace {

// Merges an upsert's fields into the document (a new one when none).
DocPtr Merge(const DocPtr& old, const Doc& fields) {
  // Always builds a new document. The visible snapshot may still hold the old one, and
  // UpdateByQuery recognises a later write by the changed pointer, so editing in place would break
  // both. Fields are replaced whole, not merged deeper.
  auto d = old ? std::make_shared<Doc>(*old) : std::make_shared<Doc>();
  for (const auto& [k, v] : fields) (*d)[k] = v;
  return d;
}

}  // namespace

SimStore::Answer SimStore::Bulk(const std::string& body) {
  const auto lines = Split(body, '\n');
  dom::parser parser;
  std::string items;
  bool errorsSeen = false;
  // Lines come in pairs, action then document. "A\nD\n" splits into three parts; i = 0 handles the
  // pair, and at i = 2 the empty last part has no partner, which ends the loop.
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    dom::element action;
    if (parser.parse(lines[i]).get(action) || !action.is_object()) {
      return Refuse(400, "illegal_argument_exception", "bad action line");
    }
    auto field = *action.get_object().value_unsafe().begin();
    // Operation, index and id are copied into strings, as the next parse with this parser
    // invalidates the element they come from.
    const std::string op(field.key);
    std::string index(field.value["_index"].get_string().value_unsafe());
    std::string id(field.value["_id"].get_string().value_unsafe());
    auto idx = indices_.find(index);
    if (idx == indices_.end()) return Refuse(400, "index_not_found_exception", index);
    auto doc = ParseDoc(lines[i + 1]);
    if (!doc) return Refuse(400, "parse_exception", "bad document line");
    const bool create = op == "create";
    if (!create) {
      auto inner = doc->find("doc");
      // The partial document was kept as raw text, so it is parsed again. ParseDoc has finished
      // copying before the assignment replaces the document that text belongs to.
      if (inner == doc->end() || !(doc = ParseDoc(inner->second.raw))) {
        return Refuse(400, "parse_exception", "update without doc");
      }
    }
    int status = create ? 201 : 200;
    std::string type;
    auto name = doc->find("fileName");
    // A poisoned record is refused even with faults off, and is tested first so that no random
    // draw can give it another outcome.
    if (name != doc->end() && name->second.str.starts_with("poison")) {
      status = 400;
      type = "mapper_parsing_exception";
    } else if (stuck.contains(id) && faults) {
      status = 429;
      type = "es_rejected_execution_exception";
    } else if (faults && Chance(rates_.item)) {
      // Each kind in the list is equally likely; the last three join only when the rates switch
      // them on.
      std::vector<std::pair<int, std::string>> kinds = {{429, "es_rejected_execution_exception"},
                                                        {503, "unavailable_shards_exception"},
                                                        {500, "exception"}};
      if (rates_.notFound) kinds.emplace_back(404, "index_not_found_exception");
      if (rates_.clusterBlock) kinds.emplace_back(403, "cluster_block_exception");
      if (rates_.indexClosed) kinds.emplace_back(400, "index_closed_exception");
      const auto& k = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(rng_)];
      status = k.first;
      type = k.second;
    } else if (create && idx->second.latest.contains(id)) {
      status = 409;
      type = "version_conflict_engine_exception";
    }
    if (status < 300) {
      auto& slot = idx->second.latest[id];
      slot = create ? std::make_shared<Doc>(*doc) : Merge(slot, *doc);
      if (index == kFileIndex) {
        // One entry per bulk is enough, since its items share the number and the clock doesn't
        // move between them.
        if (unsearchable_.empty() || unsearchable_.back().first != seq_) {
          unsearchable_.emplace_back(seq_, clock_.Now());
        }
        auto vol = slot->find("volid");
        auto run = slot->find("scannerrunid");
        if (vol != slot->end() && run != slot->end()) {
          // Keyed by volume and run, as "v1_42", and overwritten each time, so it holds the number
          // of the latest write for that pair.
          lastChunkWrite[vol->second.str + "_" + NumberText(run->second.num)] = seq_;
        }
      }
    } else {
      errorsSeen = true;
    }
    if (!items.empty()) items.push_back(',');
    items += logging::Sprintf(R"({"%s":{"_index":%s,"_id":%s,"status":%d)", op, JSONString(index),
                              JSONString(id), status);
    if (status >= 300) {
      items += logging::Sprintf(R"(,"error":{"type":"%s","reason":"simulated"})", type);
    } else {
      items += create ? R"(,"result":"created")" : R"(,"result":"updated")";
    }
    items += "}}";
  }
  // The status is 200 even when every item failed; the caller has to read "errors" and each item's
  // own status.
  return Answer{200, logging::Sprintf(R"({"took":1,"errors":%s,"items":[%s]})",
                                      errorsSeen ? "true" : "false", items)};
}

SimStore::Answer SimStore::Upsert(const std::string& index, const std::string& id,
                                  const std::string& body) {
  auto idx = indices_.find(index);
  if (idx == indices_.end()) return Refuse(404, "index_not_found_exception", index);
  dom::parser parser;
  dom::element outer;
  if (parser.parse(body).get(outer) || !outer.is_object())
    return Refuse(400, "parse_exception", "bad body");
  auto& slot = idx->second.latest[id];
  std::optional<Doc> fields;
  dom::element part;
  // A plain "doc" is merged into the document, or becomes a new one when there is none.
  if (!outer["doc"].get(part)) {
    fields = ParseDoc(simdjson::minify(part));
  } else if (!outer["script"].get(part)) {
    // A scripted upsert: the new document from "upsert" when there is none,
    // else the script's params.doc merged in. The model knows one script
    // besides plain assignments: the status fence, which leaves a final
    // state alone when the record would take it back to running or queued.
    std::string_view src;
    dom::element doc;
    if (part["source"].get(src) || part["params"]["doc"].get(doc)) {
      return Refuse(400, "script_exception", "model: script without source or params.doc");
    }
    // The first write takes "upsert" as it is and the script has no say, so the fence applies only
    // to a document that already exists.
    if (!slot) {
      dom::element up;
      if (outer["upsert"].get(up)) return Refuse(404, "document_missing_exception", id);
      fields = ParseDoc(simdjson::minify(up));
    } else {
      fields = ParseDoc(simdjson::minify(doc));
      if (fields && src.find("ctx.op = 'none'") != std::string_view::npos) {
        auto cur = slot->find("status");
        auto next = fields->find("status");
        // Any string other than running or queued counts as final. With "completed" stored, a
        // record saying "running" is answered as a noop and changes nothing, while one saying
        // "failed" is merged.
        const bool final = cur != slot->end() && cur->second.type == Value::Type::kString &&
                           cur->second.str != "running" && cur->second.str != "queued";
        const bool back = next != fields->end() &&
                          (next->second.str == "running" || next->second.str == "queued");
        if (final && back) {
          return Answer(
              200,
              logging::Sprintf(
                  R"({"_index":%s,"_id":%s,"_version":1,"result":"noop","_shards":{"total":0,"successful":0,"failed":0}})",
                  JSONString(index), JSONString(id)));
        }
      }
    }
  }
  if (!fields)
    return Refuse(400, "illegal_argument_exception", "model: an upsert without doc or script");
  slot = Merge(slot, *fields);
  if (index == kSummaryIndex) {
    auto incr = fields->find("is_incremental");
    auto vol = fields->find("volumeID");
    // Remembers only the first full run's summary of each volume; the contains test keeps later
    // ones from moving the number.
    if (incr != fields->end() && incr->second.type == Value::Type::kBool && !incr->second.flag &&
        vol != fields->end() && !firstFullSummary.contains(vol->second.str)) {
      firstFullSummary[vol->second.str] = seq_;
    }
  }
  // Tracks where a summary's file counts came from. A write by an event marks them as event-made;
  // any other counts as a recount and records how far the last statistics search could see, with
  // max keeping that from going backwards.
  if (index == kSummaryIndex && fields->contains("files")) {
    const Sender s = hooks_.sender ? hooks_.sender() : Sender{};
    Counts& c = counts[id];
    if (s.event) {
      c.eventLast = true;
    } else {
      c.recountSearch = std::max(c.recountSearch, lastStatsSearch_);
      c.eventLast = false;
    }
  }
  return Answer(
      200,
      logging::Sprintf(
          R"({"_index":%s,"_id":%s,"_version":1,"result":"updated","_shards":{"total":2,"successful":1,"failed":0}})",
          JSONString(index), JSONString(id)));
}

// Takes a comma-separated list. An unknown name ends it with 404, but the names before it are
// already refreshed.
SimStore::Answer SimStore::Refresh(const std::string& indices) {
  for (const auto& name : Split(indices, ',')) {
    auto idx = indices_.find(name);
    if (idx == indices_.end()) return Refuse(404, "index_not_found_exception", name);
    idx->second.Refresh(seq_);
    if (name == kFileIndex) {
      // Counts only refreshes that were requested; PeriodicRefresh doesn't add to it.
      ++fileRefreshes;
      FileIndexRefreshed();
    }
  }
  return Answer{200, R"({"_shards":{"total":2,"successful":1,"failed":0}})"};
}

namespace {

// The members of an "aggregations" object: sum, max, top_hits (sorted by
// one field) and terms (buckets by a field's values, with sub-aggregations).
std::string Aggregate(dom::object aggs, const std::vector<const Doc*>& hits, std::string& unknown) {
  // Returns the members without the outer braces, so that the recursion can place them inside a
  // bucket and Search can wrap them itself. When `unknown` is set, the text is incomplete and must
  // be dropped.
  std::string out;
  // Gives nothing for a missing or non-numeric field: sum and the top_hits sort take that as 0,
  // max and terms pass the document over.
  auto number = [](const Doc* d, std::string_view field) -> std::optional<double> {
    auto it = d->find(std::string(field));
    if (it == d->end() || it->second.type != Value::Type::kNumber) return std::nullopt;
    return it->second.num;
  };
  for (auto agg : aggs) {
    if (!out.empty()) out.push_back(',');
    out += JSONString(agg.key) + ":";
    dom::element spec;
    std::string_view field;
    if (!agg.value["sum"].get(spec) && !spec["field"].get(field)) {
      double sum = 0;
      for (const Doc* d : hits) sum += number(d, field).value_or(0);
      out += R"({"value":)" + NumberText(sum) + "}";
    } else if (!agg.value["max"].get(spec) && !spec["field"].get(field)) {
      // Stays empty when no document has a number there, and is then written as null, not 0.
      std::optional<double> max;
      for (const Doc* d : hits) {
        if (auto v = number(d, field)) max = std::max(max.value_or(*v), *v);
      }
      out += R"({"value":)" + (max ? NumberText(*max) : std::string("null")) + "}";
    } else if (!agg.value["terms"].get(spec) && !spec["field"].get(field)) {
      std::int64_t size = 10;
      if (spec["size"].get(size)) size = 10;
      std::map<double, std::vector<const Doc*>> groups;
      for (const Doc* d : hits) {
        if (auto v = number(d, field)) groups[*v].push_back(d);
      }
      std::vector<std::pair<double, const std::vector<const Doc*>*>> order;
      for (const auto& [k, docs] : groups) order.emplace_back(k, &docs);
      // The map yields keys in ascending order and the stable sort keeps it among equal counts:
      // keys 3 and 5 with two documents each and 9 with four come out as 9, 3, 5.
      std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.second->size() > b.second->size();
      });
      dom::object sub;
      const bool hasSub = !agg.value["aggs"].get(sub);
      std::string buckets;
      std::size_t other = 0;
      for (std::size_t i = 0; i < order.size(); ++i) {
        // Buckets past the size aren't listed, but their documents are added up for
        // sum_other_doc_count.
        if (static_cast<std::int64_t>(i) >= size) {
          other += order[i].second->size();
          continue;
        }
        if (!buckets.empty()) buckets.push_back(',');
        buckets += R"({"key":)" + NumberText(order[i].first) + R"(,"doc_count":)" +
                   std::to_string(order[i].second->size());
        if (hasSub) {
          // Sub-aggregations run over this bucket's documents alone.
          const std::string inner = Aggregate(sub, *order[i].second, unknown);
          if (!inner.empty()) buckets += "," + inner;
        }
        buckets += "}";
      }
      out += R"({"doc_count_error_upper_bound":0,"sum_other_doc_count":)" + std::to_string(other) +
             R"(,"buckets":[)" + buckets + "]}";
    } else if (!agg.value["top_hits"].get(spec)) {
      std::int64_t size = 3;
      if (spec["size"].get(size)) size = 3;
      std::vector<const Doc*> sorted = hits;
      dom::array sort;
      if (!spec["sort"].get(sort)) {
        for (auto s : sort) {
          auto key = *s.get_object().value_unsafe().begin();
          const std::string by(key.key);
          std::string_view order = "asc";
          if (key.value["order"].get(order)) order = "asc";
          const bool desc = order == "desc";
          std::stable_sort(sorted.begin(), sorted.end(), [&](const Doc* a, const Doc* b) {
            const double x = number(a, by).value_or(0), y = number(b, by).value_or(0);
            return desc ? x > y : x < y;
          });
          break;  // one sort key is all the service uses
        }
      }
      std::string list;
      for (std::int64_t i = 0; i < size && i < static_cast<std::int64_t>(sorted.size()); ++i) {
        if (!list.empty()) list.push_back(',');
        list += R"({"_source":)" + SourceOf(*sorted[static_cast<std::size_t>(i)]) + "}";
      }
      // The total counts all matching documents, though the list stops at size.
      out += logging::Sprintf(R"({"hits":{"total":{"value":%d,"relation":"eq"},"hits":[%s]}})",
                              hits.size(), list);
    } else {
      unknown = "aggregation " + std::string(agg.key);
      return out;
    }
  }
  return out;
}

}  // namespace

// Reads the visible documents, so a write since the last refresh isn't found. The answer carries
// the total and the aggregations, but no list of hits.
SimStore::Answer SimStore::Search(const std::string& index, const std::string& body) {
  auto idx = indices_.find(index);
  if (idx == indices_.end()) return Refuse(404, "index_not_found_exception", index);
  dom::parser parser;
  dom::element q;
  if (parser.parse(body).get(q) || !q.is_object())
    return Refuse(400, "parse_exception", "bad search");
  dom::element query;
  const bool hasQuery = !q["query"].get(query);
  std::vector<const Doc*> hits;
  std::string unknown;
  for (const auto& [id, doc] : idx->second.visible) {
    if (!hasQuery || Matches(query, *doc, unknown)) hits.push_back(doc.get());
    if (!unknown.empty()) return Refuse(400, "parsing_exception", "model: " + unknown);
  }
  std::string aggs;
  dom::object aggObj;
  if (!q["aggs"].get(aggObj)) {
    std::string unknownAgg;
    aggs = Aggregate(aggObj, hits, unknownAgg);
    if (!unknownAgg.empty()) return Refuse(400, "parsing_exception", "model: " + unknownAgg);
    // A file index search whose result mentions "usedsize" is taken as the statistics search. With
    // the file index visible up to 120 and the summary index up to 95, it is recorded as 95: later
    // writes may be missing from one of the two. Upsert reads this number when a recount is
    // stored.
    if (index == kFileIndex && aggs.find("\"usedsize\"") != std::string::npos) {
      // What it counts from: the writes made searchable by then, in the
      // file index and in the summary index its full run was read from.
      lastStatsSearch_ =
          std::min(idx->second.visibleSeq, indices_.find(kSummaryIndex)->second.visibleSeq);
    }
  }
  std::string out =
      logging::Sprintf(R"({"hits":{"total":{"value":%d,"relation":"eq"}})", hits.size());
  if (!aggs.empty()) out += R"(,"aggregations":{)" + aggs + "}";
  out += "}";
  return Answer{200, out};
}

// Selects from the visible documents but writes to the latest ones, so a change can be searched
// only after the next refresh.
SimStore::Answer SimStore::UpdateByQuery(const std::string& index, const std::string& body) {
  auto idx = indices_.find(index);
  if (idx == indices_.end()) return Refuse(404, "index_not_found_exception", index);
  dom::parser parser;
  dom::element q;
  if (parser.parse(body).get(q) || !q.is_object())
    return Refuse(400, "parse_exception", "bad body");
  dom::element query;
  if (q["query"].get(query)) return Refuse(400, "action_request_validation_exception", "no query");
  std::string_view src;
  dom::object params;
  if (q["script"]["source"].get(src) || q["script"]["params"].get(params)) {
    return Refuse(400, "script_exception", "model: script without source or params");
  }
  const auto assigns = Assignments(src);
  int updated = 0, conflicts = 0;
  std::string unknown;
  for (const auto& [id, doc] : idx->second.visible) {
    if (!Matches(query, *doc, unknown)) {
      if (!unknown.empty()) return Refuse(400, "parsing_exception", "model: " + unknown);
      continue;
    }
    auto& slot = idx->second.latest[id];
    if (slot != doc) {  // written since the snapshot: a version conflict, skipped
      ++conflicts;
      continue;
    }
    // Changes a copy, because the snapshot being looped over shares the original.
    auto d = std::make_shared<Doc>(*doc);
    for (const auto& [field, param] : assigns) {
      dom::element v;
      (*d)[field] = params[param].get(v) ? Value{} : ValueOf(v);
    }
    slot = d;
    ++updated;
  }
  // Conflicts are reported in a successful answer, so a caller that needs each document changed
  // has to check their number.
  return Answer{200,
                logging::Sprintf(R"({"took":1,"updated":%d,"version_conflicts":%d,"failures":[]})",
                                 updated, conflicts)};
}

}  // namespace sim
