/*
 * Parses server entries, resolves them to numeric addresses, connects, and wraps the socket as a
 * plain or TLS byte stream. A caller goes from SplitHostPort through Resolve and ConnectTcp to
 * PlainConn or TlsClient, and the Socket's ownership moves along that path into the Conn.
 * Connecting and handshaking wait in PollUntil, which watches both a deadline and a stop token.
 * After that the streams never wait themselves: they report which readiness they need and leave
 * polling to the caller.
 */
#include "config_store/zk/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "tls/pem.h"

namespace config_store::zk {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so that a stop request is noticed promptly.
constexpr std::chrono::milliseconds kSlice{50};

std::string Errno(int e) { return std::strerror(e); }

// Polls one descriptor until it is ready, the deadline passes or a stop is
// requested. Returns the revents, 0 on timeout, -1 on stop.
int PollUntil(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  for (;;) {
    // The stop check comes before the deadline check, so a stop wins when both hold.
    if (stop.stop_requested()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as a timeout.
    if (left <= std::chrono::milliseconds::zero()) return 0;
    pollfd p{fd, events, 0};
    // The extra millisecond makes up for the fraction cut off above. With 300 ms left this waits
    // up to 51 ms, with 20 ms left up to 21 ms, and then the loop checks stop and deadline again.
    int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()) + 1);
    // The bits may include POLLERR or POLLHUP even though they were not asked for, so a positive
    // result means "try the operation now", not "it worked".
    if (rc > 0) return p.revents;
    // A failed poll looks like an error on the descriptor, which sends the caller on to the
    // operation that reports the cause. An interrupted poll just loops.
    if (rc < 0 && errno != EINTR) return POLLERR;
  }
}

class Plain final : public Conn {
 public:
  explicit Plain(Socket s) : sock_(std::move(s)) {}
  int Fd() const override { return sock_.Get(); }

  IoResult Read(char* buf, std::size_t len) override {
    for (;;) {
      ssize_t n = ::recv(sock_.Get(), buf, len, 0);
      if (n > 0) return {Io::kOk, static_cast<std::size_t>(n), {}};
      // For a stream socket zero bytes means an orderly end of the stream, provided len is above
      // zero.
      if (n == 0) return {Io::kClosed, 0, "connection closed by the server"};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::kWantRead, 0, {}};
      return {Io::kError, 0, Errno(errno)};
    }
  }

  IoResult Write(const char* buf, std::size_t len) override {
    for (;;) {
      // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error instead of a SIGPIPE
      // that could end the process. The count may be below len, and the caller must send the rest.
      ssize_t n = ::send(sock_.Get(), buf, len, MSG_NOSIGNAL);
      if (n >= 0) return {Io::kOk, static_cast<std::size_t>(n), {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::kWantWrite, 0, {}};
      return {Io::kError, 0, Errno(errno)};
    }
  }

 private:
  Socket sock_;
};

// Owns the session and the socket under it. The destructor body runs before the members are
// destroyed, so the descriptor is still open when the closing alert is sent.
class Tls final : public Conn {
 public:
  Tls(Socket s, SSL* ssl) : sock_(std::move(s)), ssl_(ssl) {}
  ~Tls() override {
    // Best effort close_notify; the socket is non-blocking so this never waits.
    ERR_clear_error();
    // Called once, without waiting for the peer's own close_notify. The error queue belongs to the
    // thread, so it is cleared afterwards to keep a failure here from showing up in another
    // session's result.
    SSL_shutdown(ssl_);
    ERR_clear_error();
    SSL_free(ssl_);
  }
  int Fd() const override { return sock_.Get(); }

  IoResult Read(char* buf, std::size_t len) override {
    // SSL_get_error looks at the thread's error queue, so stale entries must go before each
    // operation or they would be taken for this one's failure.
    ERR_clear_error();
    // OpenSSL takes the length as an int, so larger requests are capped at 1 << 30 bytes.
    int n = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
    if (n > 0) return {Io::kOk, static_cast<std::size_t>(n), {}};
    return Failure(n);
  }

