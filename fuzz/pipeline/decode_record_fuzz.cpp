// One record decoder (FUZZ_RECORD names the record) on arbitrary bytes.
//
// Properties, for every input the decoder accepts:
//   - the record written with AppendJSON decodes again, to the same record
//     (records without a writer: the volume summaries inside them do);
//   - decoding into a record that held an earlier decode gives the same as
//     decoding into a fresh one (the file list reuses its elements);
//   - store counts and sums convert to u64 without undefined behaviour.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "pipeline/records.h"

namespace {

using namespace pipeline;

// Modes from 2^31 up are written as negative numbers (the index's integer
// type), which the event decoder refuses by design; the round trip is
// checked on the other 31 bits.
[[maybe_unused]] void Writable(FileJSON& f) {
  f.Mode = FileMode{static_cast<std::uint32_t>(f.Mode) & 0x7fffffffu};
}
[[maybe_unused]] void Writable(fileChunks& c) {
  for (auto& f : c.Files) Writable(f);
}
template <class T>
void Writable(T&) {}

template <class T>
void RoundTrip(const T& decoded) {
  T rec = decoded;
  Writable(rec);
  std::string text;
  AppendJSON(text, rec);
  T again;
  auto err = Decode(text, again);
  if (err)
    std::fprintf(stderr, "written: %s\nerror: %s\n", text.c_str(), errors::Text(err).c_str());
  FUZZ_CHECK(err == nullptr);
  if (!(again == rec)) std::fprintf(stderr, "written: %s\n", text.c_str());
  FUZZ_CHECK(again == rec);
}

[[maybe_unused]] void CheckClamp(double v) {
  const std::uint64_t u = ClampToU64(v);
  if (!(v > 0)) {
    FUZZ_CHECK(u == 0);
  } else if (v >= 18446744073709551616.0) {
    FUZZ_CHECK(u == UINT64_MAX);
  } else {
    FUZZ_CHECK(static_cast<double>(u) == std::trunc(v));
  }
}

template <class T>
void Properties(const T& rec) {
  if constexpr (requires(std::string & s) { AppendJSON(s, rec); }) RoundTrip(rec);
  if constexpr (std::is_same_v<T, TotalStruct>) CheckClamp(rec.Value);
  if constexpr (std::is_same_v<T, StatReponse>) {
    CheckClamp(rec.Hits.Total.Value);
    CheckClamp(rec.Aggregations.UsedSize.Value);
  }
  if constexpr (std::is_same_v<T, LatestFullRun>) {
    CheckClamp(rec.Aggregations.Latest.Hits.Total.Value);
    for (const auto& hit : rec.Aggregations.Latest.Hits.Hits) RoundTrip(hit.Source);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FUZZ_RECORD fresh;
  if (Decode(text, fresh) != nullptr) return 0;
  Properties(fresh);

  // The same text into a record that already holds this input's decode and,
  // before that, a different one.
  static FUZZ_RECORD reused;
  (void)Decode(R"({"volumeID":"7","chunkNo":3,"files":[{"fileid":"a","efl_id":[1,2,3],)"
               R"("fileName":"n","action":"Delete"},{"fileid":"b"},{"uid":"u"}]})",
               reused);
  FUZZ_CHECK(Decode(text, reused) == nullptr);
  FUZZ_CHECK(reused == fresh);
  return 0;
}
