#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace czktest {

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

TcpProxy::TcpProxy(std::string upstreamIp, std::uint16_t upstreamPort)
    : upstreamIp_(std::move(upstreamIp)), upstreamPort_(upstreamPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
}

TcpProxy::~TcpProxy() {
  acceptor_.request_stop();
  acceptor_.join();
  Cut();
  std::vector<std::jthread> relays;
  {
    std::lock_guard lk(mu_);
    relays.swap(relays_);
  }
  relays.clear();
  ::close(listenFd_);
}

void TcpProxy::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lk(mu_);
    if (refusing_) {
      ::close(c);
      continue;
    }
    auto pair = std::make_shared<Pair>();
    pair->a = c;
    pair->b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in up{};
    up.sin_family = AF_INET;
    up.sin_port = htons(upstreamPort_);
    ::inet_pton(AF_INET, upstreamIp_.c_str(), &up.sin_addr);
    if (::connect(pair->b, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) continue;
    ++accepted_;
    pairs_.push_back(pair);
    relays_.emplace_back([pair] { Relay(pair); });
  }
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

void TcpProxy::Cut() {
  std::lock_guard lk(mu_);
  for (auto& p : pairs_) p->Shutdown();
  pairs_.clear();
}

void TcpProxy::SetRefusing(bool refusing) {
  std::lock_guard lk(mu_);
  refusing_ = refusing;
}

int TcpProxy::Accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

}  // namespace czktest
