// Mutual TLS towards the configuration store. The settings are built afresh
// for every connection attempt, so replaced certificate files and a changed
// TLS policy take effect at the next reconnection.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "config_store/zk/client.h"
#include "config_store/zk/net.h"
#include "errors/errors.h"

namespace config_store {

// The time the TLS handshake may take once TCP is connected.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{3000};

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using TrustRoots = std::unique_ptr<X509_STORE, X509StoreFree>;

// A fresh set of trusted roots holding every certificate of the PEM text;
// blocks that are not certificates or do not parse are skipped. `added`
// receives the number of certificates taken.
TrustRoots LoadTrustRoots(std::string_view pem, int* added = nullptr);

// Client settings from the service's certificate files (relative to the
// working directory, else under /etc/opt/marnex/vorn/) and the "server" TLS
// policy: the CA file as the only trust roots, the client pair, the version
// range and curves, server certificate verification on.
std::expected<zk::SslCtx, errors::Err> initTLS();

// Dials with initTLS: TCP within the connect timeout, then the handshake
// within kHandshakeTimeout, expecting the configured host in the server's
// certificate.
zk::Dialer TlsDialer();

}  // namespace config_store
