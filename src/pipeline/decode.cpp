// Reading the insight records from JSON with simdjson's on-demand parser.
//
// The parser walks the text once and hands out values as they come; each
// known key is read straight into its field, so a chunk of files is decoded
// without building a document tree. Values of unknown keys are walked too,
// to reject malformed JSON anywhere in the text.
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pipeline/jsontext.h"
#include "pipeline/record_fields.h"
#include "pipeline/records.h"
#include "pipeline/scratch_pool.h"

namespace pipeline {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

static_assert(kJSONPadding == simdjson::SIMDJSON_PADDING);

// Nesting limit for values of unknown keys (the records themselves are at
// most five levels deep).
constexpr int kMaxDepth = 512;

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// ASCII-only letter-case folding. The standard library readers of other
// languages fold by Unicode simple case folding (where, for instance, the
// Kelvin sign matches 'k'); every key of the records is ASCII, so the two
// differ only for such exotic spellings.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Length of the run of bytes at s before the first quote or backslash.
// s points into a string of the padded input whose closing quote the parser
// has already seen, so the scan ends inside the text, and reading a block
// past that quote stays inside the padding.
std::size_t PlainLength(const char* s) {
  std::size_t n = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  for (;; n += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n));
    const unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash))));
    if (mask != 0) return n + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#else
  while (s[n] != '"' && s[n] != '\\') ++n;
  return n;
#endif
}

std::string_view KindName(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "value";
}

using fields::Table;

class Reader {
 public:
  errors::Err err;
  // Elements a list of records may hold; a longer one fails before any of
  // its records is built (overList then holds its length).
  std::size_t maxList = SIZE_MAX;
  std::size_t overList = 0;
  // The last value read was null (which leaves its field as it was).
  bool wasNull = false;

  // Reads the members of an object into out; seen gets a bit for each
  // field whose key came, valued one for each field a key set (not null).
  template <class T>
  bool Fields(od::object& obj, T& out, std::uint32_t& seen, std::uint32_t& valued);
  template <class T>
  bool Object(od::value& v, T& out);
  template <class T>
  bool List(od::value& v, std::vector<T>& out);
  bool EFLID(od::value& v, std::array<std::int64_t, 3>& out);

  // Reads a value into a field, the way its type asks for.
  bool Read(od::value& v, std::string& out) { return Str(v, out); }
  bool Read(od::value& v, std::uint64_t& out) { return U64(v, out); }
  bool Read(od::value& v, std::uint32_t& out) { return U32(v, out); }
  bool Read(od::value& v, std::int64_t& out) { return I64(v, out); }
  bool Read(od::value& v, double& out) { return F64(v, out); }
  bool Read(od::value& v, bool& out) { return Bool(v, out); }
  bool Read(od::value& v, FileMode& out) { return Mode(v, out); }
  bool Read(od::value& v, std::array<std::int64_t, 3>& out) { return EFLID(v, out); }
  template <class T>
  bool Read(od::value& v, std::vector<T>& out) {
    return List(v, out);
  }
  template <fields::Record T>
  bool Read(od::value& v, T& out) {
    return Object(v, out);
  }

  bool Str(od::value& v, std::string& out) {
    od::raw_json_string raw;
    error_code e = v.get_raw_json_string().get(raw);
    if (e != simdjson::SUCCESS) return StrSlow(v, out, e);
    const char* s = raw.raw();
    const std::size_t n = PlainLength(s);
    if (s[n] == '"') {
      out.assign(s, n);
      return true;
    }
    return Unescape(s, n, out);
  }
  bool U64(od::value& v, std::uint64_t& out, std::string_view type = "uint64") {
    error_code e = v.get_uint64().get(out);
    return e == simdjson::SUCCESS || NumSlow(v, e, type);
  }
  bool U32(od::value& v, std::uint32_t& out, std::string_view type = "uint32") {
    std::uint64_t u;
    error_code e = v.get_uint64().get(u);
    if (e != simdjson::SUCCESS) return NumSlow(v, e, type);
    if (u > 0xFFFFFFFFu) return Mismatch(v, od::json_type::number, type);
    out = static_cast<std::uint32_t>(u);
    return true;
  }
  bool I64(od::value& v, std::int64_t& out) {
    error_code e = v.get_int64().get(out);
    return e == simdjson::SUCCESS || NumSlow(v, e, "int64");
  }
  bool F64(od::value& v, double& out) {
    error_code e = v.get_double().get(out);
    return e == simdjson::SUCCESS || NumSlow(v, e, "float64");
  }
  bool Bool(od::value& v, bool& out) {
    error_code e = v.get_bool().get(out);
    if (e == simdjson::SUCCESS) return true;
    if (e != simdjson::INCORRECT_TYPE) return Malformed(e);
    return Mismatch(v, od::json_type::boolean, "bool");
  }
  bool Mode(od::value& v, FileMode& out) {
    std::uint32_t m = static_cast<std::uint32_t>(out);
    if (!U32(v, m, "aggrest.FileMode")) return false;
    out = FileMode{m};
    return true;
  }

