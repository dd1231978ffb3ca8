// The TLS policy file: the lowest and highest TLS protocol versions and the
// preferred key-exchange curves of the service's TLS connections, and the
// service's certificate files.
//
// The policy file is read anew on every question; a missing or unreadable
// file yields the defaults (TLS 1.2 to TLS 1.3; X25519, P256, P384).
// Thread-safe; nothing is cached and nothing is logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tls {

inline constexpr std::uint16_t VersionTLS10 = 0x0301;
inline constexpr std::uint16_t VersionTLS11 = 0x0302;
inline constexpr std::uint16_t VersionTLS12 = 0x0303;
inline constexpr std::uint16_t VersionTLS13 = 0x0304;

// TLS named-group identifiers.
inline constexpr std::uint16_t CurveX25519 = 29;
inline constexpr std::uint16_t CurveP256 = 23;
inline constexpr std::uint16_t CurveP384 = 24;
inline constexpr std::uint16_t CurveP521 = 25;

struct Policy {
  std::uint16_t minVersion = VersionTLS12;
  std::uint16_t maxVersion = VersionTLS13;
  std::vector<std::uint16_t> curves;
};

// The default curve list: X25519, P256, P384.
const std::vector<std::uint16_t>& DefaultCurves();

// Policy file of a role: "server" is the service's own file.
std::string getTLSConfigPath(std::string_view role);

// Parses policy text (the file's content).
Policy ParsePolicy(std::string_view content);

// Reads and parses the role's policy file (defaults when unreadable).
Policy readTLSConfig(std::string_view role);

// The role's policy file as read at one moment: where it is, whether it
// could be read, and what it says (the defaults when it could not).
struct PolicyFile {
  std::string path;
  bool readable = false;
  Policy policy;
};
PolicyFile ReadPolicyFile(std::string_view role);

std::uint16_t GetMinVersion(std::string_view role);
std::uint16_t GetMaxVersion(std::string_view role);
std::vector<std::uint16_t> GetCurvePreferences(std::string_view role);

// For tests and operators' dry runs: overrides the directory in which the
// policy files are looked up ("" restores the built-in one). Also settable
// with the environment variable VORN_TLS_POLICY_FILE, which names the
// "server" policy file directly.
void SetConfigPathOverrideForTest(std::string path);

// OpenSSL's protocol version constant for a policy version (0 if unknown).
int ToOpenSSLVersion(std::uint16_t version);
// OpenSSL's group name for a curve identifier ("" if unknown).
std::string_view CurveName(std::uint16_t curve);

// The name a policy version line uses ("TLS12"; "" if unknown).
std::string_view VersionName(std::uint16_t version);

// The curves as the group list every TLS client of the service is given
// (OpenSSL's syntax, "X25519:P-256:P-384"): in the policy's order, each
// curve once, since OpenSSL refuses a list that names a group twice.
std::string GroupList(const std::vector<std::uint16_t>& curves);

// True when the policy's range admits a protocol version below TLS 1.2.
bool AdmitsLegacyVersions(const Policy& policy);

// The service's certificate files, each looked up relative to the working
// directory first and then under /etc/opt/marnex/vorn/.
struct CertFiles {
  std::string caFile;    // certs/rootCAs/SSCert.pem
  std::string certFile;  // certs/servercert.pem
  std::string keyFile;   // certs/serverkey.pem
};

// True unless asking for the path's status fails because it does not exist
// (a permission error counts as existing).
bool FileExists(const std::string& path);

// Resolves the three files, each on its own: the relative path if it exists,
// else the absolute one if it exists, else the relative one.
CertFiles ResolveCertFiles();

}  // namespace tls
