// Test support: certificates made on the fly for TLS tests (a CA, and leaves
// it signs with chosen names, purposes and validity), and a scoped working
// directory to hold the service's certificate files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

struct Issued {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPem() const;
  std::string keyPem() const;
  // The key as "ENCRYPTED PRIVATE KEY" PEM, protected by the passphrase.
  std::string encryptedKeyPem(const std::string& passphrase) const;
};

enum class Purpose { kServer, kClient, kBoth };  // extended key usage of a leaf

struct LeafOptions {
  std::string cn = "localhost";
  std::string san = "DNS:localhost,IP:127.0.0.1";  // "" for none
  Purpose purpose = Purpose::kServer;
  long validFromSeconds = -3600;  // relative to now
  long validToSeconds = 86400;
};

// A self-signed CA certificate with an EC P-256 key.
Issued MakeCA(const std::string& cn);
// A leaf certificate signed by ca, with a fresh EC P-256 key.
Issued Issue(const Issued& ca, const LeafOptions& leaf);

// A fresh temporary directory that is the working directory for the scope;
// removed afterwards.
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  // Writes a file relative to the directory, creating parent folders.
  void Write(const std::string& relative, const std::string& content) const;
  void Remove(const std::string& relative) const;
  // Writes certs/rootCAs/SSCert.pem, certs/servercert.pem, certs/serverkey.pem.
  void WriteCerts(const std::string& ca, const std::string& cert, const std::string& key) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

}  // namespace testsupport
