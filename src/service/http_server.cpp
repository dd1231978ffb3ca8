#include "service/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logging/format.h"
#include "service/connection_threads.h"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

// Polls one socket until `until`, again after an interruption (the CPU
// profiler's SIGPROF interrupts system calls). >0 ready, 0 time out, <0 error.
int PollUntil(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & events) == 0) return -1;
    return rc;
  }
}

std::string AddressText(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  return text;
}

// A connection's socket with a deadline for reading the current request and
// a time limit for each write. Reads are buffered: the head is read into
// the buffer and checked before the library reads it from there (it reads
// request lines a byte at a time).
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, std::chrono::seconds writeTimeout)
      : fd_(fd), writeTimeout_(writeTimeout) {}

  void SetReadDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  bool Buffered() const { return off_ < buf_.size(); }

  // The bytes received and not yet read, from the start of the next
  // request once Compact has run.
  std::string_view Unread() const { return std::string_view(buf_).substr(off_); }

  // Drops what was read, and the room a large head took.
  void Compact() {
    buf_.erase(0, off_);
    off_ = 0;
    if (buf_.capacity() > 2 * kChunk && buf_.size() <= kChunk) buf_.shrink_to_fit();
  }

  // Receives up to a chunk after the unread bytes. False when the peer
  // closed, the deadline passed or the socket failed.
  bool Receive() {
    if (PollUntil(fd_, POLLIN, deadline_) <= 0) return false;
    const std::size_t had = buf_.size();
    buf_.resize(had + kChunk);
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.data() + had, kChunk, 0);
    } while (n < 0 && errno == EINTR);
    buf_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n > 0;
  }

  bool is_readable() const override { return Buffered() || PollUntil(fd_, POLLIN, deadline_) > 0; }
  bool is_writable() const override {
    return PollUntil(fd_, POLLOUT, Clock::now() + writeTimeout_) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      buf_.clear();
      off_ = 0;
      if (!Receive()) return -1;
    }
    const std::size_t take = std::min(size, buf_.size() - off_);
    std::memcpy(ptr, buf_.data() + off_, take);
    off_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      if (PollUntil(fd_, POLLOUT, Clock::now() + writeTimeout_) <= 0) return -1;
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = AddressText(addr, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = AddressText(addr, port);
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr std::size_t kChunk = 4096;

  const int fd_;
  const std::chrono::seconds writeTimeout_;
  Clock::time_point deadline_ = Clock::now();
  std::string buf_;
  std::size_t off_ = 0;  // bytes of buf_ read
};

// An answer with no body, after which the connection is closed.
std::string ClosingAnswer(int status) {
  const char* reason = "Bad Request";
  switch (status) {
    case 411: reason = "Length Required"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 503: reason = "Service Unavailable"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
  }
  return logging::Sprintf("HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                          status, reason);
}

// Who holds the connection slots. Thread-safe.
class Slots {
 public:
  enum class Kind { kNone, kRegular, kReserved };

  explicit Slots(const ServerLimits& limits)
      : regular_(limits.maxConnections),
        perAddress_(limits.maxPerAddress),
        reserved_(limits.reservedPaths.empty() ? 0 : limits.reservedSlots) {}

  Kind Take(const std::string& address) {
    locking::MutexLock lk(mu_);
    int& held = held_[address];
    if (regularTaken_ < regular_ && held < perAddress_) {
      ++regularTaken_;
      ++held;
      return Kind::kRegular;
    }
    if (held == 0 && reservedTaken_ < reserved_) {
      ++reservedTaken_;
      ++held;
      return Kind::kReserved;
    }
    if (held == 0) held_.erase(address);
    return Kind::kNone;
  }

  void Give(const std::string& address, Kind kind) {
    if (kind == Kind::kNone) return;
    locking::MutexLock lk(mu_);
    --(kind == Kind::kRegular ? regularTaken_ : reservedTaken_);
    if (auto it = held_.find(address); it != held_.end() && --it->second <= 0) held_.erase(it);
  }

 private:
  const int regular_;
  const int perAddress_;
  const int reserved_;
  locking::Mutex mu_;
  int regularTaken_ AGG_GUARDED_BY(mu_) = 0;
  int reservedTaken_ AGG_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, int> held_ AGG_GUARDED_BY(mu_);  // by client address
};

// One thread per connection, owned by the server's queue: shutdown waits
// for all of them and joins them.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { threads_.Start(std::move(fn)); }
  void shutdown() override { threads_.JoinAll(); }

 private:
  ConnectionThreads threads_;
};

class HeldServer final : public httplib::Server {
 public:
  explicit HeldServer(const ServerLimits& limits) : limits_(limits), slots_(limits) {
    set_payload_max_length(limits.maxBody);
    set_write_timeout(limits.writeTimeout);
    new_task_queue = [] { return new ConnectionQueue(); };
  }

 private:
  // How many requests one connection may carry before it is closed.
  static constexpr int kRequestsPerConnection = 100;

