// The answer of the volume-runs search a full run's summary recounts from,
// on arbitrary bytes. For every answer the decoder accepts, the runs written
// back as the store writes them decode to the same runs: no key or run id is
// read differently from how it is written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "pipeline/handlers.h"

namespace {

std::string Answer(const pipeline::VolumeRuns& runs) {
  std::string out = R"({"aggregations":{"runs":{"sum_other_doc_count":)";
  out += runs.truncated ? "1" : "0";
  out += R"(,"buckets":[)";
  for (std::size_t i = 0; i < runs.runs.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"key":)" + std::to_string(runs.runs[i].scannerRun) + R"(,"runid":{"value":)";
    out += runs.runs[i].runID == 0 ? "null" : std::to_string(runs.runs[i].runID) + ".0";
    out += "}}";
  }
  out += "]}}}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto runs = pipeline::DecodeVolumeRuns(body);
  if (!runs) {
    FUZZ_CHECK(runs.error() != nullptr);
    return 0;
  }
  const std::string again = Answer(*runs);
  auto back = pipeline::DecodeVolumeRuns(again);
  if (!back) std::fprintf(stderr, "written: %s\n", again.c_str());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->truncated == runs->truncated);
  FUZZ_CHECK(back->runs.size() == runs->runs.size());
  for (std::size_t i = 0; i < runs->runs.size(); ++i) {
    FUZZ_CHECK(back->runs[i].scannerRun == runs->runs[i].scannerRun);
    FUZZ_CHECK(back->runs[i].runID == runs->runs[i].runID);
  }
  return 0;
}
