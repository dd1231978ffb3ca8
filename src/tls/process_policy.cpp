// The TLS version range and curves of the process.
//
// librdkafka builds its own TLS contexts and has no setting for the protocol
// versions, so the policy is applied where every OpenSSL context of the
// process takes its defaults: the system_default section of the OpenSSL
// configuration. The generated configuration includes the one the process
// would otherwise load and only adds the version and group lines, so providers and
// other system settings stay as they are. This also narrows the other TLS
// users of the process (HTTP client, configuration store), which follow the
// same policy anyway.
#include "tls/process_policy.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "locking/mutex.h"
#include "tls/pem.h"
#include "tls/tls.h"

namespace tls {
namespace {

std::string_view ProtocolName(std::uint16_t version) {
  switch (version) {
    case VersionTLS10: return "TLSv1";
    case VersionTLS11: return "TLSv1.1";
    case VersionTLS12: return "TLSv1.2";
    case VersionTLS13: return "TLSv1.3";
    default: return "";
  }
}

// The configuration OpenSSL would load without us.
std::string BaseConfigPath() {
  if (const char* env = std::getenv("OPENSSL_CONF"); env != nullptr && *env != '\0') return env;
  return std::string(X509_get_default_cert_area()) + "/openssl.cnf";
}

// Reads the names the base configuration gives its init, ssl and
// system-default sections, so that the generated file extends them.
OpenSSLBase InspectBase(const std::string& path) {
  OpenSSLBase base;
  CONF* conf = NCONF_new(nullptr);
  long errorLine = 0;
  if (conf != nullptr && NCONF_load(conf, path.c_str(), &errorLine) == 1) {
    base.path = path;
    auto get = [&](const std::string& section, const char* name) {
      const char* v = NCONF_get_string(conf, section.empty() ? nullptr : section.c_str(), name);
      return v == nullptr ? std::string() : std::string(v);
    };
    base.initSection = get("", "openssl_conf");
    if (!base.initSection.empty()) base.sslSection = get(base.initSection, "ssl_conf");
    if (!base.sslSection.empty()) {
      base.systemDefaultSection = get(base.sslSection, "system_default");
    }
  }
  NCONF_free(conf);
  ERR_clear_error();
  return base;
}

bool Applied(int wantMin, int wantMax) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return false;
  const bool ok = SSL_CTX_get_min_proto_version(ctx) == wantMin &&
                  SSL_CTX_get_max_proto_version(ctx) == wantMax;
  SSL_CTX_free(ctx);
  return ok;
}

locking::Mutex g_fileMu;
std::string g_file AGG_GUARDED_BY(g_fileMu);      // removed at exit
std::string g_basePath AGG_GUARDED_BY(g_fileMu);  // what the first call chained to

void RemoveFileAtExit() {
  locking::MutexLock lk(g_fileMu);
  if (!g_file.empty()) ::unlink(g_file.c_str());
}

}  // namespace

