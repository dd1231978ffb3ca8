// The ordering of events: what each one writes (its claim, read from the
// payload) and the sequencer that decides which events may run. An event
// waits for every earlier event it conflicts with (same volume; statuses of
// the same agent and scanner run); file chunks of one scanner run run side
// by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pipeline {

// The lanes an event is ordered on, by its kind: its volume's
// ("volumeSummary", "fileInfo"), its volume's and its scanner run's
// ("status"), its scanner run's alone ("statusUpdate", which names no
// volume), or none (any other kind: unordered, it meets nothing).
enum class Lanes { kNone, kVolume, kVolumeAndRun, kRun };

constexpr bool OnVolumeLane(Lanes lanes) {
  return lanes == Lanes::kVolume || lanes == Lanes::kVolumeAndRun;
}
constexpr bool OnRunLane(Lanes lanes) {
  return lanes == Lanes::kVolumeAndRun || lanes == Lanes::kRun;
}

// What an event writes, for ordering. Events whose claims meet run one after
// the other in offset order; two claims meet when both are on the lane of the
// same volume (unless both carry the same non-zero shared group) or both on
// the lane of the same scanner run (same `run`).
struct Claim {
  Lanes lanes = Lanes::kNone;
  std::string volume;        // on a volume lane: the volume's id as received
  std::uint64_t shared = 0;  // non-zero: runs beside events of the same group
  std::string run;           // on a run lane: the agent name and scanner run of the status
};

// The ordering claim of an event, read from its kind and payload without
// decoding it whole (read in place when the string has the reader's padding
// as spare capacity): the volume of "volumeSummary", "fileInfo" and "status",
// the scanner run shared by a chunk's files, the lane of a status or status
// update (its agent name and scanner run). A payload that cannot be read
// claims the volume "" alone, or the run lane "" of statuses (it fails in
// its handler).
Claim ClaimOf(std::string_view kind, const std::string& payload);

// Admission in offset order over lanes (one per volume, one per scanner run
// of the statuses).
// Not thread-safe: the owner serialises calls.
class Sequencer {
 public:
  using Ticket = std::uint64_t;
  // Queues an event behind the earlier ones of its lanes. True when it may
  // start at once.
  bool Enqueue(Ticket ticket, const Claim& claim);
  // Removes a started or waiting event; returns the events that may start
  // now, in offset order.
  std::vector<Ticket> Release(Ticket ticket);
  std::size_t Size() const { return tickets_.size(); }

 private:
  struct Entry {
    Ticket ticket;
    std::uint64_t shared;
    bool admitted;
  };
  struct Waiting {
    std::vector<std::string> lanes;
    int blocked = 0;  // lanes where it is not admitted yet
  };
  void Admit(std::deque<Entry>& lane, std::vector<Ticket>& ready);

  std::unordered_map<std::string, std::deque<Entry>> lanes_;
  std::unordered_map<Ticket, Waiting> tickets_;
};

}  // namespace pipeline
