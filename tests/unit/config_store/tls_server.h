// An in-process TLS server on loopback for the client's TLS tests: completes
// handshakes (TLS 1.2 and later) with the pair it is given, records the name
// the last client asked for (SNI), and reads until that client leaves.
// Connections are served one at a time.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "loopback.h"
#include "test_pki.h"

namespace config_store_test {

class TlsServer {
 public:
  explicit TlsServer(const testsupport::Issued& pair);
  // The pair from PEM files; the certificate file may hold a chain.
  TlsServer(const std::string& certFile, const std::string& keyFile);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }
  std::string LastServerName();

 private:
  explicit TlsServer(SSL_CTX* ctx);
  void Serve(int fd);

  SSL_CTX* ctx_;
  testsupport::LoopbackListener listener_;
  std::mutex mu_;
  std::string serverName_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace config_store_test
