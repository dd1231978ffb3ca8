/*
 * Runs a blocking OpenSSL server on one background thread. The constructors build a context, and
 * the thread hands each accepted socket to Serve, which shakes hands, stores the requested name
 * and drains input until the client leaves. The stored name is shared with the test's thread, so
 * mu_ covers it.
 */
#include "tls_server.h"

#include <openssl/err.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace config_store_test {
namespace {

SSL_CTX* ContextOf(const testsupport::Issued& pair) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, pair.cert.get());
  SSL_CTX_use_PrivateKey(ctx, pair.key.get());
  return ctx;
}

SSL_CTX* ContextOf(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM);
  return ctx;
}

}  // namespace

TlsServer::TlsServer(const testsupport::Issued& pair) : TlsServer(ContextOf(pair)) {}

TlsServer::TlsServer(const std::string& certFile, const std::string& keyFile)
    : TlsServer(ContextOf(certFile, keyFile)) {}

TlsServer::TlsServer(SSL_CTX* ctx) : ctx_(ctx) {
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  thread_ = std::jthread([this](std::stop_token stop) {
    // This server writes with OpenSSL's plain socket BIO; a client that
    // leaves early must not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    listener_.AcceptUntil(stop, [this](int fd) { Serve(fd); });
  });
}

TlsServer::~TlsServer() {
  // The thread has to be joined before the context is freed, since Serve creates its sessions from
  // ctx_.
  thread_.request_stop();
  thread_.join();
  SSL_CTX_free(ctx_);
}

std::string TlsServer::LastServerName() {
  std::lock_guard lk(mu_);
  return serverName_;
}

void TlsServer::Serve(int fd) {
  // Limits each wait for input, so that a silent client cannot hold up the accept loop for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    {
      // Stored before the drain below, so a test can read the name while its client is still
      // connected.
      std::lock_guard lk(mu_);
      serverName_ = name ? name : "";
    }
    char buf[256];
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace config_store_test