errors::Err PolicyProblem(const Policy& policy) {
  if (policy.minVersion > policy.maxVersion) {
    return errors::Plain("min_version " + std::string(VersionName(policy.minVersion)) +
                         " is above max_version " + std::string(VersionName(policy.maxVersion)) +
                         ": no TLS version is left");
  }
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return errors::Plain("tls: " + DrainSslErrors());
  errors::Err err;
  const std::string groups = GroupList(policy.curves);
  if (SSL_CTX_set_min_proto_version(ctx, ToOpenSSLVersion(policy.minVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, ToOpenSSLVersion(policy.maxVersion)) != 1) {
    err = errors::Plain("OpenSSL refuses the version range " +
                        std::string(VersionName(policy.minVersion)) + ".." +
                        std::string(VersionName(policy.maxVersion)) + ": " + DrainSslErrors());
  } else if (groups.empty() || SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
    err = errors::Plain("OpenSSL refuses the curves \"" + groups + "\": " + DrainSslErrors());
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return err;
}

std::string OpenSSLPolicyConfig(const OpenSSLBase& base, std::uint16_t minVersion,
                                std::uint16_t maxVersion, std::string_view groups) {
  const std::string init = base.initSection.empty() ? "vorn_openssl_init" : base.initSection;
  const std::string ssl = base.sslSection.empty() ? "vorn_ssl_conf" : base.sslSection;
  const std::string sys =
      base.systemDefaultSection.empty() ? "vorn_system_default" : base.systemDefaultSection;
  std::string out;
  out += "# TLS protocol range of this process, from the service's TLS policy file.\n";
  out += "# Generated at start; changes take effect at the next start.\n";
  if (!base.path.empty()) out += ".include " + base.path + "\n";
  // Sections named again are extended; a key given again replaces the
  // included value.
  out += "[ default ]\nopenssl_conf = " + init + "\n";
  out += "[ " + init + " ]\nssl_conf = " + ssl + "\n";
  out += "[ " + ssl + " ]\nsystem_default = " + sys + "\n";
  out += "[ " + sys + " ]\n";
  if (auto name = ProtocolName(minVersion); !name.empty()) {
    out += "MinProtocol = " + std::string(name) + "\n";
  }
  if (auto name = ProtocolName(maxVersion); !name.empty()) {
    out += "MaxProtocol = " + std::string(name) + "\n";
  }
  if (!groups.empty()) out += "Groups = " + std::string(groups) + "\n";
  return out;
}

errors::Err ApplyTLSPolicyToProcess(const std::string& dir) {
  const Policy policy = readTLSConfig("server");
  std::string basePath;
  {
    // A second call chains to the same configuration as the first, not to
    // the file the first one generated.
    locking::MutexLock lk(g_fileMu);
    if (g_basePath.empty()) g_basePath = BaseConfigPath();
    basePath = g_basePath;
  }
  const OpenSSLBase base = InspectBase(basePath);
  const std::string text =
      OpenSSLPolicyConfig(base, policy.minVersion, policy.maxVersion, GroupList(policy.curves));

  std::error_code ec;
  std::string folder = dir.empty() ? std::filesystem::temp_directory_path(ec).string() : dir;
  if (folder.empty()) folder = "/tmp";
  std::string path = folder + "/vorn-openssl-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    return errors::Plain("create " + path + ": " + std::strerror(errno));
  }
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(path.c_str());
    return errors::Plain("write " + path + ": " + std::strerror(errno));
  }
  {
    locking::MutexLock lk(g_fileMu);
    if (!g_file.empty())
      ::unlink(g_file.c_str());
    else
      std::atexit(RemoveFileAtExit);
    g_file = path;
  }
  ::setenv("OPENSSL_CONF", path.c_str(), 1);

  OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
  OPENSSL_INIT_set_config_filename(settings, path.c_str());
  const int initOk = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, settings);
  OPENSSL_INIT_free(settings);
  if (initOk != 1) {
    return errors::Plain("load " + path + ": " + DrainSslErrors());
  }

  const int wantMin = ToOpenSSLVersion(policy.minVersion);
  const int wantMax = ToOpenSSLVersion(policy.maxVersion);
  if (Applied(wantMin, wantMax)) return nullptr;
  // OpenSSL had read its configuration before this call: load ours
  // explicitly; contexts made from now on take its range.
  if (CONF_modules_load_file(path.c_str(), nullptr, 0) != 1) {
    return errors::Plain("load " + path + ": " + DrainSslErrors());
  }
  if (Applied(wantMin, wantMax)) return nullptr;
  ERR_clear_error();
  return errors::Plain("TLS policy " + std::string(ProtocolName(policy.minVersion)) + ".." +
                       std::string(ProtocolName(policy.maxVersion)) +
                       " could not be applied to the process's TLS contexts");
}

}  // namespace tls
