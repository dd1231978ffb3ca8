// The event stream of a simulated scan: what scanner agents publish for N
// volumes, each with a full run and incremental runs, in publishing order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scangen/scangen.h"

namespace scanfeed {

struct Plan {
  std::uint64_t seed = 1;
  std::size_t volumes = 3;
  std::size_t files = 2000;       // entries of each volume's tree
  std::size_t incremental = 1;    // incremental runs after the full one
  std::size_t changes = 200;      // changes per incremental run
  std::size_t chunkSize = 500;    // files per chunk event
  bool interleave = false;        // round-robin the volumes' events
  std::uint64_t firstVolume = 1;  // number of the first volume
};

struct Event {
  std::string key;     // the event kind
  std::string value;   // the JSON payload
  std::string volume;  // the volume's id (a statusUpdate names none: its run's)
};

// FNV-1a, 32 bits (offset basis 2166136261, prime 16777619), over `text`'s
// bytes.
std::uint32_t Fnv1a32(std::string_view text);

// The partition of a volume's events when a scan is spread over `partitions`
// (>= 1) partitions by volume: Fnv1a32 of the volume id's decimal text (as
// events carry it, without "vol_"), modulo `partitions`. Stable across runs
// and easy to compute in any language, so every producer of one volume's
// events can agree on its partition: all of them, its run's statusUpdate
// included, land on one partition and keep their order.
std::int32_t VolumePartition(std::string_view volumeID, std::int32_t partitions);

// Generates the events of a plan one at a time. Per run: the status
// "running", the volume summary, the file chunks, a status update to
// "completed" and the status "completed".
class Feed {
 public:
  explicit Feed(const Plan& plan);
  ~Feed();
  // The next event; false when the scan is over.
  bool Next(Event& out);
  // Events the plan produces in all (computed ahead).
  std::size_t Total() const { return total_; }
  // File records in all chunks.
  std::size_t Files() const { return files_; }

 private:
  struct VolumeState;
  Plan plan_;
  std::vector<std::unique_ptr<VolumeState>> volumes_;
  std::size_t current_ = 0;
  std::size_t total_ = 0;
  std::size_t files_ = 0;
};

}  // namespace scanfeed
