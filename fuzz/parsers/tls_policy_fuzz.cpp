// The TLS policy file parser on arbitrary text: whatever the file holds, the
// policy names known versions and known curves only, and never an empty
// curve list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "tlscipher/tlscipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tlscipher::Policy p = tlscipher::ParsePolicy(text);
  FUZZ_CHECK(tlscipher::ToOpenSSLVersion(p.minVersion) != 0);
  FUZZ_CHECK(tlscipher::ToOpenSSLVersion(p.maxVersion) != 0);
  FUZZ_CHECK(!p.curves.empty());
  for (auto c : p.curves) FUZZ_CHECK(!tlscipher::CurveName(c).empty());
  return 0;
}