  // Reads and checks a value nobody asked for.
  bool Skip(od::value& v, int depth);
  bool Malformed(error_code e) {
    err = errors::Plain("invalid JSON: " + std::string(simdjson::error_message(e)));
    return false;
  }
  bool Malformed(std::string_view why) {
    err = errors::Plain("invalid JSON: " + std::string(why));
    return false;
  }
  // The value is not of the wanted type: null leaves the field unchanged,
  // anything else fails.
  bool Mismatch(od::value& v, od::json_type wanted, std::string_view type);

  void At(std::string_view record, std::string_view key) {
    record_ = record;
    key_ = key;
  }

 private:
  bool StrSlow(od::value& v, std::string& out, error_code e);
  bool Unescape(const char* s, std::size_t plain, std::string& out);
  bool NumSlow(od::value& v, error_code e, std::string_view type);
  bool Key(od::field& f, std::string_view& key);

  std::string_view record_;  // where the value being read belongs, for messages
  std::string_view key_;
  std::string keyScratch_;  // a key that had to be unescaped
};

bool Reader::Mismatch(od::value& v, od::json_type wanted, std::string_view type) {
  od::json_type t;
  if (error_code e = v.type().get(t)) return Malformed(e);
  if (t == od::json_type::null) {
    bool isNull = false;
    if (v.is_null().get(isNull) != simdjson::SUCCESS || !isNull) return Malformed("bad literal");
    wasNull = true;
    return true;
  }
  std::string what(KindName(t));
  if (t == od::json_type::number) {
    std::string_view tok = TrimRight(v.raw_json_token());
    if (!IsJSONNumber(tok)) return Malformed("bad number");
    what.append(" ").append(tok);
  } else if (t == wanted) {
    // Right type, but the reader refused it: a broken literal such as tru.
    return Malformed("bad literal");
  }
  err = errors::Plain("json: cannot unmarshal " + what + " into field " + std::string(record_) +
                      "." + std::string(key_) + " of type " + std::string(type));
  return false;
}

bool Reader::NumSlow(od::value& v, error_code e, std::string_view type) {
  switch (e) {
    case simdjson::INCORRECT_TYPE:
    case simdjson::NUMBER_OUT_OF_RANGE:
      // Wrong type, or a number that does not fit (negative for an
      // unsigned field, a fraction or exponent for an integer, too large).
      return Mismatch(v, od::json_type::number, type);
    default: return Malformed(e);
  }
}

bool Reader::StrSlow(od::value& v, std::string& out, error_code e) {
  (void)out;
  if (e == simdjson::INCORRECT_TYPE) return Mismatch(v, od::json_type::string, "string");
  return Malformed(e);
}

bool Reader::Unescape(const char* s, std::size_t plain, std::string& out) {
  // The text holds an escape: find the closing quote, then unescape. Escaped
  // surrogates that do not pair up are read as U+FFFD, as the producers' own
  // readers do.
  std::size_t n = plain;
  while (s[n] != '"') n += s[n] == '\\' ? 2 : 1;
  out.clear();
  if (!jsontext::Unescape(std::string_view(s, n), out)) return Malformed("bad escape in string");
  return true;
}

bool Reader::Key(od::field& f, std::string_view& key) {
  const char* raw = f.key().raw();
  const std::size_t n = PlainLength(raw);
  if (raw[n] == '"') {
    key = std::string_view(raw, n);
    return true;
  }
  if (!Unescape(raw, n, keyScratch_)) return false;
  key = keyScratch_;
  return true;
}

