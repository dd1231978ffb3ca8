// The ordering claim read from every raw event, on arbitrary bytes (the first
// byte picks the event's kind). Properties:
//   - the claim is the same whether the payload is read in place (padding as
//     spare capacity) or copied first;
//   - for a payload its handler's decoder accepts, the claim names what the
//     handler writes: the decoded volume id, the decoded agent and scanner
//     run of a status, and a chunk runs beside others of a shared group only
//     when every file it decodes to belongs to that group's scanner run.
//     A claim that differs from the decode would let two events that write
//     the same documents run at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "pipeline/event_kinds.h"
#include "pipeline/ordering.h"
#include "pipeline/records.h"

namespace {

using namespace pipeline;

bool Same(const Claim& a, const Claim& b) {
  return a.lanes == b.lanes && a.volume == b.volume && a.shared == b.shared && a.run == b.run;
}

std::string Lane(const std::string& agent, std::uint32_t run) {
  return agent + '\x1f' + std::to_string(run);
}

void Report(std::string_view what, const std::string& want, const std::string& got) {
  std::fprintf(stderr, "%.*s: decoded \"%s\", claimed \"%s\"\n", static_cast<int>(what.size()),
               what.data(), want.c_str(), got.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kinds[] = {kVolumeSummary, kFileInfo, kStatus, kStatusUpdate,
                                               "other"};
  const std::string_view kind = kinds[data[0] % 5];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string padded;
  padded.reserve(text.size() + kJSONPadding);
  padded.append(text);
  const std::string tight(text);  // capacity too small for the reader: copied
  const Claim claim = ClaimOf(kind, padded);
  FUZZ_CHECK(Same(claim, ClaimOf(kind, tight)));

  if (kind == "other") {
    FUZZ_CHECK(claim.lanes == Lanes::kNone);
    return 0;
  }
  FUZZ_CHECK(claim.lanes != Lanes::kNone);
  FUZZ_CHECK(OnRunLane(claim.lanes) == (kind == kStatus || kind == kStatusUpdate));
  FUZZ_CHECK(OnVolumeLane(claim.lanes) == (kind != kStatusUpdate));

  if (kind == kVolumeSummary) {
    volumeInfo v;
    if (Decode(text, v) != nullptr) return 0;
    if (claim.volume != v.ID) Report("volume", v.ID, claim.volume);
    FUZZ_CHECK(claim.volume == v.ID);
  } else if (kind == kStatus) {
    ScannerStatus s;
    if (Decode(text, s) != nullptr) return 0;
    if (claim.volume != s.VolumeID) Report("volume", s.VolumeID, claim.volume);
    FUZZ_CHECK(claim.volume == s.VolumeID);
    const std::string lane = Lane(s.AgentName, s.ScannerRunID);
    if (claim.run != lane) Report("lane", lane, claim.run);
    FUZZ_CHECK(claim.run == lane);
  } else if (kind == kStatusUpdate) {
    VolumeScanStatusUpdate u;
    if (Decode(text, u) != nullptr) return 0;
    const std::string lane = Lane(u.AgentName, u.ScannerRunID);
    if (claim.run != lane) Report("lane", lane, claim.run);
    FUZZ_CHECK(claim.run == lane);
  } else {
    fileChunks c;
    if (Decode(text, c) != nullptr) return 0;
    if (claim.volume != c.VolumeID) Report("volume", c.VolumeID, claim.volume);
    FUZZ_CHECK(claim.volume == c.VolumeID);
    if (claim.shared != 0) {
      for (const auto& f : c.Files) {
        if (f.ScannerRunID + std::uint64_t{1} != claim.shared) {
          Report("run of a file", std::to_string(f.ScannerRunID), std::to_string(claim.shared - 1));
        }
        FUZZ_CHECK(f.ScannerRunID + std::uint64_t{1} == claim.shared);
      }
    }
  }
  return 0;
}
