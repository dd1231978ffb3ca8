#include "search_store/jsontext.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace search_store::json {
namespace {

// Bytes that cannot be copied into a JSON string as they are: control
// characters, the quote, the backslash, and every non-ASCII byte (checked
// for valid UTF-8 on the slow path).
constexpr std::array<bool, 256> MakeSpecial() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();

// Writes the escaped form of the byte(s) at s[i], which kSpecial flagged;
// returns the index after them.
std::size_t EscapeAt(char*& p, std::string_view s, std::size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = u[i];
  auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  if (c >= 0x80) {
    const std::size_t len = Utf8Length(u + i, s.size() - i);
    if (len == 0) {
      put("\\ufffd");
      return i + 1;
    }
    if (len == 3 && c == 0xE2 && u[i + 1] == 0x80 && (u[i + 2] == 0xA8 || u[i + 2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript; keep them escaped.
      put(u[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      return i + 3;
    }
    std::memcpy(p, u + i, len);
    p += len;
    return i + len;
  }
  switch (c) {
    case '"': put("\\\""); break;
    case '\\': put("\\\\"); break;
    case '\n': put("\\n"); break;
    case '\r': put("\\r"); break;
    case '\t': put("\\t"); break;
    case '\b': put("\\b"); break;
    case '\f': put("\\f"); break;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      put(std::string_view(esc, sizeof esc));
    }
  }
  return i + 1;
}

}  // namespace

std::size_t Utf8Length(const unsigned char* p, std::size_t n) {
  if (n == 0) return 0;
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

char* WriteString(char* p, std::string_view s) {
  *p++ = '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: store them, then keep as many as are plain.
  // A signed compare below 0x20 flags control characters and every byte
  // from 0x80 up at once.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    const __m128i special = _mm_or_si128(
        _mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      p += 16;
      i += 16;
      continue;
    }
    const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
    p += k;
    i = EscapeAt(p, s, i + k);
  }
#endif
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kSpecial[c]) {
      i = EscapeAt(p, s, i);
    } else {
      *p++ = static_cast<char>(c);
      ++i;
    }
  }
  *p++ = '"';
  return p;
}

void AppendString(std::string& out, std::string_view s) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + StringBound(s.size()), [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(WriteString(buf + old, s) - buf);
  });
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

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
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return nullptr;
}

}  // namespace search_store::json
