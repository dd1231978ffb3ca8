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
// Every answer needs a Host header naming loopback (see LoopbackHost); any
// other is answered 403. A web page on this machine can make the browser
// reach a loopback port under a name of its own (DNS rebinding); the Host
// header still carries that name.
//
// google-pprof reads a remote profile from it:
//   google-pprof --seconds=N --text <binary> http://HOST:PORT/debug/pprof/profile
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "service/http_server.h"

namespace service {

// Where the debug server listens when it is switched on without an address
// of its own (make run): loopback only, since its answers (profiles, symbol
// addresses, the command line) are for the operator of the machine. The
// service starts none unless AGGREGATOR_DEBUG_ADDR names an address.
inline constexpr std::string_view kDebugAddr = "127.0.0.1:6060";

// Whether a Host header's value names this machine's loopback: "localhost"
// (any letter case), an IPv4 address in 127.0.0.0/8 in dotted form, or the
// IPv6 loopback in brackets ("[::1]"), each with or without ":port". No name
// is resolved; "localhost." and other spellings are refused.
bool LoopbackHost(std::string_view host);

struct DebugServer {
  ServerPtr server;
  // Cuts a running CPU profile short; call before stopping the server so a
  // shutdown does not wait out the profile's remaining seconds.
  std::function<void()> interrupt;
};

DebugServer NewDebugServer();

}  // namespace service
