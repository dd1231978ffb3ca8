// Throw-away certificates for tests: a CA, a certificate for "localhost"
// signed by it (usable as client and server certificate) and an unrelated key.
#pragma once

#include <string>

namespace analytics_test {

struct TestPKI {
  std::string caPEM;
  std::string certPEM;
  std::string keyPEM;
  std::string otherKeyPEM;
};

// Generates a fresh set (EC P-256 keys).
TestPKI MakeTestPKI();

// A temporary working directory, entered on construction and left (and
// removed) on destruction.
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;
  const std::string& path() const { return dir_; }
  // Writes a file relative to the directory, creating parent folders.
  void Write(const std::string& relative, const std::string& content) const;
  void Remove(const std::string& relative) const;
  // Writes certs/rootCAs/SSCert.pem, certs/servercert.pem, certs/serverkey.pem.
  void WriteCerts(const std::string& ca, const std::string& cert, const std::string& key) const;

 private:
  std::string dir_;
  std::string previous_;
};

}  // namespace analytics_test
