// The TLS policy of the whole process: every OpenSSL context made after
// ApplyTLSPolicyToProcess takes the version range and the curves of the
// service's TLS policy file, whoever makes it (the Kafka client, the HTTP
// client of the search store, the configuration store client). Each of those
// clients also sets the curves on its own connections.
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.h"
#include "tls/tls.h"

namespace tls {

// Why OpenSSL cannot apply the policy, or nullptr: a version range that
// holds no version, or a version or curve list OpenSSL refuses. A start with
// such a policy would fail every handshake, or quietly use other settings.
errors::Err PolicyProblem(const Policy& policy);

// Constrains every TLS connection of the process (the Kafka client's among
// them) to the TLS policy's version range: writes an OpenSSL configuration
// that chains to the system one and sets the range and the curves, and
// loads it. Call at the
// very start of main, before any TLS context exists: the Kafka client offers
// no per-connection version setting, so it takes the policy at start and a
// later change of the policy file needs a restart. `dir` is where the
// configuration is written ("" = the temporary directory).
errors::Err ApplyTLSPolicyToProcess(const std::string& dir = "");

// The text of the OpenSSL configuration written by ApplyTLSPolicyToProcess.
// `base` is the configuration to chain to ("" = none); the section names are
// those the base already uses for its init, ssl and system-default sections
// ("" where it has none).
struct OpenSSLBase {
  std::string path;
  std::string initSection;
  std::string sslSection;
  std::string systemDefaultSection;
};
// `groups` is the curve list (GroupList; "" leaves the base's).
std::string OpenSSLPolicyConfig(const OpenSSLBase& base, std::uint16_t minVersion,
                                std::uint16_t maxVersion, std::string_view groups = "");

}  // namespace tls
