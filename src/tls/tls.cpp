#include "tls/tls.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "locking/mutex.h"

namespace tls {
namespace {

constexpr std::string_view kServerPolicy = "/etc/opt/marnex/vorn/tls.config";
constexpr std::string_view kOtherPolicy = "/etc/opt/marnex/pellant/tls.config";
constexpr std::string_view kCertBase = "/etc/opt/marnex/vorn/";

locking::Mutex g_overrideMu;
std::string g_override AGG_GUARDED_BY(g_overrideMu);

std::optional<std::uint16_t> VersionByName(std::string_view name) {
  if (name == "TLS10") return VersionTLS10;
  if (name == "TLS11") return VersionTLS11;
  if (name == "TLS12") return VersionTLS12;
  if (name == "TLS13") return VersionTLS13;
  return std::nullopt;
}

std::optional<std::uint16_t> CurveByName(std::string_view name) {
  if (name == "X25519") return CurveX25519;
  if (name == "P256") return CurveP256;
  if (name == "P384") return CurveP384;
  if (name == "P521") return CurveP521;
  return std::nullopt;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ResolveOne(std::string_view relative) {
  std::string rel(relative);
  if (FileExists(rel)) return rel;
  std::string abs = std::string(kCertBase) + rel;
  if (FileExists(abs)) return abs;
  return rel;
}

}  // namespace

const std::vector<std::uint16_t>& DefaultCurves() {
  static const std::vector<std::uint16_t> curves = {CurveX25519, CurveP256, CurveP384};
  return curves;
}

std::string getTLSConfigPath(std::string_view role) {
  {
    locking::MutexLock lk(g_overrideMu);
    if (!g_override.empty()) {
      return g_override + (role == "server" ? "/vorn-tls.config" : "/pellant-tls.config");
    }
  }
  if (role == "server") {
    if (const char* env = std::getenv("VORN_TLS_POLICY_FILE"); env != nullptr && *env != '\0') {
      return env;
    }
    return std::string(kServerPolicy);
  }
  return std::string(kOtherPolicy);
}

Policy ParsePolicy(std::string_view content) {
  Policy p;
  constexpr std::string_view kMin = "min_version=";
  constexpr std::string_view kMax = "max_version=";
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view line = Trim(content.substr(0, nl));
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with(kMin)) {
      if (auto v = VersionByName(Trim(line.substr(kMin.size())))) p.minVersion = *v;
    } else if (line.starts_with(kMax)) {
      if (auto v = VersionByName(Trim(line.substr(kMax.size())))) p.maxVersion = *v;
    } else if (auto c = CurveByName(line)) {
      p.curves.push_back(*c);
    }
  }
  if (p.curves.empty()) p.curves = DefaultCurves();
  return p;
}

Policy readTLSConfig(std::string_view role) { return ReadPolicyFile(role).policy; }

PolicyFile ReadPolicyFile(std::string_view role) {
  PolicyFile file;
  file.path = getTLSConfigPath(role);
  std::ifstream in(file.path, std::ios::binary);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  file.readable = in && !in.bad();
  file.policy = ParsePolicy(file.readable ? ss.str() : std::string());
  return file;
}

std::uint16_t GetMinVersion(std::string_view role) { return readTLSConfig(role).minVersion; }
std::uint16_t GetMaxVersion(std::string_view role) { return readTLSConfig(role).maxVersion; }
std::vector<std::uint16_t> GetCurvePreferences(std::string_view role) {
  return readTLSConfig(role).curves;
}

void SetConfigPathOverrideForTest(std::string path) {
  locking::MutexLock lk(g_overrideMu);
  g_override = std::move(path);
}

int ToOpenSSLVersion(std::uint16_t version) {
  switch (version) {
    case VersionTLS10: return TLS1_VERSION;
    case VersionTLS11: return TLS1_1_VERSION;
    case VersionTLS12: return TLS1_2_VERSION;
    case VersionTLS13: return TLS1_3_VERSION;
    default: return 0;
  }
}

std::string_view CurveName(std::uint16_t curve) {
  switch (curve) {
    case CurveX25519: return "X25519";
    case CurveP256: return "P-256";
    case CurveP384: return "P-384";
    case CurveP521: return "P-521";
    default: return "";
  }
}

std::string_view VersionName(std::uint16_t version) {
  switch (version) {
    case VersionTLS10: return "TLS10";
    case VersionTLS11: return "TLS11";
    case VersionTLS12: return "TLS12";
    case VersionTLS13: return "TLS13";
    default: return "";
  }
}

std::string GroupList(const std::vector<std::uint16_t>& curves) {
  std::string list;
  std::vector<std::uint16_t> seen;
  for (std::uint16_t curve : curves) {
    const std::string_view name = CurveName(curve);
    if (name.empty() || std::ranges::find(seen, curve) != seen.end()) continue;
    seen.push_back(curve);
    if (!list.empty()) list += ':';
    list += name;
  }
  return list;
}

bool AdmitsLegacyVersions(const Policy& policy) {
  return policy.minVersion < VersionTLS12 && policy.minVersion <= policy.maxVersion;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

CertFiles ResolveCertFiles() {
  return CertFiles{ResolveOne("certs/rootCAs/SSCert.pem"), ResolveOne("certs/servercert.pem"),
                   ResolveOne("certs/serverkey.pem")};
}

}  // namespace tls
