// The bulk answer decoder on arbitrary bytes. For every answer it accepts,
// the item list holds exactly one entry per element of the (last) "items"
// array, counted here independently of the decoder.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "logging/format.h"
#include "search_store/types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  search_store::OSBulkResponse answer;
  if (search_store::DecodeBulkResponse(json, answer) != nullptr) return 0;

  static simdjson::dom::parser parser;
  simdjson::dom::object root;
  FUZZ_CHECK(parser.parse(json.data(), json.size()).get_object().get(root) == simdjson::SUCCESS);
  std::size_t elements = 0;
  for (auto field : root) {
    if (field.key != "items") continue;
    simdjson::dom::array items;
    if (field.value.get_array().get(items) != simdjson::SUCCESS) continue;  // null
    elements = 0;
    for (auto item : items) {
      (void)item;
      ++elements;
    }
  }
  FUZZ_CHECK(answer.Items.size() == elements);
  for (const auto& item : answer.Items) {
    if (item.Create && item.Create->Error) (void)logging::Sprintf("%+v", *item.Create->Error);
    if (item.Update && item.Update->Internal) (void)logging::Sprintf("%+v", *item.Update->Internal);
  }
  if (answer.Error) (void)logging::Sprintf("%+v", *answer.Error);
  return 0;
}
