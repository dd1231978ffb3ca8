// The store's answer about its write thread pools, from which the bulk
// senders are sized: whatever the answer, the sum is positive or an error,
// and the requests in flight it gives stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "pipeline/bulk_senders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto threads = pipeline::WriteThreadsOf(answer);
  if (!threads) {
    FUZZ_CHECK(threads.error() != nullptr);
    return 0;
  }
  FUZZ_CHECK(*threads > 0);
  const std::int64_t inFlight = pipeline::BulkInFlightFor(*threads);
  FUZZ_CHECK(inFlight >= 2 && inFlight <= pipeline::kMaxAutoBulkInFlight);
  return 0;
}
