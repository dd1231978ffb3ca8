#include "service/http_head.h"

#include <charconv>
#include <limits>

namespace service {
namespace {

// tchar of RFC 9110: the characters of a method or a header name.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
  }
  return true;
}

// A decimal length; UINT64_MAX when it does not fit. Empty or anything but
// digits: nullopt.
std::optional<std::uint64_t> ParseLength(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

RequestHeadReader::State RequestHeadReader::Refuse(int status) {
  status_ = status;
  state_ = State::kRefused;
  return state_;
}

RequestHeadReader::State RequestHeadReader::Scan(std::string_view received) {
  if (state_ != State::kMore) return state_;
  // Each byte is judged by the bytes up to it alone, so that where the
  // received bytes were cut makes no difference.
  for (; scanned_ < received.size(); ++scanned_) {
    const std::size_t at = scanned_;
    if (received[at] != '\n') {
      // The line has at least this many bytes, its LF still to come.
      const std::size_t atLeast = at - lineStart_ + 2;
      if (lines_ == 0 && atLeast > limits_.maxRequestLine) return Refuse(414);
      if (lines_ > 0 && atLeast > limits_.maxHeaderLine) return Refuse(431);
      if (at + 1 > limits_.maxHead) return Refuse(431);
      continue;
    }
    // A whole line, within its bound (its last byte but one passed the
    // check above). It must end in CRLF; a CR elsewhere in it is refused
    // when the head is parsed.
    if (at == lineStart_ || received[at - 1] != '\r') return Refuse(400);
    if (at + 1 > limits_.maxHead) return Refuse(431);
    const bool blank = at + 1 - lineStart_ == 2;
    const bool requestLine = lines_ == 0;
    ++lines_;
    lineStart_ = at + 1;
    if (blank) {
      if (requestLine) return Refuse(400);  // no request line
      scanned_ = at + 1;
      head_.size = scanned_;
      if (const int status = Parse(received.substr(0, head_.size)); status != 0) {
        return Refuse(status);
      }
      state_ = State::kDone;
      return state_;
    }
    // Header lines, the blank line not counted.
    if (lines_ - 1 > limits_.maxHeaders) return Refuse(431);
  }
  return State::kMore;
}

int RequestHeadReader::Parse(std::string_view head) {
  auto nextLine = [&head]() {
    const std::size_t crlf = head.find("\r\n");
    const std::string_view line = head.substr(0, crlf);
    head.remove_prefix(crlf + 2);
    return line;
  };

  // method SP request-target SP HTTP-version
  std::string_view line = nextLine();
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return 400;
  head_.method = line.substr(0, sp1);
  head_.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head_.version = line.substr(sp2 + 1);
  if (!IsToken(head_.method) || head_.target.empty()) return 400;
  // Visible ASCII; no fragment (a client never sends one, and the library
  // would route by the path without it).
  for (unsigned char c : head_.target) {
    if (c <= ' ' || c >= 0x7f || c == '#') return 400;
  }
  head_.path = head_.target.substr(0, head_.target.find('?'));
  const std::string_view v = head_.version;
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[5] < '0' || v[5] > '9' || v[6] != '.' ||
      v[7] < '0' || v[7] > '9') {
    return 400;
  }
  if (v != "HTTP/1.1" && v != "HTTP/1.0") return 505;

  // field-name ":" OWS field-value OWS; no folded lines.
  while ((line = nextLine()).size() > 0) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 400;
    const std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return 400;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
    for (unsigned char c : value) {
      if ((c < ' ' && c != '\t') || c == 0x7f) return 400;
    }
    head_.headers.emplace_back(name, value);
    if (EqualsNoCase(name, "Content-Length")) {
      const auto n = ParseLength(value);
      if (!n || (head_.contentLength && *head_.contentLength != *n)) return 400;
      head_.contentLength = n;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      head_.transferEncoding = true;
    }
  }
  return 0;
}

}  // namespace service
