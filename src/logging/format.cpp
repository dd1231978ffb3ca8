#include "logging/format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace logging {
namespace {

// Appends v with the given precision for one unit of a Go-style duration,
// trimming trailing zeros of the fraction.
void AppendFraction(Out& out, std::uint64_t whole, std::uint64_t frac, int digits) {
  detail::AppendInt(out, whole);
  if (frac == 0) return;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llu", digits, static_cast<unsigned long long>(frac));
  std::size_t len = std::strlen(buf);
  while (len > 0 && buf[len - 1] == '0') --len;
  out.push_back('.');
  out.append(buf, len);
}

std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

void FormatValue(Out& out, const Excerpt& e, bool /*plus*/) {
  if (e.text.size() <= e.limit) {
    out += e.text;
    return;
  }
  // Back to the start of the character the limit falls in (never a
  // continuation byte 10xxxxxx), so the cut leaves whole characters.
  std::size_t n = e.limit;
  for (std::size_t back = 0;
       n > 0 && back < 4 && (static_cast<unsigned char>(e.text[n]) & 0xC0) == 0x80; ++back) {
    --n;
  }
  out += e.text.substr(0, n);
  out += "\xE2\x80\xA6 (cut, ";  // U+2026, the ellipsis
  detail::AppendInt(out, e.text.size());
  out += " bytes in all)";
}

std::string DurationString(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  bool neg = ns < 0;
  std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (neg) out.push_back('-');
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      detail::AppendInt(out, u);
      out += "ns";
    } else if (u < 1000000ULL) {
      AppendFraction(out, u / 1000, u % 1000, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFraction(out, u / 1000000, u % 1000000, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t secs = u / 1000000000ULL;
  std::uint64_t frac = u % 1000000000ULL;
  std::uint64_t hours = secs / 3600;
  std::uint64_t mins = (secs / 60) % 60;
  secs %= 60;
  if (hours > 0) {
    detail::AppendInt(out, hours);
    out.push_back('h');
  }
  if (hours > 0 || mins > 0) {
    detail::AppendInt(out, mins);
    out.push_back('m');
  }
  AppendFraction(out, secs, frac, 9);
  out.push_back('s');
  return out;
}

void AppendFloat(Out& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto epos = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  if (exp < -4 || exp >= 21) {
    out.append(sci.substr(0, epos));
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    detail::AppendInt(out, a);
    return;
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

void AppendQuoted(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8Length(s, i);
      if (n == 0) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void AppendJsonString(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8Length(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD, the replacement character
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void FormatInto(Out& out, std::string_view format, const Arg* args, std::size_t n) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false;
    std::size_t j = i + 1;
    while (j < format.size() && (format[j] == '+' || format[j] == '#' || format[j] == '-' ||
                                 format[j] == ' ' || format[j] == '0')) {
      if (format[j] == '+') plus = true;
      ++j;
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= n) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    a.write(out, a.ptr, verb, plus && verb == 'v');
  }
  if (next < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      args[k].write(out, args[k].ptr, 'v', false);
    }
    out.push_back(')');
  }
}

void PrintInto(Out& out, const Arg* args, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0 && !args[k].text && !args[k - 1].text) out.push_back(' ');
    args[k].write(out, args[k].ptr, 'v', false);
  }
}

}  // namespace logging
