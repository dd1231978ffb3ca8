// The listen address parser of the service's HTTP servers on arbitrary
// text: an accepted address has a port from 0 to 65535 and a host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "service/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto addr = service::ParseListenAddress(text);
  if (!addr) return 0;
  FUZZ_CHECK(addr->port >= 0 && addr->port <= 65535);
  FUZZ_CHECK(!addr->host.empty());
  return 0;
}