  // Replaces the library's connection loop (its thread pool is small and an
  // idle connection holds one of its threads for the whole read time limit).
  bool process_and_close_socket(socket_t sock) override {
    std::string address;
    {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int port = 0;
      if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        address = AddressText(peer, port);
      }
    }
    const Slots::Kind slot = slots_.Take(address);
    if (slot == Slots::Kind::kNone) {
      const std::string busy = ClosingAnswer(503);
      (void)::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      Serve(sock, slot == Slots::Kind::kReserved);
    }
    slots_.Give(address, slot);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  void Serve(int sock, bool reserved) {
    const auto deadline =
        reserved ? std::min(limits_.requestDeadline, kReservedDeadline) : limits_.requestDeadline;
    const auto idle = reserved ? std::min(limits_.idle, kReservedDeadline) : limits_.idle;
    const int requests = reserved ? 1 : kRequestsPerConnection;
    DeadlineStream strm(sock, limits_.writeTimeout);
    for (int n = 1; n <= requests; ++n) {
      if (!strm.Buffered() && !WaitForRequest(sock, idle)) return;
      strm.SetReadDeadline(Clock::now() + deadline);
      const int refused = ReadHead(strm, reserved);
      if (refused < 0) return;  // closed, or the deadline passed
      if (refused > 0) {
        const std::string answer = ClosingAnswer(refused);
        (void)strm.write(answer.data(), answer.size());
        return;
      }
      bool closed = false;
      const bool ok = process_request(strm, n == requests, closed, [](httplib::Request&) {});
      if (!ok || closed) return;
    }
  }

  // Reads the next request's head into the stream's buffer, where the
  // library reads it again: 0 when it may be served, the status of the
  // answer that refuses it, or -1 when the connection closed or the
  // deadline passed first.
  int ReadHead(DeadlineStream& strm, bool reserved) {
    RequestHeadReader reader(limits_.head);
    strm.Compact();
    for (;;) {
      switch (reader.Scan(strm.Unread())) {
        case RequestHeadReader::State::kMore:
          if (!strm.Receive()) return -1;
          continue;
        case RequestHeadReader::State::kRefused: return reader.Status();
        case RequestHeadReader::State::kDone: break;
      }
      break;
    }
    const RequestHead& head = reader.Head();
    if (reserved &&
        std::ranges::find(limits_.reservedPaths, head.path) == limits_.reservedPaths.end()) {
      return 503;
    }
    if (head.transferEncoding) return 411;
    if (head.contentLength && *head.contentLength > limits_.maxBody) return 413;
    return 0;
  }

  // Waits for the first byte of a request while the server runs.
  bool WaitForRequest(int sock, std::chrono::seconds idle) {
    const auto until = Clock::now() + idle;
    while (svr_sock_.load() != INVALID_SOCKET) {
      const auto slice = std::min(until, Clock::now() + std::chrono::milliseconds(100));
      const int rc = PollUntil(sock, POLLIN, slice);
      if (rc != 0) return rc > 0;
      if (Clock::now() >= until) return false;
    }
    return false;
  }

  const ServerLimits limits_;
  Slots slots_;
};

}  // namespace

ServerPtr NewHeldServer(const ServerLimits& limits) { return ServerPtr(new HeldServer(limits)); }

const errors::Err ErrServerClosed = errors::Plain("http: Server closed");

std::expected<ListenAddress, errors::Err> ParseListenAddress(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(
        errors::Plain(logging::Sprintf("address %s: %s", std::string(addr), std::string(why))));
  };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int value = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 ||
      value > 65535) {
    return bad("invalid port");
  }
  return ListenAddress{host.empty() ? std::string("0.0.0.0") : std::string(host), value};
}

void ServerDeleter::operator()(httplib::Server* server) const { delete server; }

ServerRunner::ServerRunner(ServerPtr server, std::function<void()> beforeStop)
    : server_(std::move(server)), beforeStop_(std::move(beforeStop)) {}

ServerRunner::~ServerRunner() { Shutdown(); }

void ServerRunner::Start(std::string_view addr, OnEnd onEnd) {
  auto parsed = ParseListenAddress(addr);
  if (!parsed) {
    onEnd(parsed.error());
    return;
  }
  // The library also sets SO_REUSEPORT, which lets a second server bind a
  // port already in use and share its connections; a taken port must fail.
  // The callback stays with the library's server: it keeps the socket in a
  // shared cell rather than in a local of this function.
  auto listenFd = std::make_shared<int>(-1);
  server_->set_socket_options([listenFd](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listenFd = sock;
  });
  // Answers go out as headers and body in separate writes; with Nagle's
  // algorithm the body would wait for the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // Bound here rather than on the serving thread: a stop that came before
  // the loop had started would otherwise be lost.
  errno = 0;
  int port = parsed->port;
  bool bound;
  if (port == 0) {
    port = server_->bind_to_any_port(parsed->host);
    bound = port > 0;
  } else {
    bound = server_->bind_to_port(parsed->host, port);
  }
  if (!bound) {
    const int saved = errno;
    onEnd(errors::Plain(logging::Sprintf("listen tcp %s: bind: %s", std::string(addr),
                                         saved != 0 ? std::strerror(saved) : "failed")));
    return;
  }
  // The library listens with a backlog of 5: a handful of clients
  // connecting at once would have further connections (a probe's among
  // them) dropped and retried a second later. Listening again sets the
  // backlog.
  if (*listenFd >= 0) ::listen(*listenFd, SOMAXCONN);
  port_.store(port);
  locking::MutexLock lk(mu_);
  thread_ = std::thread([this, onEnd = std::move(onEnd)] {
    server_->listen_after_bind();
    loopEnded_.store(true);
    onEnd(stopping_.load() ? ErrServerClosed : errors::Plain("accept: serving loop failed"));
  });
}

errors::Err ServerRunner::Shutdown() {
  locking::MutexLock lk(mu_);
  if (!thread_.joinable()) return nullptr;
  stopping_.store(true);
  if (beforeStop_) beforeStop_();
  // The library's stop only takes effect once its loop runs.
  while (!server_->is_running() && !loopEnded_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  // The loop ends after the connections in flight have been answered.
  thread_.join();
  return nullptr;
}

}  // namespace service