  IoResult Write(const char* buf, std::size_t len) override {
    ERR_clear_error();
    int n = SSL_write(ssl_, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
    if (n > 0) return {Io::kOk, static_cast<std::size_t>(n), {}};
    return Failure(n);
  }

 private:
  // Maps a failed SSL_read or SSL_write to a stream status. Either call may need the opposite
  // direction, so a Read can return kWantWrite; the caller must poll for what the status says and
  // not for what it called.
  IoResult Failure(int rc) {
    // Saved first, because the OpenSSL calls below may change errno.
    int saved = errno;
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ: return {Io::kWantRead, 0, {}};
      case SSL_ERROR_WANT_WRITE: return {Io::kWantWrite, 0, {}};
      case SSL_ERROR_ZERO_RETURN: return {Io::kClosed, 0, "connection closed by the server"};
      case SSL_ERROR_SYSCALL: {
        std::string text = tls::DrainSslErrors();
        // The queue's text is preferred, then errno; with neither, the peer ended the connection
        // without a close_notify.
        if (text.empty()) text = saved != 0 ? Errno(saved) : "connection closed by the server";
        return {Io::kError, 0, "tls: " + text};
      }
      default: return {Io::kError, 0, "tls: " + tls::DrainSslErrors()};
    }
  }

  Socket sock_;
  // Freed by the destructor; its BIO holds the descriptor's number but does not own it.
  SSL* ssl_;
};

// A socket BIO that never raises SIGPIPE: OpenSSL's own writes with write(),
// which ends the process when the peer has gone, whatever thread writes.
int BioWrite(BIO* b, const char* in, int len) {
  // Flags left from an earlier call would make a real error look like a retry.
  BIO_clear_retry_flags(b);
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  ssize_t n = ::send(fd, in, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  // The retry flag is what makes SSL_get_error answer WANT_WRITE instead of a system error. An
  // interrupted call takes the same path, so no loop is needed here.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  ssize_t n = ::recv(fd, out, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and needs success from it. Nothing is buffered
// here, so there is nothing to do; other commands report 0.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Wraps a descriptor without taking ownership: the method has no destroy callback, so freeing the
// BIO leaves the socket open.
BIO* NewSocketBio(int fd) {
  // Built once, on first use, and shared by every BIO for the life of the process; initialisation
  // of a local static is thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zk socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  BIO* b = BIO_new(method);
  if (b == nullptr) return nullptr;
  // The number itself is stored in the pointer slot, so there is no memory to free.
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return b;
}

}  // namespace

std::string Endpoint::String() const {
  // A colon can only come from an IPv6 literal here, and the brackets keep it apart from the port:
  // host "::1" and port 2181 give "[::1]:2181".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::expected<HostPort, errors::Err> SplitHostPort(std::string_view entry,
                                                   std::uint16_t defaultPort) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(errors::Plain("zk: invalid server address \"" + std::string(entry) +
                                         "\": " + std::string(why)));
  };
  // The default port stays unless the entry carries one. "[::1]:2181" yields host "::1" and port
  // 2181, while "[::1]" keeps the default.
  HostPort hp{{}, defaultPort};
  std::string_view portText;
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    hp.host = std::string(entry.substr(1, close - 1));
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("unexpected text after ']'");
      portText = rest.substr(1);
      if (portText.empty()) return bad("missing port");
    }
  } else {
    auto colon = entry.find(':');
    // A second colon means a bare IPv6 address, where the port could not be told from the last
    // group.
    if (colon != std::string_view::npos && entry.find(':', colon + 1) != std::string_view::npos) {
      return bad("IPv6 addresses must be written in brackets");
    }
    // Without a colon the position is npos, and substr then takes the whole entry.
    hp.host = std::string(entry.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = entry.substr(colon + 1);
      if (portText.empty()) return bad("missing port");
    }
  }
  if (hp.host.empty()) return bad("missing host");
  if (!portText.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The parse must use up all the text, so "21x" is refused. The range is checked while the
    // value is still wide, as 65536 would become 0 once narrowed to 16 bits.
    if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) {
      return bad("invalid port");
    }
    hp.port = static_cast<std::uint16_t>(port);
  }
  return hp;
}

