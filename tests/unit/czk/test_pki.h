// Certificates made on the fly for TLS tests: a CA, and leaves it signs with
// chosen names, purposes and validity.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace czktest {

struct Issued {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPem() const;
  std::string keyPem() const;
};

struct LeafOptions {
  std::string cn = "localhost";
  std::string san = "DNS:localhost,IP:127.0.0.1";  // "" for none
  bool server = true;                              // serverAuth, else clientAuth
  long validFromSeconds = -3600;                   // relative to now
  long validToSeconds = 86400;
};

Issued MakeCA(const std::string& cn);
Issued Issue(const Issued& ca, const LeafOptions& leaf);

}  // namespace czktest
