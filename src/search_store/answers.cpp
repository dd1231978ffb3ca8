#include "search_store/answers.h"

#include <simdjson.h>

#include <utility>

namespace search_store {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// The first decoding failure, with the key it happened at.
struct Failure {
  std::string text;
  bool failed() const { return !text.empty(); }
  void Set(std::string_view key, std::string_view what) {
    if (failed()) return;
    text = "json: cannot decode \"";
    text.append(key).append("\": ").append(what);
  }
};

bool IsNull(const element& v) { return v.type() == element_type::NULL_VALUE; }

void ReadString(const element& v, std::string_view key, std::string& out, Failure& f) {
  if (IsNull(v)) return;
  std::string_view s;
  if (v.get_string().get(s)) return f.Set(key, "not a string");
  out.assign(s);
}

void ReadInt(const element& v, std::string_view key, std::int64_t& out, Failure& f) {
  if (IsNull(v)) return;
  if (v.get_int64().get(out)) f.Set(key, "not a 64-bit integer");
}

void ReadBool(const element& v, std::string_view key, bool& out, Failure& f) {
  if (IsNull(v)) return;
  if (v.get_bool().get(out)) f.Set(key, "not a boolean");
}

bool ReadObject(const element& v, std::string_view key, object& out, Failure& f) {
  if (v.get_object().get(out)) {
    f.Set(key, "not an object");
    return false;
  }
  return true;
}

void ReadShards(const element& v, ShardsInfo& out, Failure& f) {
  if (IsNull(v)) return;
  object obj;
  if (!ReadObject(v, "_shards", obj, f)) return;
  for (auto field : obj) {
    if (field.key == "total")
      ReadInt(field.value, "total", out.Total, f);
    else if (field.key == "successful")
      ReadInt(field.value, "successful", out.Successful, f);
    else if (field.key == "failed")
      ReadInt(field.value, "failed", out.Failed, f);
  }
}

void ReadOSError(const element& v, OSError& out, Failure& f) {
  object obj;
  if (!ReadObject(v, "error", obj, f)) return;
  for (auto field : obj) {
    if (field.key == "type") {
      ReadString(field.value, "type", out.Type, f);
    } else if (field.key == "reason") {
      ReadString(field.value, "reason", out.Reason, f);
    } else if (field.key == "root_cause") {
      if (IsNull(field.value)) continue;
      simdjson::dom::array causes;
      if (field.value.get_array().get(causes)) {
        f.Set("root_cause", "not an array");
        continue;
      }
      out.RootCause.clear();
      for (element c : causes) {
        RootCauseItem& item = out.RootCause.emplace_back();
        if (IsNull(c)) continue;
        object co;
        if (!ReadObject(c, "root_cause", co, f)) continue;
        for (auto cf : co) {
          if (cf.key == "type")
            ReadString(cf.value, "type", item.Type, f);
          else if (cf.key == "reason")
            ReadString(cf.value, "reason", item.Reason, f);
        }
      }
    }
  }
}

// Reads one key of a MaybeInternalResponse; false when the key is not one of its.
bool ReadMaybeField(std::string_view key, const element& v, MaybeInternalResponse& out,
                    Failure& f) {
  auto internal = [&]() -> InternalResponse& {
    if (!out.Internal) out.Internal.emplace();
    return *out.Internal;
  };
  if (key == "_index")
    ReadString(v, key, internal().Index, f);
  else if (key == "_type")
    ReadString(v, key, internal().DocType, f);
  else if (key == "_id")
    ReadString(v, key, internal().ID, f);
  else if (key == "_version")
    ReadInt(v, key, internal().Version, f);
  else if (key == "result")
    ReadString(v, key, internal().Result, f);
  else if (key == "status")
    ReadInt(v, key, internal().Status, f);
  else if (key == "_shards")
    ReadShards(v, internal().Shards, f);
  else if (key == "error") {
    if (!IsNull(v)) ReadOSError(v, out.Error.emplace(), f);
  } else {
    return false;
  }
  return true;
}

void ReadMaybe(const object& obj, MaybeInternalResponse& out, Failure& f) {
  for (auto field : obj) ReadMaybeField(field.key, field.value, out, f);
}

void ReadUpsert(const object& obj, OSUpsertResponse& out, Failure& f) {
  for (auto field : obj) {
    if (ReadMaybeField(field.key, field.value, out, f)) continue;
    if (field.key != "get" || IsNull(field.value)) continue;
    object get;
    if (!ReadObject(field.value, "get", get, f)) continue;
    GetResult& g = out.Get.emplace();
    for (auto gf : get) {
      if (gf.key == "found") {
        ReadBool(gf.value, "found", g.Found, f);
      } else if (gf.key == "_source" && !IsNull(gf.value)) {
        g.Source = simdjson::minify(gf.value);
      }
    }
  }
}

void ReadItem(const element& v, OSResponse& out, Failure& f) {
  if (IsNull(v)) return;
  object obj;
  if (!ReadObject(v, "items", obj, f)) return;
  for (auto field : obj) {
    if (field.key != "create" && field.key != "update") continue;
    if (IsNull(field.value)) continue;
    object action;
    if (!ReadObject(field.value, field.key, action, f)) continue;
    if (field.key == "create") {
      ReadMaybe(action, out.Create.emplace(), f);
    } else {
      ReadUpsert(action, out.Update.emplace(), f);
    }
  }
}

// The calling thread's parser of store answers, reused from answer to
// answer.
simdjson::dom::parser& AnswerParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// Drops the calling thread's parser once the answer it holds has been read,
// when that answer was large (see kKeptAnswerCapacity).
class ReleaseLargeAnswer {
 public:
  ReleaseLargeAnswer() = default;
  ReleaseLargeAnswer(const ReleaseLargeAnswer&) = delete;
  ReleaseLargeAnswer& operator=(const ReleaseLargeAnswer&) = delete;
  ~ReleaseLargeAnswer() {
    if (AnswerParser().capacity() > kKeptAnswerCapacity) AnswerParser() = simdjson::dom::parser{};
  }
};

// Parses json into the calling thread's parser; the element lives until the
// thread's next parse (or until a ReleaseLargeAnswer of the caller ends).
errors::Err ParseObject(std::string_view json, object& out) {
  if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return errors::Plain("unexpected end of JSON input");
  }
  simdjson::dom::parser& parser = AnswerParser();
  element root;
  if (auto err = parser.parse(json.data(), json.size()).get(root)) {
    return errors::Plain(std::string("invalid JSON: ") + simdjson::error_message(err));
  }
  if (root.get_object().get(out)) {
    return errors::Plain("json: cannot decode a non-object answer");
  }
  return nullptr;
}

}  // namespace

