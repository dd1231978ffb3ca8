#include "tcp_proxy.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

struct TcpProxy::Pair {
  int a = -1;  // client side
  int b = -1;  // server side
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void Shutdown() const {
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }
};

TcpProxy::TcpProxy(std::string target) {
  const auto colon = target.rfind(':');
  host_ = target.substr(0, colon);
  port_ = target.substr(colon + 1);
  acceptor_ = std::jthread([this](std::stop_token stop) {
    listener_.AcceptUntil(stop, [this](int c) {
      std::lock_guard lk(mu_);
      if (refusing_) {
        ::close(c);
        return;
      }
      if (holding_) {
        waiting_.push_back(c);
        return;
      }
      RelayLocked(c);
    });
  });
}

TcpProxy::~TcpProxy() {
  acceptor_.request_stop();
  acceptor_.join();
  CloseConnections();
  for (int c : waiting_) ::close(c);
  std::vector<std::jthread> relays;
  {
    std::lock_guard lk(mu_);
    relays.swap(relays_);
  }
  relays.clear();  // joins
}

// The first of the target's addresses that accepts a connection, or -1.
int TcpProxy::Dial() const {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

void TcpProxy::RelayLocked(int client) {
  auto pair = std::make_shared<Pair>();
  pair->a = client;
  pair->b = Dial();
  if (pair->b < 0) return;  // the client sees its connection closed
  ++accepted_;
  pairs_.push_back(pair);
  relays_.emplace_back([pair] { Relay(pair); });
}

void TcpProxy::Relay(std::shared_ptr<Pair> pair) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{pair->a, POLLIN, 0}, {pair->b, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int from = i == 0 ? pair->a : pair->b;
      int to = i == 0 ? pair->b : pair->a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        pair->Shutdown();
        return;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          pair->Shutdown();
          return;
        }
        off += w;
      }
    }
  }
}

void TcpProxy::CloseConnections() {
  std::lock_guard lk(mu_);
  for (auto& p : pairs_) p->Shutdown();
  pairs_.clear();
}

void TcpProxy::Cut() {
  {
    std::lock_guard lk(mu_);
    refusing_ = true;
    for (int c : waiting_) ::close(c);
    waiting_.clear();
  }
  CloseConnections();
}

void TcpProxy::Restore() {
  std::lock_guard lk(mu_);
  refusing_ = false;
}

void TcpProxy::Hold() {
  std::lock_guard lk(mu_);
  holding_ = true;
}

void TcpProxy::Release() {
  std::lock_guard lk(mu_);
  holding_ = false;
  for (int c : waiting_) RelayLocked(c);
  waiting_.clear();
}

int TcpProxy::Waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(waiting_.size());
}

int TcpProxy::Accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

}  // namespace testsupport
