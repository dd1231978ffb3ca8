// Test support: writes the service's parameters into the configuration tree
// of the local stack (plain port, digest identity of the stack), as an
// operator would before starting the service.
#pragma once

#include <map>
#include <string>

namespace testsupport {

// Creates missing nodes under /halvex/vorn/config (with the digest ACL) and
// sets each name's data. Returns "" on success, else the error's text.
std::string WriteServiceSettings(const std::map<std::string, std::string>& params);

// The settings of a service run against the local stack: the broker over
// mutual TLS, the search store at `osuri` over mutual TLS ("" leaves it to
// each instance's OS_URI), debug logging.
std::string WriteStackServiceSettings(const std::string& osuri);

}  // namespace testsupport
