// The single-document answer decoder (the outcome of a write, or the
// store's error object) on arbitrary bytes, and the log text of what it
// decoded, as the client writes it when a store refuses a request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logging/format.h"
#include "search_store/types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  search_store::MaybeInternalResponse answer;
  if (search_store::DecodeMaybeInternalResponse(json, answer) != nullptr) return 0;
  if (answer.Internal) (void)logging::Sprintf("%+v", *answer.Internal);
  if (answer.Error) (void)logging::Sprintf("%+v", *answer.Error);
  return 0;
}
