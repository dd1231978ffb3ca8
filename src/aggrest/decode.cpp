// Reading the insight records from JSON with simdjson's on-demand parser.
//
// The parser walks the text once and hands out values as they come; each
// known key is read straight into its field, so a chunk of files is decoded
// without building a document tree. Values of unknown keys are walked too,
// to reject malformed JSON anywhere in the text.
#include <simdjson.h>

#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "aggrest/jsontext.h"
#include "aggrest/records.h"

namespace aggrest {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Callers size their buffers by kJSONPadding without seeing simdjson. If the library's padding
// differed, the capacity test in DecodeAny would let through buffers of the wrong size, so a
// difference stops the build.
static_assert(kJSONPadding == simdjson::SIMDJSON_PADDING);

// Nesting limit for values of unknown keys (the records themselves are at
// most five levels deep).
constexpr int kMaxDepth = 512;

// The raw token simdjson returns for a number can carry the white space that follows it. It has to
// go before IsJSONNumber, which demands that the grammar cover the whole text.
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
    // False when no digit was consumed, which is how "-", "1." and "1e" fail.
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    // A leading zero ends the integer part. For "01" the index stays at 1, neither a point nor an
    // exponent follows, and the final length check refuses the text.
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
  // Folding ASCII letters keeps the length, so texts of different length cannot match.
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
  // Each round compares 16 bytes with both characters and gets one mask bit per byte. For a block
  // starting abc" the lowest set bit is 3, so the result is n + 3. The load is the unaligned one
  // because a string can start at any address.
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

// Describes how a record type is read: its name and type for messages, its keys, and Set, which
// reads the value of the key at index i. Only declared here, so using Reader on a type without a
// specialization fails to compile. A type read through List needs listType as well.
template <class T>
struct Schema;

// Walks one document and fills a record. The reading methods return true to go on and false to
// stop, and false means err has been set; callers pass it straight up. Fields maps keys to indices
// and calls the record's Schema, whose Set calls back into the method for the value's type, so
// nested records recurse through Object, List and FileList. A null counts as success. After a
// failure the record may be partly filled.
class Reader {
 public:
  errors::Err err;
  bool filesSeen = false;  // whether a top-level "files" list was read

  template <class T>
  bool Fields(od::object& obj, T& out);
  template <class T>
  bool Object(od::value& v, T& out);
  template <class T>
  bool List(od::value& v, std::vector<T>& out);
  bool FileList(od::value& v, std::vector<FileJSON>& out);
  bool EFLID(od::value& v, std::array<std::int64_t, 3>& out);

