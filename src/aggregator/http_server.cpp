#include "aggregator/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "clog/format.h"

namespace aggregator {

const errors::Err ErrServerClosed = errors::Plain("http: Server closed");

std::expected<ListenAddress, errors::Err> ParseListenAddress(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(
        errors::Plain(clog::Sprintf("address %s: %s", std::string(addr), std::string(why))));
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
  server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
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
    onEnd(errors::Plain(clog::Sprintf("listen tcp %s: bind: %s", std::string(addr),
                                      saved != 0 ? std::strerror(saved) : "failed")));
    return;
  }
  port_.store(port);
  std::lock_guard lk(mu_);
  thread_ = std::thread([this, onEnd = std::move(onEnd)] {
    server_->listen_after_bind();
    loopEnded_.store(true);
    onEnd(stopping_.load() ? ErrServerClosed : errors::Plain("accept: serving loop failed"));
  });
}

errors::Err ServerRunner::Shutdown() {
  std::lock_guard lk(mu_);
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

}  // namespace aggregator
