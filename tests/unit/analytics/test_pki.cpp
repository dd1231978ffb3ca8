/*
 * Makes throwaway TLS material with OpenSSL and a temporary working directory to put it in. A
 * fresh CA signs a certificate for localhost, and certificates and keys are handed out as PEM
 * text, so no OpenSSL object outlives the call. The directory becomes the current one for the
 * whole process until its object is destroyed, which lets code under test find certificates by
 * relative path. Tests using it must therefore not run side by side in one process.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace analytics_test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  // The context tells OpenSSL which certificates the extension concerns; no configuration database
  // is needed for these values.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension made here must still be freed.
  X509_EXTENSION_free(ext);
}

CertPtr MakeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca,
                 long serial) {
  CertPtr cert(X509_new(), &X509_free);
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a small clock difference does not make it not yet valid, and for
  // 365 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, which makes it self-signed. Its subject has to
  // be filled in before this point, since it is copied as the issuer name.
  X509* iss = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (ca) {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth,clientAuth");
    // Clients check the host against these names, so the certificate serves both localhost and
    // 127.0.0.1.
    AddExt(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) throw std::runtime_error("sign");
  return cert;
}

std::string CertText(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed on return.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string KeyText(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher and no passphrase: the key is written as plain PEM.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// The last text is a valid key that does not belong to the certificate, for tests of a mismatched
// pair.
TestPKI MakeTestPKI() {
  KeyPtr caKey = NewKey(), key = NewKey(), other = NewKey();
  CertPtr ca = MakeCert(caKey.get(), caKey.get(), nullptr, "analytics test CA", true, 1);
  CertPtr cert = MakeCert(key.get(), caKey.get(), ca.get(), "localhost", false, 2);
  return TestPKI{CertText(ca.get()), CertText(cert.get()), KeyText(key.get()),
                 KeyText(other.get())};
}

ScopedWorkDir::ScopedWorkDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "analytics-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl then holds
  // the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
}

ScopedWorkDir::~ScopedWorkDir() {
  std::error_code ec;
  // Goes back first, so the process is not left inside a removed directory. The error code keeps a
  // failure from throwing out of the destructor.
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(dir_, ec);
}

void ScopedWorkDir::Write(const std::string& relative, const std::string& content) const {
  const auto p = std::filesystem::path(dir_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void ScopedWorkDir::Remove(const std::string& relative) const {
  std::filesystem::remove(std::filesystem::path(dir_) / relative);
}

void ScopedWorkDir::WriteCerts(const std::string& ca, const std::string& cert,
                               const std::string& key) const {
  Write("certs/rootCAs/SSCert.pem", ca);
  Write("certs/servercert.pem", cert);
  Write("certs/serverkey.pem", key);
}

}  // namespace analytics_test
