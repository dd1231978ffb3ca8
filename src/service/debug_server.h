// The debug server: run-time profiling handlers under /debug/pprof/.
//
//   /debug/pprof/          index of the handlers
//   /debug/pprof/cmdline   the command line, arguments separated by NUL
//   /debug/pprof/profile   a CPU profile (gperftools format) over ?seconds=N
//                          (default 30, at most 300); one profile at a time
//   /debug/pprof/symbol    symbol lookup for pprof: GET gives the symbol
//                          count line, POST "0xaddr+0xaddr" the names
//   /debug/pprof/trace     not available (501)
//
// google-pprof reads a remote profile from it:
//   google-pprof --seconds=N --text <binary> http://HOST:PORT/debug/pprof/profile
#pragma once

#include <functional>
#include <memory>

#include "service/http_server.h"

namespace service {

// Where the debug server listens unless AGGREGATOR_DEBUG_ADDR says otherwise:
// loopback only, since its answers (profiles, symbol addresses, the command
// line) are for the operator of the machine.
inline constexpr std::string_view kDebugAddr = "127.0.0.1:6060";

struct DebugServer {
  ServerPtr server;
  // Cuts a running CPU profile short; call before stopping the server so a
  // shutdown does not wait out the profile's remaining seconds.
  std::function<void()> interrupt;
};

DebugServer NewDebugServer();

}  // namespace service
