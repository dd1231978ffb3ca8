#include "tls/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioFree> MemBio(const std::string& data) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// "No such file or directory" -> "no such file or directory".
std::string ReasonOf(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::expected<std::string, errors::Err> ReadFile(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        errors::Plain("open " + path + ": " + ReasonOf(errno != 0 ? errno : ENOENT)));
  }
  // The stream buffer throws when the read itself fails (e.g. the path is a
  // directory): that is an error value like any unreadable file.
  std::string out;
  try {
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  } catch (const std::ios_base::failure&) {
    return std::unexpected(
        errors::Plain("read " + path + ": " + ReasonOf(errno != 0 ? errno : EIO)));
  }
  if (in.bad()) return std::unexpected(errors::Plain("read " + path + ": " + ReasonOf(EIO)));
  return out;
}

std::expected<KeyPairPEM, errors::Err> LoadKeyPair(const std::string& certFile,
                                                   const std::string& keyFile) {
  KeyPairPEM pair;
  auto cert = ReadFile(certFile);
  if (!cert) return std::unexpected(cert.error());
  pair.certPEM = std::move(*cert);
  auto key = ReadFile(keyFile);
  if (!key) return std::unexpected(key.error());
  pair.keyPEM = std::move(*key);

  auto certBio = MemBio(pair.certPEM);
  std::unique_ptr<X509, X509Free> x509(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!x509) {
    ERR_clear_error();
    return std::unexpected(errors::Plain("tls: failed to find any PEM data in certificate input"));
  }
  auto keyBio = MemBio(pair.keyPEM);
  bool asked = false;
  std::unique_ptr<EVP_PKEY, PKeyFree> pkey(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, &NoPassphrase, &asked));
  if (!pkey) {
    ERR_clear_error();
    if (asked) return std::unexpected(PassphraseKeyError(keyFile));
    return std::unexpected(errors::Plain("tls: failed to find any PEM data in key input"));
  }
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(errors::Plain("tls: private key does not match public key"));
  }
  return pair;
}

errors::Err PassphraseKeyError(const std::string& keyFile) {
  return errors::Plain("tls: private key " + keyFile +
                       " is protected by a passphrase; the service needs an unencrypted key");
}

int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

std::optional<std::string> SecretFileExposure(std::string_view what, const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const unsigned mode = st.st_mode & 07777;
  if ((mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  return std::string(what) + " " + file + " is readable by group or others (mode " + octal +
         "); it should be readable by the service's user only";
}

std::optional<std::string> KeyFileExposure(const std::string& keyFile) {
  return SecretFileExposure("key file", keyFile);
}

std::string DrainSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace tls
