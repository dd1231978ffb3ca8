// URLs of the store's requests: a path percent-encoded segment by segment,
// query values form-encoded.
#include <string>
#include <string_view>

#include "search_store/types.h"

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

}  // namespace search_store
