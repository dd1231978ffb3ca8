// The service manager's readiness protocol: a datagram to the socket named
// by NOTIFY_SOCKET (systemd's Type=notify), sent by hand so that the service
// needs no library for it. Without NOTIFY_SOCKET nothing is sent.
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace service {

// Sends `state` (e.g. "READY=1", "STOPPING=1"); no error when no manager
// listens. Thread-safe.
errors::Err NotifyServiceManager(std::string_view state);

}  // namespace service
