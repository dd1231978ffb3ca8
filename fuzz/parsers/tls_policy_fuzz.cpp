// The TLS policy file parser on arbitrary text: whatever the file holds, the
// policy names known versions and known curves only, and never an empty
// curve list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "tls/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tls::Policy p = tls::ParsePolicy(text);
  FUZZ_CHECK(tls::ToOpenSSLVersion(p.minVersion) != 0);
  FUZZ_CHECK(tls::ToOpenSSLVersion(p.maxVersion) != 0);
  FUZZ_CHECK(!p.curves.empty());
  for (auto c : p.curves) FUZZ_CHECK(!tls::CurveName(c).empty());
  return 0;
}
