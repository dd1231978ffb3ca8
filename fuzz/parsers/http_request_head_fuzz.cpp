// The request head reader of the service's HTTP servers on arbitrary bytes.
// The first byte sets how the rest arrives (all at once, or in pieces of
// 1 to 255 bytes); the reader must come to the same result either way.
// An accepted head is within its bounds and well formed, and the HTTP
// library, which parses it again to route it, reads the same request.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "service/http_head.h"

namespace {

using service::RequestHeadReader;
using State = RequestHeadReader::State;

// A connection that received `in` and then nothing; answers are dropped.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view in) : in_(in) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t take = std::min(size, in_.size());
    if (take == 0) return -1;
    std::memcpy(ptr, in_.data(), take);
    in_.remove_prefix(take);
    return static_cast<ssize_t>(take);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 2;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view in_;
};

// The library's parse of one request, as its routing sees it.
class Library final : public httplib::Server {
 public:
  Library() {
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      routed = true;
      method = req.method;
      target = req.target;
      version = req.version;
      headers = req.headers.size();
      return HandlerResponse::Handled;
    });
  }
  void Parse(std::string_view head) {
    MemoryStream strm(head);
    bool closed = false;
    process_request(strm, true, closed, [](httplib::Request&) {});
  }
  bool routed = false;
  std::string method, target, version;
  std::size_t headers = 0;
};

bool IsLibraryMethod(std::string_view m) {
  for (std::string_view known :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"}) {
    if (m == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const service::HeadLimits limits;

  RequestHeadReader whole(limits);
  const State state = whole.Scan(in);
  if (step != 0) {
    RequestHeadReader pieces(limits);
    State got = State::kMore;
    for (std::size_t n = std::min(step, in.size()); got == State::kMore; n += step) {
      got = pieces.Scan(in.substr(0, std::min(n, in.size())));
      if (n >= in.size()) break;
    }
    FUZZ_CHECK(got == state);
    if (state == State::kRefused) FUZZ_CHECK(pieces.Status() == whole.Status());
    if (state == State::kDone) FUZZ_CHECK(pieces.Head().size == whole.Head().size);
  }

  switch (state) {
    case State::kMore:
      // Never waits for more once a bound has passed.
      FUZZ_CHECK(in.size() <= limits.maxHead);
      return 0;
    case State::kRefused: {
      const int s = whole.Status();
      FUZZ_CHECK(s == 400 || s == 414 || s == 431 || s == 505);
      return 0;
    }
    case State::kDone: break;
  }
  const service::RequestHead& h = whole.Head();
  const std::string_view text = in.substr(0, h.size);
  FUZZ_CHECK(h.size <= in.size() && h.size <= limits.maxHead);
  FUZZ_CHECK(text.ends_with("\r\n\r\n"));
  FUZZ_CHECK(text.find("\r\n") <= limits.maxRequestLine);
  FUZZ_CHECK(!h.method.empty() && !h.target.empty());
  FUZZ_CHECK(h.target.starts_with(h.path));
  FUZZ_CHECK(h.version == "HTTP/1.1" || h.version == "HTTP/1.0");
  FUZZ_CHECK(h.headers.size() <= limits.maxHeaders);
  for (const auto& [name, value] : h.headers) {
    FUZZ_CHECK(!name.empty() && name.find_first_of(" \t:\r\n") == std::string_view::npos);
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string_view::npos);
    FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '));
  }

  // The library answers these itself (400 for a method it does not know or
  // a second '?' in the target; an Expect, a Range) before routing.
  if (!IsLibraryMethod(h.method)) return 0;
  if (h.target.find('?') != h.target.rfind('?')) return 0;
  for (const auto& [name, value] : h.headers) {
    if (name.size() == 6 && strncasecmp(name.data(), "Expect", 6) == 0) return 0;
    if (name.size() == 5 && strncasecmp(name.data(), "Range", 5) == 0) return 0;
  }
  // The library adds headers of its own (the peer's address and port) and
  // leaves out those with an empty value.
  static const std::size_t added = [] {
    Library bare;
    bare.Parse("GET / HTTP/1.1\r\n\r\n");
    return bare.headers;
  }();
  std::size_t withValue = 0;
  for (const auto& field : h.headers) withValue += field.second.empty() ? 0 : 1;
  Library lib;
  lib.Parse(text);
  FUZZ_CHECK(lib.routed);
  FUZZ_CHECK(lib.method == h.method);
  FUZZ_CHECK(lib.target == h.target);
  FUZZ_CHECK(lib.version == h.version);
  FUZZ_CHECK(lib.headers == added + withValue);
  return 0;
}
