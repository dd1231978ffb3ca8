// aggregator --check-config: checks what the service would start with and
// reports every problem, without starting anything. It reads the settings
// and the configuration tree's parameters (read-only: it creates nothing in
// the tree), checks the certificate, key and TLS policy files and the listen
// addresses, and asks each store once, a few seconds at most, whether it
// answers (the broker: its metadata; nothing is consumed or committed).
#pragma once

#include <chrono>
#include <cstdio>

#include "service/settings.h"

namespace service {

// The longest one store is asked.
inline constexpr std::chrono::seconds kCheckStoreLimit{8};

// Writes one line per finding ("ok: ", "warning: ", "error: ") and a last
// line counting errors and warnings; returns the exit status: 1 when there is
// an error, else 0.
int CheckConfig(const Getenv& getenv, std::FILE* out);

}  // namespace service
