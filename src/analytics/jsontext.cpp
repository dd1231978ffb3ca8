/*
 * Appends JSON pieces to a string the caller owns, without building a document tree. Strings are
 * escaped and repaired where their UTF-8 is broken, numbers go through to_chars, and ready-made
 * JSON is parsed as a check before it is copied without blanks. The two functions that can fail do
 * so before they touch the output.
 */
#include "analytics/jsontext.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>

namespace analytics::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Tests the k-th byte after the lead; a sequence cut off by the end of s fails here instead of
  // being read past.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  // The raised lower limit refuses overlong forms, as does the 0x90 for lead byte F0 below.
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // The lowered upper limit stops at U+10FFFF, the last code point.
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Appends one ASCII byte, escaped when JSON requires it.
inline void AppendAscii(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  if (static_cast<unsigned char>(c) < 0x20) {
    out += "\\u00";
    out.push_back(kHex[(c >> 4) & 0xF]);
    out.push_back(kHex[c & 0xF]);
    return;
  }
  out.push_back(c);
}

inline bool NeedsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

// Bytes from run up to i are accepted but not yet copied; they are flushed in one append before an
// escape, a replacement, or the end.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const bool utf8 = simdjson::validate_utf8(s.data(), s.size());
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Once the whole text is known to be valid, non-ASCII bytes need no decoding and simply extend
    // the run.
    if (c < 0x80 || utf8) {
      if (NeedsEscape(c)) {
        out.append(s.data() + run, i - run);
        AppendAscii(out, s[i]);
        run = i + 1;
      }
      ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(s, i);
    // Replaces one byte and resumes at the next, so a cut-off E2 82 gives two replacement
    // characters.
    if (len == 0) {
      out.append(s.data() + run, i - run);
      out += "\\ufffd";
      run = ++i;
    } else {
      i += len;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Separate from AppendInt because values from 2^63 up would turn negative as int64.
void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

errors::Err AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    return errors::Plain(std::isnan(v) ? "json: unsupported value: NaN"
                                       : (v > 0 ? "json: unsupported value: +Inf"
                                                : "json: unsupported value: -Inf"));
  }
  // The longest shortest form, such as -2.2250738585072014e-308, has 24 characters.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
  return nullptr;
}

errors::Err AppendCompact(std::string& out, std::string_view raw) {
  // A full parse proves the text is one well-formed value (and nothing after
  // it); the copy below then only has to drop the blanks between tokens.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element ignored;
  if (auto err = parser.parse(raw.data(), raw.size()).get(ignored)) {
    return errors::Plain(std::string("invalid JSON text: ") + simdjson::error_message(err));
  }
  // Dropping blanks never lengthens the text, so one reservation is enough.
  out.reserve(out.size() + raw.size());
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < raw.size()) {
        out.push_back(raw[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // Reached only outside strings: {"a b": 1} becomes {"a b":1}.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return nullptr;
}

}  // namespace analytics::json