  bool Str(od::value& v, std::string& out) {
    // The raw string points just after the opening quote in the input, still escaped. Text without
    // a backslash is therefore copied in one step, and assign can reuse the buffer out already
    // has.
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
    // get stores into out only on success, so when NumSlow accepts a null the field keeps its
    // value.
    error_code e = v.get_uint64().get(out);
    return e == simdjson::SUCCESS || NumSlow(v, e, type);
  }
  bool U32(od::value& v, std::uint32_t& out, std::string_view type = "uint32") {
    std::uint64_t u;
    error_code e = v.get_uint64().get(u);
    if (e != simdjson::SUCCESS) return NumSlow(v, e, type);
    // Read as 64 bits first, then narrowed: 4294967295 fits, while 4294967296 is reported as a
    // number that cannot go into the field. out is not touched in that case.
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
    // INCORRECT_TYPE covers another type, a null and a misspelt literal alike; Mismatch tells them
    // apart.
    if (e != simdjson::INCORRECT_TYPE) return Malformed(e);
    return Mismatch(v, od::json_type::boolean, "bool");
  }
  bool Mode(od::value& v, FileMode& out) {
    // Starts from the present mode because U32 succeeds without writing on null; an uninitialized
    // m would then end up in out.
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

  // Stores views, not copies. Fields passes the constant strings of a Schema, which live as long
  // as the program, and calls this before each Set, so a message names the innermost record and
  // key being read.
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

// Decides what a refused value means. The parser judges the type by the value's first character,
// so the literal itself still has to be checked: null passes and leaves the field alone, while nul
// is malformed. A well-formed value of another type gives the "cannot unmarshal" message.
bool Reader::Mismatch(od::value& v, od::json_type wanted, std::string_view type) {
  od::json_type t;
  if (error_code e = v.type().get(t)) return Malformed(e);
  if (t == od::json_type::null) {
    bool isNull = false;
    if (v.is_null().get(isNull) != simdjson::SUCCESS || !isNull) return Malformed("bad literal");
    return true;
  }
  std::string what(KindName(t));
  if (t == od::json_type::number) {
    std::string_view tok = TrimRight(v.raw_json_token());
    // A token that is no JSON number at all is a syntax error, not a type error, so the grammar is
    // checked before the message quotes it.
    if (!IsJSONNumber(tok)) return Malformed("bad number");
    what.append(" ").append(tok);
  } else if (t == wanted) {
    // Right type, but the reader refused it: a broken literal such as tru.
    return Malformed("bad literal");
  }
  // For 1.5 under gid this reads: json: cannot unmarshal number 1.5 into field FileJSON.gid of
  // type uint32.
  err = errors::Plain("json: cannot unmarshal " + what + " into field " + std::string(record_) +
                      "." + std::string(key_) + " of type " + std::string(type));
  return false;
}

// Can return true: a null arrives here as INCORRECT_TYPE and Mismatch accepts it. Other codes mean
// broken text.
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

// Like NumSlow, returns true for a null, and out then keeps its content.
bool Reader::StrSlow(od::value& v, std::string& out, error_code e) {
  (void)out;
  if (e == simdjson::INCORRECT_TYPE) return Mismatch(v, od::json_type::string, "string");
  return Malformed(e);
}

// plain is the offset of the first backslash, where the search for the end resumes. A backslash
// skips two bytes so that an escaped quote does not end the string: for a\"b" the offset goes 1,
// 3, 4, and the first four bytes are unescaped.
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

// The key is a view into the input when it has no escape, otherwise into keyScratch_, which the
// next escaped key overwrites, nested ones included. Use it before reading the field's value;
// Fields does so by turning it into an index first.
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

// Checks a value completely and stores nothing. The parser is lazy and would step over a malformed
// part without reporting it, so each scalar is looked at and each container is walked to its end.
bool Reader::Skip(od::value& v, int depth) {
  // Bounds the recursion, and with it the stack. Fields starts at depth 1, so 512 nested arrays
  // pass if the innermost is empty, while an element inside that one would be at depth 513 and
  // fails.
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
        // The key itself is not needed; reading it rejects a bad escape in it.
        if (!Key(f, key)) return false;
        if (!Skip(f.value(), depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::number: {
      // Only the grammar is checked, without converting, so a number such as 1e999 passes under an
      // unknown key although no field could hold it.
      return IsJSONNumber(TrimRight(v.raw_json_token())) || Malformed("bad number");
    }
    case od::json_type::string: {
      // Goes through Str so that a bad escape is found here too; the text is thrown away.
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

// Returns the index of key in keys, or -1. The expected position is tried first, then all keys
// exactly, and only then without regard to ASCII case, so an exact spelling wins wherever it
// stands in the list. exact tells the caller which kind of match it was.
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

// Reads the members of an object into out; keys that are absent leave their fields as they are.
// When a key repeats, the later value wins, except that a spelling differing in case cannot
// replace an exact one. Both {"size":1,"Size":2} and {"Size":2,"size":1} therefore give 1.
template <class T>
bool Reader::Fields(od::object& obj, T& out) {
  using S = Schema<T>;
  // exactSeen has one bit per key, so a record with a 33rd key would need a wider mask.
  static_assert(S::keys.size() <= 32);
  std::uint32_t exactSeen = 0;  // fields set by a key that matched exactly
  std::size_t hint = 0;
  for (auto item : obj) {
    if (error_code e = item.error()) return Malformed(e);
    // By reference: copying the field out costs a store-forwarding stall per key.
    od::field& f = item.value_unsafe();
    std::string_view key;
    if (!Key(f, key)) return false;
    bool exact;
    int i = MatchKey(S::keys, key, hint, exact);
    if (i < 0) {
      // Unknown keys are checked but leave hint alone, so the next known key is still found at the
      // first try.
      if (!Skip(f.value(), 1)) return false;
      continue;
    }
    // Has to come before Set, which may fail and then builds its message from these names.
    At(S::name, S::keys[i]);
    const std::uint32_t bit = 1u << i;
    if (exact) {
      exactSeen |= bit;
      // After the last key this equals the number of keys; MatchKey tests the range before using
      // it.
      hint = static_cast<std::size_t>(i) + 1;
    } else if (exactSeen & bit) {
      // An exact key already set this field; a differently-cased duplicate
      // is still checked but does not override it.
      T ignored{};
      if (!S::Set(*this, ignored, i, f.value())) return false;
      continue;
    }
    if (!S::Set(*this, out, i, f.value())) return false;
  }
  return true;
}

// Does not reset out first. A null leaves it as it was, and an object whose key appears twice is
// merged: the second one overwrites only the fields it names.
template <class T>
bool Reader::Object(od::value& v, T& out) {
  od::object o;
  error_code e = v.get_object().get(o);
  if (e == simdjson::INCORRECT_TYPE) return Mismatch(v, od::json_type::object, Schema<T>::type);
  if (e) return Malformed(e);
  return Fields(o, out);
}

// Replaces the content of out, so of two lists under the same key the last one stays. A null
// element is accepted by Object and leaves a default record in its place, so [null] gives one
// element, not none.
template <class T>
bool Reader::List(od::value& v, std::vector<T>& out) {
  od::array a;
  error_code e = v.get_array().get(a);
  if (e == simdjson::INCORRECT_TYPE) {
    bool isNull = false;
    // Checked here because Mismatch would accept the null and leave the old elements standing. A
    // misspelt null fails this test and is reported by Mismatch.
    if (v.is_null().get(isNull) == simdjson::SUCCESS && isNull) {
      out.clear();  // a null list is an empty one
      return true;
    }
    return Mismatch(v, od::json_type::array, Schema<T>::listType);
  }
  if (e) return Malformed(e);
  out.clear();
  for (auto item : a) {
    if (error_code ie = item.error()) return Malformed(ie);
    od::value& ev = item.value_unsafe();
    out.emplace_back();
    if (!Object(ev, out.back())) return false;
  }
  return true;
}

// Brings a reused element back to its default state while its strings keep their buffers, which
// clear() does not release. Every field has to be listed: one left out would show the value of an
// earlier file whenever the JSON lacks its key. A new field therefore belongs here as well as in
// the Schema.
void Reset(FileJSON& f) {
  f.EFLID = {};
  f.FileID.clear();
  f.ParentID.clear();
  f.VolumeID.clear();
  f.LastFullRunID = 0;
  f.ScannerRunID = 0;
  f.RunID = 0;
  f.Name.clear();
  f.IsDir = false;
  f.DeviceID = 0;
  f.Inode = 0;
  f.NumLink = 0;
  f.Mode = FileMode{};
  f.UID.clear();
  f.UserName.clear();
  f.GID = 0;
  f.RDeviceID = 0;
  f.Size = 0;
  f.BlockSize = 0;
  f.Blocks = 0;
  f.Type.clear();
  f.AccessTime = 0;
  f.ModifiedTime = 0;
  f.CTime = 0;
  f.Action.clear();
}

// Works like List, but overwrites the elements already in out instead of clearing them. Returning
// early on an error skips the final resize, so out can then hold new files followed by old ones
// and must not be used.
bool Reader::FileList(od::value& v, std::vector<FileJSON>& out) {
  od::array a;
  error_code e = v.get_array().get(a);
  if (e == simdjson::INCORRECT_TYPE) {
    bool isNull = false;
    if (v.is_null().get(isNull) == simdjson::SUCCESS && isNull) {
      out.clear();
      return true;
    }
    return Mismatch(v, od::json_type::array, "[]aggrest.FileJSON");
  }
  if (e) return Malformed(e);
  // Elements left from an earlier decode are reset and reused, so their
  // string buffers are too.
  std::size_t n = 0;
  for (auto item : a) {
    if (error_code ie = item.error()) return Malformed(ie);
    od::value& ev = item.value_unsafe();
    // n counts the elements read so far. With five elements left over and three in the text, all
    // three are reused; with seven in the text, the last two are appended.
    if (n < out.size()) {
      Reset(out[n]);
    } else {
      out.emplace_back();
    }
    if (!Object(ev, out[n])) return false;
    ++n;
  }
  // Drops the leftovers of a longer earlier list, which would otherwise pass for files of this
  // one.
  out.resize(n);
  return true;
}

// Reads exactly three numbers from a list of any length: [7,8] gives 7, 8, 0, and [1,2,3,4] gives
// 1, 2, 3 with the fourth only checked for syntax. A null in place of the list leaves out
// unchanged, and a null element leaves its slot unchanged.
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
  // Fills the slots the list did not reach, so that a repeated, shorter list does not keep numbers
  // of the first.
  for (; n < out.size(); ++n) out[n] = 0;
  return true;
}

// ---- Schemas: JSON keys in declaration order and how each is read. --------

template <>
struct Schema<volumeInfo> {
  static constexpr std::string_view name = "volumeInfo";
  static constexpr std::string_view type = "aggrest.volumeInfo";
  static constexpr std::array<std::string_view, 13> keys = {
      "volumeID",       "fileID",       "serverName",   "volumeName", "poolName",
      "files",          "size",         "notInUseSize", "usedSize",   "lastScannedTime",
      "is_incremental", "scannerrunid", "runid"};
  // i is a position in keys, so the case numbers have to follow that list: inserting a key in the
  // middle shifts every case after it. The same holds for the other specializations with a switch.
  static bool Set(Reader& r, volumeInfo& o, int i, od::value& v) {
    switch (i) {
      case 0: return r.Str(v, o.ID);
      case 1: return r.Str(v, o.FileID);
      case 2: return r.Str(v, o.ServerName);
      case 3: return r.Str(v, o.Name);
      case 4: return r.Str(v, o.PoolName);
      case 5: return r.U64(v, o.Files);
      case 6: return r.U64(v, o.Size);
      case 7: return r.U64(v, o.NotInUseSize);
      case 8: return r.U64(v, o.UsedSize);
      case 9: return r.I64(v, o.LastScannedTime);
      case 10: return r.Bool(v, o.IsIncr);
      case 11: return r.U32(v, o.ScannerRunID);
      case 12: return r.U32(v, o.RunID);
    }
    return true;
  }
};

template <>
struct Schema<FileJSON> {
  static constexpr std::string_view name = "FileJSON";
  static constexpr std::string_view type = "aggrest.FileJSON";
  // The order matters for speed only: a producer writing its keys in this order has each one found
  // with a single comparison.
  static constexpr std::array<std::string_view, 25> keys = {
      "efl_id",       "fileid",     "parentid",     "volid",   "lastfullrunid",
      "scannerrunid", "runid",      "fileName",     "isDir",   "dev",
      "inode",        "num_link",   "filemode",     "uid",     "user_name",
      "gid",          "rdev",       "size",         "blksize", "blocks",
      "fileType",     "accessTime", "modifiedTime", "ctime",   "action"};
  static bool Set(Reader& r, FileJSON& o, int i, od::value& v) {
    switch (i) {
      case 0: return r.EFLID(v, o.EFLID);
      case 1: return r.Str(v, o.FileID);
      case 2: return r.Str(v, o.ParentID);
      case 3: return r.Str(v, o.VolumeID);
      case 4: return r.U32(v, o.LastFullRunID);
      case 5: return r.U32(v, o.ScannerRunID);
      case 6: return r.U32(v, o.RunID);
      case 7: return r.Str(v, o.Name);
      case 8: return r.Bool(v, o.IsDir);
      case 9: return r.U64(v, o.DeviceID);
      case 10: return r.U64(v, o.Inode);
      case 11: return r.U64(v, o.NumLink);
      // Mode reads the number as 32 bits and wraps it in FileMode; messages name that type.
      case 12: return r.Mode(v, o.Mode);
      case 13: return r.Str(v, o.UID);
      case 14: return r.Str(v, o.UserName);
      case 15: return r.U32(v, o.GID);
      case 16: return r.U64(v, o.RDeviceID);
      // Device and inode numbers use the full unsigned 64-bit range, so a negative one is refused.
      case 17: return r.I64(v, o.Size);
      case 18: return r.I64(v, o.BlockSize);
      case 19: return r.I64(v, o.Blocks);
      case 20: return r.Str(v, o.Type);
      case 21: return r.I64(v, o.AccessTime);
      case 22: return r.I64(v, o.ModifiedTime);
      case 23: return r.I64(v, o.CTime);
      case 24: return r.Str(v, o.Action);
    }
    return true;
  }
};

template <>
struct Schema<fileChunks> {
  static constexpr std::string_view name = "fileChunks";
  static constexpr std::string_view type = "aggrest.fileChunks";
  static constexpr std::array<std::string_view, 3> keys = {"volumeID", "chunkNo", "files"};
  static bool Set(Reader& r, fileChunks& o, int i, od::value& v) {
    switch (i) {
      case 0: return r.Str(v, o.VolumeID);
      case 1: return r.I64(v, o.ChunkNo);
      // The flag is set before reading and also for a null list. DecodePadded needs it to tell a
      // list that was read from one that was absent.
      case 2: r.filesSeen = true; return r.FileList(v, o.Files);
    }
    return true;
  }
};

template <>
struct Schema<ScannerStatus> {
  static constexpr std::string_view name = "ScannerStatus";
  static constexpr std::string_view type = "aggrest.ScannerStatus";
  static constexpr std::array<std::string_view, 10> keys = {
      "agentName",    "volumeID",  "volumeName", "lastScannedTime", "runid",
      "scannerrunid", "startTime", "endTime",    "status",          "description"};
  static bool Set(Reader& r, ScannerStatus& o, int i, od::value& v) {
    switch (i) {
      case 0: return r.Str(v, o.AgentName);
      case 1: return r.Str(v, o.VolumeID);
      case 2: return r.Str(v, o.VolumeName);
      case 3: return r.I64(v, o.LastScannedTime);
      case 4: return r.U32(v, o.RunID);
      case 5: return r.U32(v, o.ScannerRunID);
      case 6: return r.I64(v, o.StartTime);
      case 7: return r.I64(v, o.EndTime);
      case 8: return r.Str(v, o.Status);
      case 9: return r.Str(v, o.Description);
    }
    return true;
  }
};

template <>
struct Schema<VolumeScanStatusUpdate> {
  static constexpr std::string_view name = "VolumeScanStatusUpdate";
  static constexpr std::string_view type = "aggrest.VolumeScanStatusUpdate";
  // No volume key is listed, so a volumeID in the text is checked by Skip and dropped.
  static constexpr std::array<std::string_view, 5> keys = {"agentName", "scannerrunid", "endTime",
                                                           "status", "description"};
  static bool Set(Reader& r, VolumeScanStatusUpdate& o, int i, od::value& v) {
    switch (i) {
      case 0: return r.Str(v, o.AgentName);
      case 1: return r.U32(v, o.ScannerRunID);
      case 2: return r.I64(v, o.EndTime);
      case 3: return r.Str(v, o.Status);
      case 4: return r.Str(v, o.Description);
    }
    return true;
  }
};

template <>
struct Schema<VolMetadataUpdate> {
  static constexpr std::string_view name = "VolMetadataUpdate";
  static constexpr std::string_view type = "aggrest.VolMetadataUpdate";
  static constexpr std::array<std::string_view, 8> keys = {
      "volumeID", "serverName", "volumeName",   "poolName",
      "files",    "usedSize",   "scannerrunid", "runid"};
  static bool Set(Reader& r, VolMetadataUpdate& o, int i, od::value& v) {
    switch (i) {
      case 0: return r.Str(v, o.ID);
      case 1: return r.Str(v, o.ServerName);
      case 2: return r.Str(v, o.Name);
      case 3: return r.Str(v, o.PoolName);
      case 4: return r.U64(v, o.Files);
      // The JSON key is usedSize, but the field is Size; volumeInfo stores the same key in
      // UsedSize and has a separate size.
      case 5: return r.U64(v, o.Size);
      case 6: return r.U32(v, o.ScannerRunID);
      case 7: return r.U32(v, o.RunID);
    }
    return true;
  }
};

template <>
struct Schema<TotalStruct> {
  static constexpr std::string_view name = "TotalStruct";
  static constexpr std::string_view type = "aggrest.TotalStruct";
  static constexpr std::array<std::string_view, 2> keys = {"value", "relation"};
  static bool Set(Reader& r, TotalStruct& o, int i, od::value& v) {
    switch (i) {
      // Read as a double, so both 12 and 12.5 are accepted.
      case 0: return r.F64(v, o.Value);
      case 1: return r.Str(v, o.Relation);
    }
    return true;
  }
};

template <>
struct Schema<LatestFullRun::Hit> {
  static constexpr std::string_view name = "Hit";
  static constexpr std::string_view type = "struct";
  // Used by List in its message when hits is not an array; no other record here is read through
  // List.
  static constexpr std::string_view listType = "[]struct";
  static constexpr std::array<std::string_view, 1> keys = {"_source"};
  // With a single key the index can only be 0, so it is left unnamed. A second key would need a
  // switch.
  static bool Set(Reader& r, LatestFullRun::Hit& o, int, od::value& v) {
    return r.Object(v, o.Source);
  }
};

template <>
struct Schema<LatestFullRun::HitList> {
  static constexpr std::string_view name = "Hits";
  static constexpr std::string_view type = "struct";
  static constexpr std::array<std::string_view, 2> keys = {"total", "hits"};
  static bool Set(Reader& r, LatestFullRun::HitList& o, int i, od::value& v) {
    switch (i) {
      case 0: return r.Object(v, o.Total);
      case 1: return r.List(v, o.Hits);
    }
    return true;
  }
};

template <>
struct Schema<LatestFullRun::LatestAgg> {
  static constexpr std::string_view name = "Latest";
  static constexpr std::string_view type = "struct";
  static constexpr std::array<std::string_view, 1> keys = {"hits"};
  static bool Set(Reader& r, LatestFullRun::LatestAgg& o, int, od::value& v) {
    return r.Object(v, o.Hits);
  }
};

template <>
struct Schema<LatestFullRun::Aggs> {
  static constexpr std::string_view name = "Aggregations";
  static constexpr std::string_view type = "struct";
  static constexpr std::array<std::string_view, 1> keys = {"latest"};
  static bool Set(Reader& r, LatestFullRun::Aggs& o, int, od::value& v) {
    return r.Object(v, o.Latest);
  }
};

template <>
struct Schema<LatestFullRun> {
  static constexpr std::string_view name = "LatestFullRun";
  static constexpr std::string_view type = "aggrest.LatestFullRun";
  // Together with the records above, this reads the path aggregations, latest, hits, hits,
  // _source; each step is one Object or List call, and other keys on the way are only checked.
  static constexpr std::array<std::string_view, 1> keys = {"aggregations"};
  static bool Set(Reader& r, LatestFullRun& o, int, od::value& v) {
    return r.Object(v, o.Aggregations);
  }
};

template <>
struct Schema<StatReponse::HitList> {
  static constexpr std::string_view name = "Hits";
  static constexpr std::string_view type = "struct";
  // Only the total is kept; a list of hits beside it is walked for syntax and not stored.
  static constexpr std::array<std::string_view, 1> keys = {"total"};
  static bool Set(Reader& r, StatReponse::HitList& o, int, od::value& v) {
    return r.Object(v, o.Total);
  }
};

template <>
struct Schema<StatReponse::Sum> {
  static constexpr std::string_view name = "Usedsize";
  static constexpr std::string_view type = "struct";
  static constexpr std::array<std::string_view, 1> keys = {"value"};
  // A null sum is accepted and leaves the value the record had after its reset.
  static bool Set(Reader& r, StatReponse::Sum& o, int, od::value& v) { return r.F64(v, o.Value); }
};

template <>
struct Schema<StatReponse::Aggs> {
  static constexpr std::string_view name = "Aggregations";
  static constexpr std::string_view type = "struct";
  static constexpr std::array<std::string_view, 1> keys = {"usedsize"};
  static bool Set(Reader& r, StatReponse::Aggs& o, int, od::value& v) {
    return r.Object(v, o.UsedSize);
  }
};

template <>
struct Schema<StatReponse> {
  static constexpr std::string_view name = "StatReponse";
  static constexpr std::string_view type = "aggrest.StatReponse";
  // Both parts are optional: when either is absent, its fields stay at their defaults and decoding
  // still succeeds.
  static constexpr std::array<std::string_view, 2> keys = {"hits", "aggregations"};
  static bool Set(Reader& r, StatReponse& o, int i, od::value& v) {
    switch (i) {
      case 0: return r.Object(v, o.Hits);
      case 1: return r.Object(v, o.Aggregations);
    }
    return true;
  }
};

// ---- Entry points ------------------------------------------------------------

template <class T>
void ResetRecord(T& out) {
  // Without this, a key absent from the text would leave the value of an earlier decode in a
  // record the caller reuses.
  out = T{};
}
// The file list keeps its elements for reuse; the reader resets them.
void ResetRecord(fileChunks& out) {
  // Files is left out on purpose, so a new field of fileChunks has to be reset here by hand.
  // FileList or the end of DecodePadded removes stale elements.
  out.VolumeID.clear();
  out.ChunkNo = 0;
}

// Decodes len bytes at data, of which capacity bytes must be readable, padding included. It
// indexes the text, resets out, reads the top-level object and checks that nothing follows it.
// Text that fails the first step leaves out untouched; a later error leaves it reset or partly
// filled.
template <class T>
errors::Err DecodePadded(const char* data, std::size_t len, std::size_t capacity, T& out) {
  // Kept per thread and record type so that its buffers are reused. A parser serves one document
  // at a time, so decoding the same type again from inside this function would invalidate doc.
  thread_local od::parser parser;
  // Declared outside the repair branch because doc keeps pointing into it while the fields are
  // read.
  thread_local std::string repaired;

  od::document doc;
  error_code e = parser.iterate(data, len, capacity).get(doc);
  if (e == simdjson::UTF8_ERROR) {
    // Bytes that are not UTF-8 are read as U+FFFD, as the producers' own
    // readers do; outside strings they remain a syntax error.
    repaired.clear();
    // U+FFFD takes three bytes in UTF-8, so the repaired text can be longer than the input. Half
    // as much again is only a first estimate that saves reallocations.
    repaired.reserve(len + len / 2 + kJSONPadding);
    jsontext::ReplaceInvalidUtf8(std::string_view(data, len), repaired);
    // This call guarantees the padding whatever the final size. It must come before data() is
    // taken, since it may move the buffer.
    repaired.reserve(repaired.size() + kJSONPadding);
    e = parser.iterate(repaired.data(), repaired.size(), repaired.capacity()).get(doc);
  }
  Reader r;
  if (e) {
    r.Malformed(e);
    return r.err;
  }
  ResetRecord(out);
  od::object obj;
  e = doc.get_object().get(obj);
  if (e == simdjson::INCORRECT_TYPE) {
    od::json_type t;
    if (doc.type().get(t) != simdjson::SUCCESS) {
      r.Malformed(e);
      return r.err;
    }
    // A top-level null is accepted and gives the reset record, just as a null field leaves its
    // default.
    if (t == od::json_type::null) {
      bool isNull = false;
      if (doc.is_null().get(isNull) != simdjson::SUCCESS || !isNull) {
        r.Malformed("bad literal");
        return r.err;
      }
    } else {
      // For [1] read as a FileJSON: json: cannot unmarshal array into value of type
      // aggrest.FileJSON.
      return errors::Plain("json: cannot unmarshal " + std::string(KindName(t)) +
                           " into value of type " + std::string(Schema<T>::type));
    }
  } else if (e) {
    r.Malformed(e);
    return r.err;
  } else if (!r.Fields(obj, out)) {
    return r.err;
  }
  // The location is out of bounds once the whole text has been consumed. For {} {} it still points
  // at the second object, which makes the text an error.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    r.Malformed("content after the top-level value");
    return r.err;
  }
  if constexpr (std::is_same_v<T, fileChunks>) {
    // ResetRecord kept the old elements for FileList to reuse. If the text had no files key,
    // nothing has replaced them, and they would look like files of this chunk.
    if (!r.filesSeen) out.Files.clear();
  }
  return nullptr;
}

template <class T>
errors::Err DecodeAny(PaddedJSON json, T& out) {
  // Parses in place when the caller's buffer has room for the padding, otherwise copies the text
  // into one that does. The record's strings are copies, so neither buffer is needed after the
  // call.
  if (json.capacity >= json.text.size() + kJSONPadding) {
    return DecodePadded(json.text.data(), json.text.size(), json.capacity, out);
  }
  thread_local std::string copy;
  copy.clear();
  // Reserving before the append makes room for text and padding at once. The buffer stays with the
  // thread, so later texts of similar size need no allocation.
  copy.reserve(json.text.size() + kJSONPadding);
  copy.append(json.text);
  return DecodePadded(copy.data(), copy.size(), copy.capacity(), out);
}

}  // namespace

// A plain view says nothing about the bytes after its end, so these overloads pass capacity 0,
// which always leads to the padded copy.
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

// These overloads avoid the copy when capacity, counted from the start of the text, covers the
// text plus kJSONPadding. The caller vouches that those bytes are readable, since the parser may
// read past the end of the text.
errors::Err Decode(PaddedJSON json, volumeInfo& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, FileJSON& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, fileChunks& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, ScannerStatus& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, VolumeScanStatusUpdate& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, VolMetadataUpdate& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, TotalStruct& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, LatestFullRun& out) { return DecodeAny(json, out); }
errors::Err Decode(PaddedJSON json, StatReponse& out) { return DecodeAny(json, out); }

}  // namespace aggrest