std::size_t AnswerParserCapacity() { return AnswerParser().capacity(); }

errors::Err DecodeMaybeInternalResponse(std::string_view json, MaybeInternalResponse& out) {
  out = {};
  const ReleaseLargeAnswer release;
  object obj;
  if (auto err = ParseObject(json, obj)) return err;
  Failure f;
  ReadMaybe(obj, out, f);
  return f.failed() ? errors::Plain(std::move(f.text)) : nullptr;
}

errors::Err DecodeBulkResponse(std::string_view json, OSBulkResponse& out) {
  out = {};
  const ReleaseLargeAnswer release;
  object obj;
  if (auto err = ParseObject(json, obj)) return err;
  Failure f;
  for (auto field : obj) {
    if (field.key == "errors") {
      ReadBool(field.value, "errors", out.Errors, f);
    } else if (field.key == "status") {
      ReadInt(field.value, "status", out.Status, f);
    } else if (field.key == "error") {
      if (!IsNull(field.value)) ReadOSError(field.value, out.Error.emplace(), f);
    } else if (field.key == "items") {
      if (IsNull(field.value)) continue;
      simdjson::dom::array items;
      if (field.value.get_array().get(items)) {
        f.Set("items", "not an array");
        continue;
      }
      // One item per element as the iteration meets it: the array's size()
      // saturates at 0xFFFFFF and cannot size the list.
      out.Items.clear();
      for (element item : items) ReadItem(item, out.Items.emplace_back(), f);
    }
  }
  return f.failed() ? errors::Plain(std::move(f.text)) : nullptr;
}

void FormatValue(logging::Out& out, const RootCauseItem& v, bool plus) {
  logging::RecordWriter w(out, plus);
  w.Field("Type", v.Type).Field("Reason", v.Reason);
  w.Close();
}

void FormatValue(logging::Out& out, const OSError& v, bool plus) {
  logging::RecordWriter w(out, plus);
  w.Field("RootCause", v.RootCause).Field("Type", v.Type).Field("Reason", v.Reason);
  w.Close();
}

void FormatValue(logging::Out& out, const ShardsInfo& v, bool plus) {
  logging::RecordWriter w(out, plus);
  w.Field("Total", v.Total).Field("Successful", v.Successful).Field("Failed", v.Failed);
  w.Close();
}

void FormatValue(logging::Out& out, const InternalResponse& v, bool plus) {
  logging::RecordWriter w(out, plus);
  w.Field("Index", v.Index)
      .Field("DocType", v.DocType)
      .Field("ID", v.ID)
      .Field("Version", v.Version)
      .Field("Result", v.Result)
      .Field("Status", v.Status)
      .Field("Shards", v.Shards);
  w.Close();
}

}  // namespace search_store
