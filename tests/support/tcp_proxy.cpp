#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace testsupport {

struct TcpProxy::Impl {
  std::string host, port;
  int listenFd = -1;
  int boundPort = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> cut{false};
  std::mutex mu;
  std::set<int> open;  // guarded by mu
  std::vector<std::thread> threads;
  std::thread acceptor;

  int Dial() {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    int fd = ::socket(res->ai_family, SOCK_STREAM, 0);
    if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
    ::freeaddrinfo(res);
    return fd;
  }

  void Track(int fd, bool add) {
    std::lock_guard lk(mu);
    if (add) {
      open.insert(fd);
    } else {
      open.erase(fd);
    }
  }

  void Pump(int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop && !cut) {
      int r = ::poll(fds, 2, 100);
      if (r <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        ssize_t off = 0;
        while (off < n) {
          ssize_t w = ::write(fds[1 - i].fd, buf + off, n - off);
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    Track(a, false);
    Track(b, false);
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
    ::close(a);
    ::close(b);
  }

  void Accept() {
    while (!stop) {
      pollfd p{listenFd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(listenFd, nullptr, nullptr);
      if (c < 0) continue;
      if (cut) {
        ::close(c);
        continue;
      }
      int s = Dial();
      if (s < 0) {
        ::close(c);
        continue;
      }
      Track(c, true);
      Track(s, true);
      threads.emplace_back([this, c, s] { Pump(c, s); });
    }
  }
};

TcpProxy::TcpProxy(std::string target) : impl_(std::make_unique<Impl>()) {
  auto colon = target.rfind(':');
  impl_->host = target.substr(0, colon);
  impl_->port = target.substr(colon + 1);
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(impl_->listenFd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->boundPort = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

TcpProxy::~TcpProxy() {
  impl_->stop = true;
  impl_->acceptor.join();
  for (auto& t : impl_->threads) t.join();
  ::close(impl_->listenFd);
}

int TcpProxy::Port() const { return impl_->boundPort; }

void TcpProxy::Cut() {
  impl_->cut = true;
  std::lock_guard lk(impl_->mu);
  for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
}

void TcpProxy::Restore() { impl_->cut = false; }

}  // namespace testsupport
