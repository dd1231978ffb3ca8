// The body of the status update-by-query, from an arbitrary "statusUpdate"
// payload: for every payload the decoder accepts, the body is either an
// error or a non-empty, valid JSON object with the query and the script.
// An empty body must never come back: the store would run the script on
// every document of the index. The script's parameters decode to the same
// record and name the same fields, with and without a value, as the payload.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "pipeline/handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  pipeline::VolumeScanStatusUpdate update;
  pipeline::PayloadKeys keys;
  if (pipeline::Decode(payload, update, keys) != nullptr) return 0;
  pipeline::VolumeScanStatusUpdate plain;
  FUZZ_CHECK(pipeline::Decode(payload, plain) == nullptr);
  FUZZ_CHECK(plain == update);

  const std::string params = pipeline::StatusUpdateParams(update, keys);
  pipeline::VolumeScanStatusUpdate again;
  pipeline::PayloadKeys againKeys;
  if (pipeline::Decode(params, again, againKeys) != nullptr) {
    std::fprintf(stderr, "params: %s\n", params.c_str());
  }
  FUZZ_CHECK(pipeline::Decode(params, again, againKeys) == nullptr);
  FUZZ_CHECK(again == update);
  FUZZ_CHECK(againKeys == keys);

  auto body = pipeline::StatusUpdateBody(update, keys);
  if (!body) {
    FUZZ_CHECK(body.error() != nullptr);
    return 0;
  }
  FUZZ_CHECK(!body->empty());
  static simdjson::dom::parser parser;
  simdjson::dom::object root;
  FUZZ_CHECK(parser.parse(*body).get_object().get(root) == simdjson::SUCCESS);
  simdjson::dom::element query, script;
  FUZZ_CHECK(root["query"].get(query) == simdjson::SUCCESS);
  FUZZ_CHECK(root["script"].get(script) == simdjson::SUCCESS);
  // The filter on the scanner run is always there, so a body can never
  // select every document.
  FUZZ_CHECK(body->find(R"({"term":{"scannerrunid":)") != std::string::npos);
  return 0;
}
