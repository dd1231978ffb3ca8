#include "search_store/types.h"

#include <simdjson.h>

#include <utility>

namespace search_store {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool AllowedInPath(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '%': return true;
    default: return false;
  }
}

void AppendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xF]);
}

// ---- decoding ------------------------------------------------------------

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

std::string URI::String() const {
  std::string out;
  out.reserve(Scheme.size() + Host.size() + Path.size() + RawQuery.size() + 5);
  out.append(Scheme).append("://").append(Host).push_back('/');
  for (unsigned char c : Path) {
    if (AllowedInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercent(out, c);
    }
  }
  if (!RawQuery.empty()) out.append("?").append(RawQuery);
  return out;
}

void AppendPathSegment(std::string& path, std::string_view segment) {
  if (segment.empty()) return;
  if (!path.empty()) path.push_back('/');
  for (unsigned char c : segment) {
    if (IsUnreserved(c)) {
      path.push_back(static_cast<char>(c));
    } else {
      AppendPercent(path, c);
    }
  }
}

void AppendQueryEscaped(std::string& out, std::string_view value) {
  for (unsigned char c : value) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercent(out, c);
    }
  }
}

errors::Kind Classify(int status, std::string_view type, bool create) {
  using errors::Kind;
  // The error type says more than the status: a closed index answers 400, a
  // write block 403 or 429, an index that exists 400.
  if (type == "resource_already_exists_exception") return Kind::kExists;
  if (type == "es_rejected_execution_exception" ||  // queue full: busy
      type == "cluster_block_exception" ||          // read-only (full disk) or blocked
      type == "index_closed_exception" ||           // an operator reopens it
      type == "unavailable_shards_exception" ||     // a shard not yet allocated
      type == "no_shard_available_action_exception" ||
      type == "process_cluster_event_timeout_exception" || type == "circuit_breaking_exception") {
    return Kind::kTransient;
  }
  if (status == 409) {
    // On a create: the document exists, the intended refusal. Otherwise a
    // concurrent update of the same document, which passes.
    return create ? Kind::kExists : Kind::kTransient;
  }
  switch (status / 100) {
    case 0:  // no answer at all
    case 5: return Kind::kTransient;
    case 4:
      switch (status) {
        case 401:  // credentials or blocks an operator can fix
        case 403:
        case 404:  // an index being created or recreated
        case 408:
        case 425:
        case 429: return Kind::kTransient;
        default: return Kind::kPermanent;  // mapping, parse, bad request
      }
    default: return Kind::kPermanent;  // 1xx or 3xx for a write: nothing sensible to retry
  }
}

std::string UnsuccessfulStatusCodeError::Error() const {
  return logging::Sprintf("Request to open search failed with status: %s and code: %d ",
                          StatusText(code_), code_);
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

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