bool Reader::Skip(od::value& v, int depth) {
  if (depth > kMaxDepth) return Malformed("nesting too deep");
  od::json_type t;
  if (error_code e = v.type().get(t)) return Malformed(e);
  switch (t) {
    case od::json_type::array: {
      od::array a;
      if (error_code e = v.get_array().get(a)) return Malformed(e);
      for (auto item : a) {
        if (error_code e = item.error()) return Malformed(e);
        od::value& ev = item.value_unsafe();
        if (!Skip(ev, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::object: {
      od::object o;
      if (error_code e = v.get_object().get(o)) return Malformed(e);
      for (auto item : o) {
        if (error_code e = item.error()) return Malformed(e);
        // By reference: copying the field out costs a store-forwarding stall per key.
        od::field& f = item.value_unsafe();
        std::string_view key;
        if (!Key(f, key)) return false;
        if (!Skip(f.value(), depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::number: {
      return IsJSONNumber(TrimRight(v.raw_json_token())) || Malformed("bad number");
    }
    case od::json_type::string: {
      std::string ignored;
      return Str(v, ignored);
    }
    case od::json_type::boolean: {
      bool b;
      if (error_code e = v.get_bool().get(b)) return Malformed(e);
      return true;
    }
    case od::json_type::null: {
      bool isNull = false;
      if (v.is_null().get(isNull) != simdjson::SUCCESS || !isNull) return Malformed("bad literal");
      return true;
    }
  }
  return Malformed("unknown value");
}

template <std::size_t N>
int MatchKey(const std::array<std::string_view, N>& keys, std::string_view key, std::size_t hint,
             bool& exact) {
  // Producers write keys in declaration order, so the key after the last
  // one matched is tried first.
  exact = true;
  if (hint < N && keys[hint] == key) return static_cast<int>(hint);
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  exact = false;
  for (std::size_t i = 0; i < N; ++i) {
    if (EqualFoldASCII(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// Reads the value into field i of out.
template <class T, std::size_t... I>
bool SetField(Reader& r, T& out, int i, od::value& v, std::index_sequence<I...>) {
  bool ok = true;
  (void)((i == static_cast<int>(I) &&
          (ok = r.Read(v, out.*std::get<I>(Table<T>::fields).member), true)) ||
         ...);
  return ok;
}

template <class T>
bool Reader::Fields(od::object& obj, T& out, std::uint32_t& seen, std::uint32_t& valued) {
  constexpr auto& keys = fields::kKeys<T>;
  static_assert(keys.size() <= 32);
  constexpr auto indices = std::make_index_sequence<keys.size()>{};
  std::uint32_t exactSeen = 0;  // fields set by a key that matched exactly
  std::size_t hint = 0;
  for (auto item : obj) {
    if (error_code e = item.error()) return Malformed(e);
    // By reference: copying the field out costs a store-forwarding stall per key.
    od::field& f = item.value_unsafe();
    std::string_view key;
    if (!Key(f, key)) return false;
    bool exact;
    int i = MatchKey(keys, key, hint, exact);
    if (i < 0) {
      if (!Skip(f.value(), 1)) return false;
      continue;
    }
    At(Table<T>::name, keys[i]);
    const std::uint32_t bit = 1u << i;
    seen |= bit;
    if (exact) {
      exactSeen |= bit;
      hint = static_cast<std::size_t>(i) + 1;
    } else if (exactSeen & bit) {
      // An exact key already set this field; a differently-cased duplicate
      // is still checked but does not override it.
      T ignored{};
      if (!SetField(*this, ignored, i, f.value(), indices)) return false;
      continue;
    }
    wasNull = false;
    if (!SetField(*this, out, i, f.value(), indices)) return false;
    if (!wasNull) valued |= bit;
  }
  wasNull = false;  // an object is a value, whatever its members held
  return true;
}

template <class T>
bool Reader::Object(od::value& v, T& out) {
  od::object o;
  error_code e = v.get_object().get(o);
  if (e == simdjson::INCORRECT_TYPE) return Mismatch(v, od::json_type::object, Table<T>::type);
  if (e) return Malformed(e);
  std::uint32_t seen = 0, valued = 0;
  return Fields(o, out, seen, valued);
}

template <class T>
bool Reader::List(od::value& v, std::vector<T>& out) {
  od::array a;
  error_code e = v.get_array().get(a);
  if (e == simdjson::INCORRECT_TYPE) {
    bool isNull = false;
    if (v.is_null().get(isNull) == simdjson::SUCCESS && isNull) {
      out.clear();  // a null list is an empty one
      wasNull = true;
      return true;
    }
    return Mismatch(v, od::json_type::array, "[]" + std::string(Table<T>::type));
  }
  if (e) return Malformed(e);
  if (maxList != SIZE_MAX) {
    // Counted on the parsed structure (the array is rewound afterwards), so
    // a list over the bound costs no record.
    std::size_t count = 0;
    if (error_code ce = a.count_elements().get(count)) return Malformed(ce);
    if (count > maxList) {
      overList = count;
      err = errors::Plain("json: a list of " + std::to_string(count) +
                          " records, more than the bound of " + std::to_string(maxList));
      return false;
    }
  }
  // Elements left from an earlier decode are reset and reused, so their
  // string buffers are too.
  std::size_t n = 0;
  for (auto item : a) {
    if (error_code ie = item.error()) return Malformed(ie);
    od::value& ev = item.value_unsafe();
    if (n < out.size()) {
      fields::Reset(out[n]);
    } else {
      out.emplace_back();
    }
    if (!Object(ev, out[n])) return false;
    ++n;
  }
  out.resize(n);
  return true;
}

bool Reader::EFLID(od::value& v, std::array<std::int64_t, 3>& out) {
  od::array a;
  error_code e = v.get_array().get(a);
  if (e == simdjson::INCORRECT_TYPE) return Mismatch(v, od::json_type::array, "[3]int64");
  if (e) return Malformed(e);
  std::size_t n = 0;
  for (auto item : a) {
    if (error_code ie = item.error()) return Malformed(ie);
    od::value& ev = item.value_unsafe();
    if (n < out.size()) {
      if (!I64(ev, out[n])) return false;
    } else if (!Skip(ev, 1)) {  // numbers beyond the third are ignored
      return false;
    }
    ++n;
  }
  for (; n < out.size(); ++n) out[n] = 0;
  wasNull = false;  // a null among the numbers is not a null list
  return true;
}

// ---- Entry points ------------------------------------------------------------

// Empties the lists of out whose key did not come (a list kept from an
// earlier decode for reuse).
template <class T>
void ClearUnseenLists(T& out, std::uint32_t seen) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          auto& m = out.*std::get<I>(Table<T>::fields).member;
          if constexpr (fields::IsVector<std::remove_cvref_t<decltype(m)>>::value) {
            if (!(seen & (1u << I))) m.clear();
          }
        }(),
        ...);
  }
  (std::make_index_sequence<fields::kCount<T>>{});
}

// Gives back a per-thread buffer that a large text made grow beyond what an
// ordinary one needs.
void GiveBackLarge(std::string& buffer) {
  if (buffer.capacity() > kKeptReaderBytes) std::string().swap(buffer);
}

template <class T>
errors::Err DecodePadded(const char* data, std::size_t len, std::size_t capacity, T& out, Reader& r,
                         PayloadKeys* keys) {
  // Parsers are borrowed for the decode only: the threads that decode are
  // many (every bulk sender), the decodes at one moment few, and a parser's
  // buffers grow with the largest text it read (one grown past
  // kKeptReaderBytes is freed).
  static ScratchPool<od::parser> parsers(
      kKeptParsers, [](const od::parser& p) { return p.capacity() <= kKeptReaderBytes; });
  thread_local std::string repaired;
  // Both end after the document below.
  const auto parser = parsers.Take();
  struct GiveBack {
    ~GiveBack() { GiveBackLarge(repaired); }
  } giveBack;

  od::document doc;
  error_code e = parser->iterate(data, len, capacity).get(doc);
  if (e == simdjson::UTF8_ERROR) {
    // Bytes that are not UTF-8 are read as U+FFFD, as the producers' own
    // readers do; outside strings they remain a syntax error.
    repaired.clear();
    repaired.reserve(len + len / 2 + kJSONPadding);
    jsontext::ReplaceInvalidUtf8(std::string_view(data, len), repaired);
    repaired.reserve(repaired.size() + kJSONPadding);
    e = parser->iterate(repaired.data(), repaired.size(), repaired.capacity()).get(doc);
  }
  if (e) {
    r.Malformed(e);
    return r.err;
  }
  fields::Reset(out);
  std::uint32_t seen = 0, valued = 0;
  od::object obj;
  e = doc.get_object().get(obj);
  if (e == simdjson::INCORRECT_TYPE) {
    od::json_type t;
    if (doc.type().get(t) != simdjson::SUCCESS) {
      r.Malformed(e);
      return r.err;
    }
    if (t == od::json_type::null) {
      bool isNull = false;
      if (doc.is_null().get(isNull) != simdjson::SUCCESS || !isNull) {
        r.Malformed("bad literal");
        return r.err;
      }
    } else {
      return errors::Plain("json: cannot unmarshal " + std::string(KindName(t)) +
                           " into value of type " + std::string(Table<T>::type));
    }
  } else if (e) {
    r.Malformed(e);
    return r.err;
  } else if (!r.Fields(obj, out, seen, valued)) {
    return r.err;
  }
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    r.Malformed("content after the top-level value");
    return r.err;
  }
  ClearUnseenLists(out, seen);
  if (keys != nullptr) *keys = PayloadKeys{seen, valued};
  return nullptr;
}

template <class T>
errors::Err DecodeAny(PaddedJSON json, T& out, Reader& r, PayloadKeys* keys = nullptr) {
  if (json.capacity >= json.text.size() + kJSONPadding) {
    return DecodePadded(json.text.data(), json.text.size(), json.capacity, out, r, keys);
  }
  thread_local std::string copy;
  copy.clear();
  copy.reserve(json.text.size() + kJSONPadding);
  copy.append(json.text);
  errors::Err err = DecodePadded(copy.data(), copy.size(), copy.capacity(), out, r, keys);
  GiveBackLarge(copy);
  return err;
}

template <class T>
errors::Err DecodeAny(PaddedJSON json, T& out, PayloadKeys* keys = nullptr) {
  Reader r;
  return DecodeAny(json, out, r, keys);
}

}  // namespace

errors::Err Decode(std::string_view json, volumeInfo& out) { return DecodeAny({json, 0}, out); }
errors::Err Decode(std::string_view json, FileJSON& out) { return DecodeAny({json, 0}, out); }
errors::Err Decode(std::string_view json, fileChunks& out) { return DecodeAny({json, 0}, out); }
errors::Err Decode(std::string_view json, ScannerStatus& out) { return DecodeAny({json, 0}, out); }
errors::Err Decode(std::string_view json, VolumeScanStatusUpdate& out) {
  return DecodeAny({json, 0}, out);
}
errors::Err Decode(std::string_view json, VolMetadataUpdate& out) {
  return DecodeAny({json, 0}, out);
}
errors::Err Decode(std::string_view json, TotalStruct& out) { return DecodeAny({json, 0}, out); }
errors::Err Decode(std::string_view json, LatestFullRun& out) { return DecodeAny({json, 0}, out); }
errors::Err Decode(std::string_view json, StatReponse& out) { return DecodeAny({json, 0}, out); }

errors::Err Decode(PaddedJSON json, volumeInfo& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, FileJSON& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, fileChunks& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, ScannerStatus& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, VolumeScanStatusUpdate& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, VolumeScanStatusUpdate& out, PayloadKeys& keys) {
  return DecodeAny(json, out, &keys);
}
errors::Err Decode(std::string_view json, VolumeScanStatusUpdate& out, PayloadKeys& keys) {
  return DecodeAny({json, 0}, out, &keys);
}
errors::Err Decode(PaddedJSON json, VolMetadataUpdate& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, TotalStruct& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, LatestFullRun& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, StatReponse& out) { return DecodeAny(json, out); }

ChunkDecode DecodeChunk(PaddedJSON json, fileChunks& out, const ChunkBounds& bounds) {
  using O = ChunkDecode::Outcome;
  if (json.text.size() > bounds.maxBytes) {
    return {O::kTooLarge, json.text.size(),
            errors::Plain("the event's " + std::to_string(json.text.size()) +
                          " bytes are over the bound of " + std::to_string(bounds.maxBytes))};
  }
  Reader r;
  r.maxList = bounds.maxFiles;
  if (errors::Err err = DecodeAny(json, out, r)) {
    if (r.overList > 0) return {O::kTooManyFiles, r.overList, std::move(err)};
    return {O::kMalformed, 0, std::move(err)};
  }
  return {O::kDecoded, out.Files.size(), nullptr};
}

}  // namespace pipeline
