#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace testsupport {
namespace {

std::atomic<long> g_serial = 1000;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Issued Make(const std::string& cn, const Issued* ca, long from, long to,
            const std::function<void(X509*, X509*)>& exts) {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++g_serial);
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), to);
  X509_set_pubkey(x, key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuer = ca ? ca->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  exts(x, issuer);
  if (X509_sign(x, ca ? ca->key.get() : key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("sign " + cn);
  }
  return Issued{cert, key};
}

const char* UsageOf(Purpose p) {
  switch (p) {
    case Purpose::kServer: return "serverAuth";
    case Purpose::kClient: return "clientAuth";
    case Purpose::kBoth: return "serverAuth,clientAuth";
  }
  return "";
}

}  // namespace

std::string Issued::certPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  return BioText(bio);
}

std::string Issued::keyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

std::string Issued::encryptedKeyPem(const std::string& passphrase) const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), passphrase.data(),
                                static_cast<int>(passphrase.size()), nullptr, nullptr);
  return BioText(bio);
}

Issued MakeCA(const std::string& cn) {
  return Make(cn, nullptr, -3600, 86400 * 30, [](X509* x, X509* issuer) {
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(x, issuer, NID_subject_key_identifier, "hash");
  });
}

Issued Issue(const Issued& ca, const LeafOptions& leaf) {
  return Make(leaf.cn, &ca, leaf.validFromSeconds, leaf.validToSeconds, [&](X509* x, X509* issuer) {
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(x, issuer, NID_ext_key_usage, UsageOf(leaf.purpose));
    AddExt(x, issuer, NID_authority_key_identifier, "keyid");
    if (!leaf.san.empty()) AddExt(x, issuer, NID_subject_alt_name, leaf.san);
  });
}

ScopedWorkDir::ScopedWorkDir() : previous_(std::filesystem::current_path()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
  dir_ = tmpl;
  std::filesystem::current_path(dir_);
}

ScopedWorkDir::~ScopedWorkDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(dir_, ec);
}

void ScopedWorkDir::Write(const std::string& relative, const std::string& content) const {
  const auto p = dir_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void ScopedWorkDir::Remove(const std::string& relative) const {
  std::filesystem::remove(dir_ / relative);
}

void ScopedWorkDir::WriteCerts(const std::string& ca, const std::string& cert,
                               const std::string& key) const {
  Write("certs/rootCAs/SSCert.pem", ca);
  Write("certs/servercert.pem", cert);
  Write("certs/serverkey.pem", key);
}

}  // namespace testsupport
