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
#include <condition_variable>
#include <cstring>

#include "logging/format.h"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

// Set by a handler, read by the connection's loop: each connection runs on
// a thread of its own.
thread_local bool t_closeAfterAnswer = false;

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
// a time limit for each write. Reads are buffered: the library reads request
// lines a byte at a time.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, std::chrono::seconds writeTimeout)
      : fd_(fd), writeTimeout_(writeTimeout) {}

  void SetReadDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  bool Buffered() const { return off_ < len_; }

  bool is_readable() const override { return Buffered() || PollUntil(fd_, POLLIN, deadline_) > 0; }
  bool is_writable() const override {
    return PollUntil(fd_, POLLOUT, Clock::now() + writeTimeout_) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      if (PollUntil(fd_, POLLIN, deadline_) <= 0) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, take);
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
  const int fd_;
  const std::chrono::seconds writeTimeout_;
  Clock::time_point deadline_ = Clock::now();
  char buf_[4096];
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

// One thread per connection; shutdown waits for all of them.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      locking::MutexLock lk(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      locking::MutexLock lk(mu_);
      if (--running_ == 0) done_.notify_all();
    }).detach();
  }
  void shutdown() override {
    locking::UniqueLock lk(mu_);
    done_.wait(lk.native(), [&]() AGG_REQUIRES(mu_) { return running_ == 0; });
  }

 private:
  locking::Mutex mu_;
  std::condition_variable done_;
  int running_ AGG_GUARDED_BY(mu_) = 0;
};

class HeldServer final : public httplib::Server {
 public:
  explicit HeldServer(const ServerLimits& limits) : limits_(limits) {
    set_payload_max_length(limits.maxBody);
    set_write_timeout(limits.writeTimeout);
    new_task_queue = [] { return new ConnectionThreads(); };
  }

 private:
  // How many requests one connection may carry before it is closed.
  static constexpr int kRequestsPerConnection = 100;

  // Replaces the library's connection loop (its thread pool is small and an
  // idle connection holds one of its threads for the whole read time limit).
  bool process_and_close_socket(socket_t sock) override {
    const int open = ++open_;
    if (open > limits_.maxConnections) {
      static constexpr char kBusy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      Serve(sock);
    }
    --open_;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  void Serve(int sock) {
    DeadlineStream strm(sock, limits_.writeTimeout);
    for (int n = 1; n <= kRequestsPerConnection; ++n) {
      if (!strm.Buffered() && !WaitForRequest(sock)) return;
      strm.SetReadDeadline(Clock::now() + limits_.requestDeadline);
      t_closeAfterAnswer = false;
      bool closed = false;
      const bool ok =
          process_request(strm, n == kRequestsPerConnection, closed, [](httplib::Request&) {});
      if (!ok || closed || t_closeAfterAnswer) return;
    }
  }

  // Waits for the first byte of a request while the server runs.
  bool WaitForRequest(int sock) {
    const auto until = Clock::now() + limits_.idle;
    while (svr_sock_.load() != INVALID_SOCKET) {
      const auto slice = std::min(until, Clock::now() + std::chrono::milliseconds(100));
      const int rc = PollUntil(sock, POLLIN, slice);
      if (rc != 0) return rc > 0;
      if (Clock::now() >= until) return false;
    }
    return false;
  }

  const ServerLimits limits_;
  std::atomic<int> open_{0};
};

}  // namespace

ServerPtr NewHeldServer(const ServerLimits& limits) { return ServerPtr(new HeldServer(limits)); }

void CloseConnectionAfterAnswer() { t_closeAfterAnswer = true; }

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
