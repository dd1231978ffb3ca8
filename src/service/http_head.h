// The head of an HTTP/1.x request (request line and header lines), read
// with a bound on every part before any of it is kept by the server: the
// servers' connections read heads through this and hand the library only a
// head it accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace service {

// Lines are counted with their CRLF, as the library counts them: it refuses
// longer request lines (414) and header lines (400) than the defaults too.
struct HeadLimits {
  // The request line; longer: 414.
  std::size_t maxRequestLine = 8 * 1024;
  // One header line; longer: 431.
  std::size_t maxHeaderLine = 8 * 1024;
  // The whole head, from the request line to the blank line; longer: 431.
  std::size_t maxHead = 64 * 1024;
  // Header lines; more: 431.
  std::size_t maxHeaders = 100;
};

// Views into the bytes given to the reader.
struct RequestHead {
  std::string_view method;   // a token
  std::string_view target;   // as sent: path and query
  std::string_view path;     // the target up to '?'
  std::string_view version;  // "HTTP/1.0" or "HTTP/1.1"
  // Names as sent, values without the blanks around them.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  // Content-Length when given (all of them equal); UINT64_MAX when it does
  // not fit.
  std::optional<std::uint64_t> contentLength;
  bool transferEncoding = false;  // a Transfer-Encoding header was sent
  std::size_t size = 0;           // bytes of the head, its blank line included
};

// Reads one head from the bytes a connection received so far. Each Scan
// gets every byte since the start of the head: those of the call before
// and any that came since. Scanning resumes where it stopped, so a head
// trickled in a byte at a time costs no more than one sent at once; a line
// over its bound is refused as soon as it is, not when it ends.
class RequestHeadReader {
 public:
  enum class State { kMore, kDone, kRefused };

  explicit RequestHeadReader(const HeadLimits& limits = {}) : limits_(limits) {}

  State Scan(std::string_view received);

  // After kDone: the head, with views into the bytes of the last Scan.
  const RequestHead& Head() const { return head_; }
  // After kRefused: the answer's status (400, 414, 431 or 505).
  int Status() const { return status_; }

 private:
  State Refuse(int status);
  // Parses the whole head once its blank line has come: 0, or the status
  // of the refusal.
  int Parse(std::string_view head);

  HeadLimits limits_;
  State state_ = State::kMore;
  int status_ = 0;
  std::size_t scanned_ = 0;    // bytes looked at
  std::size_t lineStart_ = 0;  // where the current line begins
  std::size_t lines_ = 0;      // whole lines seen
  RequestHead head_;
};

}  // namespace service
