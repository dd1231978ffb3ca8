#include "config_store/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tls/pem.h"
#include "tls/tls.h"

namespace config_store {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";

std::expected<std::string, errors::Err> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errors::Plain("open " + path + ": " + std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(errors::Plain("read " + path + ": " + std::strerror(errno)));
  return ss.str();
}

}  // namespace

TrustRoots LoadTrustRoots(std::string_view pem, int* added) {
  TrustRoots roots(X509_STORE_new());
  int n = 0;
  // Walks the PEM blocks one by one, so that one damaged block does not hide
  // the certificates after it.
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t labelEnd = pem.find("-----", pos + kBegin.size());
    if (labelEnd == std::string_view::npos) break;
    std::string_view label = pem.substr(pos + kBegin.size(), labelEnd - pos - kBegin.size());
    std::string endMarker = std::string(kEnd) + std::string(label) + "-----";
    std::size_t end = pem.find(endMarker, labelEnd);
    if (end == std::string_view::npos) break;
    std::string_view block = pem.substr(pos, end + endMarker.size() - pos);
    pos = end + endMarker.size();
    if (label != "CERTIFICATE") continue;
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(roots.get(), cert) == 1) ++n;
    X509_free(cert);
  }
  ERR_clear_error();
  if (added != nullptr) *added = n;
  return roots;
}

std::expected<zk::SslCtx, errors::Err> initTLS() {
  const tls::CertFiles files = tls::ResolveCertFiles();
  auto caPem = ReadFile(files.caFile);
  if (!caPem) return std::unexpected(caPem.error());
  TrustRoots roots = LoadTrustRoots(*caPem);

  ERR_clear_error();
  zk::SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(errors::Plain("tls: " + tls::DrainSslErrors()));
  // OpenSSL's default for a key that needs a passphrase is to ask on the
  // terminal; a daemon has none to give, so such a key is refused at once.
  bool asked = false;
  SSL_CTX_set_default_passwd_cb(ctx.get(), &tls::NoPassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), &asked);
  const bool loaded =
      SSL_CTX_use_certificate_chain_file(ctx.get(), files.certFile.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx.get(), files.keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_check_private_key(ctx.get()) == 1;
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);  // asked ends with this scope
  if (!loaded) {
    const std::string detail = tls::DrainSslErrors();
    if (asked) return std::unexpected(tls::PassphraseKeyError(files.keyFile));
    return std::unexpected(errors::Plain("tls: load client pair " + files.certFile + ", " +
                                         files.keyFile + ": " + detail));
  }
  SSL_CTX_set_cert_store(ctx.get(), roots.release());  // the context owns the roots now

  const int minVersion = tls::ToOpenSSLVersion(tls::GetMinVersion("server"));
  const int maxVersion = tls::ToOpenSSLVersion(tls::GetMaxVersion("server"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), minVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), maxVersion) != 1) {
    return std::unexpected(errors::Plain("tls: version range: " + tls::DrainSslErrors()));
  }
  const std::string groups = tls::GroupList(tls::GetCurvePreferences("server"));
  if (SSL_CTX_set1_groups_list(ctx.get(), groups.c_str()) != 1) {
    return std::unexpected(
        errors::Plain("tls: curves \"" + groups + "\": " + tls::DrainSslErrors()));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

zk::Dialer TlsDialer() {
  return [](const zk::Endpoint& ep, std::chrono::milliseconds connectTimeout,
            std::stop_token stop) -> std::expected<std::unique_ptr<zk::Conn>, errors::Err> {
    auto ctx = initTLS();
    if (!ctx) return std::unexpected(ctx.error());
    auto sock = zk::ConnectTcp(ep, connectTimeout, stop);
    if (!sock) return std::unexpected(sock.error());
    return zk::TlsClient(ctx->get(), std::move(*sock), ep.host, kHandshakeTimeout, stop);
  };
}

}  // namespace config_store
