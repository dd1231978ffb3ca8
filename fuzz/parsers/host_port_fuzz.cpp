// The server lists of the configuration store's address ("host:port,...")
// on arbitrary text: split at commas, each entry split into host and port.
// Properties: the entries joined with commas give the text back; an
// accepted entry has a host and a port from 1 to 65535, and written back as
// "host:port" (brackets for hosts with a colon) it reads as the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "config_store/config_store.h"
#include "config_store/zk/net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = config_store::SplitServers(text);
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined += entries[i];
  }
  FUZZ_CHECK(joined == text || (text.empty() && entries.empty()));
  for (const auto& e : entries) {
    auto hp = config_store::zk::SplitHostPort(e, 2181);
    if (!hp) continue;
    FUZZ_CHECK(!hp->host.empty());
    FUZZ_CHECK(hp->port != 0);
    const config_store::zk::Endpoint ep{hp->host, hp->port, ""};
    auto again = config_store::zk::SplitHostPort(ep.String(), 1);
    // A host that itself holds brackets or a colon inside brackets cannot be
    // written back unambiguously; the rest must read back unchanged.
    if (hp->host.find_first_of("[]") != std::string::npos) continue;
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *hp);
  }
  return 0;
}