bool IsIpLiteral(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise. Brackets must already be
  // gone: "[::1]" is not a literal here.
  std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// Blocks in getaddrinfo with neither a time limit nor a stop check. The addresses keep the
// resolver's order.
std::expected<std::vector<Endpoint>, errors::Err> Resolve(const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return std::unexpected(
        errors::Plain("lookup " + hp.host + ": " + std::string(::gai_strerror(rc))));
  }
  std::vector<Endpoint> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) {
      src = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      src = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(ai->ai_family, src, buf, sizeof buf) == nullptr) continue;
    Endpoint ep{hp.host, hp.port, buf};
    // Compares the numeric text, so an address listed twice is dialled once.
    bool seen =
        std::any_of(out.begin(), out.end(), [&](const Endpoint& e) { return e.ip == ep.ip; });
    if (!seen) out.push_back(std::move(ep));
  }
  ::freeaddrinfo(res);
  if (out.empty()) return std::unexpected(errors::Plain("lookup " + hp.host + ": no addresses"));
  return out;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Socket, errors::Err> ConnectTcp(const Endpoint& ep, std::chrono::milliseconds timeout,
                                              std::stop_token stop) {
  std::string what = "dial tcp " +
                     (ep.ip.find(':') != std::string::npos ? "[" + ep.ip + "]" : ep.ip) + ":" +
                     std::to_string(ep.port) + ": ";
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // Both pointers view the same zeroed storage; the first family that parses the text fills it and
  // sets the length that connect needs.
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_pton(AF_INET, ep.ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(ep.port);
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, ep.ip.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(ep.port);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return std::unexpected(errors::Plain(what + "not a numeric address"));
  }
  // Non-blocking from creation, so connect returns at once and the timeout is kept by polling.
  // Every later error return closes the descriptor through Socket.
  Socket s(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.Get() < 0) return std::unexpected(errors::Plain(what + Errno(errno)));
  // Turns off Nagle's algorithm, so small packets are not held back while earlier data awaits its
  // acknowledgement.
  int one = 1;
  ::setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return s;
  if (errno != EINPROGRESS) return std::unexpected(errors::Plain(what + Errno(errno)));
  int ready = PollUntil(s.Get(), POLLOUT, Clock::now() + timeout, stop);
  if (ready < 0) return std::unexpected(errors::Plain(what + "cancelled"));
  if (ready == 0) return std::unexpected(errors::Plain(what + "i/o timeout"));
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  // The socket becomes writable on failure as well as on success; SO_ERROR tells which one
  // happened.
  if (::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
  if (soerr != 0) return std::unexpected(errors::Plain(what + Errno(soerr)));
  return s;
}

std::unique_ptr<Conn> PlainConn(Socket sock) { return std::make_unique<Plain>(std::move(sock)); }

std::expected<std::unique_ptr<Conn>, errors::Err> TlsClient(SSL_CTX* ctx, Socket sock,
                                                            std::string_view host,
                                                            std::chrono::milliseconds timeout,
                                                            std::stop_token stop) {
  std::string what = "tls: handshake with " + std::string(host) + ": ";
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return std::unexpected(errors::Plain(what + tls::DrainSslErrors()));
  // Until Tls takes the session over, each failure must free it through here. The socket closes by
  // itself when the parameter goes out of scope.
  auto fail = [&](std::string why) -> std::unexpected<errors::Err> {
    SSL_free(ssl);
    return std::unexpected(errors::Plain(what + why));
  };
  // Partial writes let SSL_write report fewer bytes than it was given, as send does. The second
  // mode lets a retry pass the same bytes from another address, for instance after the caller's
  // buffer has been reallocated.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::string h(host);
  if (IsIpLiteral(h)) {
    // An address is matched against the certificate's IP entries, and no SNI is sent because SNI
    // carries host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) != 1) {
      return fail("cannot expect address " + h);
    }
  } else {
    if (SSL_set1_host(ssl, h.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, h.c_str()) != 1) {
      return fail("cannot expect host name " + h);
    }
  }
  BIO* bio = NewSocketBio(sock.Get());
  if (bio == nullptr) return fail(tls::DrainSslErrors());
  SSL_set_bio(ssl, bio, bio);  // the session owns the BIO; the socket stays ours
  SSL_set_connect_state(ssl);
  // Set once for the whole handshake, so a slow peer cannot gain time with each round trip.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) break;
    int saved = errno;
    int err = SSL_get_error(ssl, rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      std::string why = tls::DrainSslErrors();
      if (why.empty()) {
        why = err == SSL_ERROR_SYSCALL && saved != 0 ? Errno(saved)
                                                     : "connection closed by the server";
      }
      // Adds the certificate problem, if one was recorded, to text that would otherwise only name
      // the failed step.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        why += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      }
      return fail(why);
    }
    int ready = PollUntil(sock.Get(), events, deadline, stop);
    if (ready < 0) return fail("cancelled");
    if (ready == 0) return fail("timed out");
  }
  // Moving the Socket keeps the descriptor number, so the one stored in the BIO stays valid.
  return std::make_unique<Tls>(std::move(sock), ssl);
}

}  // namespace config_store::zk
