// A deterministic simulation of the event path.
//
// The real delivery engine, refresh scheduler, handlers and answer judgement
// run on one thread against simulated peers: the search store (sim_store.h),
// the consumer (partitions of generated scanner events, marks recorded as
// commits, now and then a few messages of a tenure delivered again), the dead-letter producer, the
// worker pool (queued tasks; the simulation picks which runs next) and the clock with its timer
// queue. One seeded generator decides everything, so a seed replays exactly.
//
// After every step the invariants of the event path are checked; the run
// stops at the first violation:
//   - a partition's marked position never passes an offset that is not
//     finished (written and recounted, or refused and its dead letter
//     acknowledged), nor moves after its hand-over ended;
//   - an event ends once per consumption, refused only when the store or the
//     decoder refuses it for good (then dead-lettered exactly once), written
//     otherwise: a refusal is never lost;
//   - no write of an event before the earlier events it conflicts with (same
//     volume, chunks of one run aside; statuses of one run) have ended;
//   - no request of a partition's event starts after its hand-over ended, and
//     one under way then has been cancelled;
//   - no recount starts that only events of partitions handed over since
//     asked for (a volume's recounts run where its partition is consumed);
//   - the bytes held stay near the cap and a partition's span of unfinished
//     offsets within its bound;
//   - an event whose predecessors ended, with the store up and its documents
//     not held up, ends within a bound (one stuck event holds up no other);
// and once the faults stop and time runs forward: every offset committed,
// every document where its last event put it, every run with chunks
// recounted after its last chunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Options {
  std::uint64_t seed = 1;
  int steps = 4000;    // steps with faults before the run settles
  bool trace = false;  // every step on standard error
  // Also demands that a run's final counts come from a recount, not from
  // its own summary event arriving after its chunks (which writes counts of
  // its own).
  bool strictCounts = false;
  // Settle phase: the most simulated time given to finish everything.
  int settleSeconds = 1800;
};

struct Report {
  bool ok = true;
  std::string violation;           // the first invariant broken
  int step = 0;                    // where (steps run when ok)
  std::vector<std::string> trail;  // the last steps before it
  // Figures of the run.
  std::uint64_t events = 0;      // produced
  std::uint64_t deliveries = 0;  // consumed (with re-consumption)
  std::uint64_t repeats = 0;     // delivered again within a tenure (skipped)
  std::uint64_t requests = 0;    // store requests
  double simulatedSeconds = 0;
  // The file index: refreshes the service asked for, and the longest a
  // written file stayed unsearchable.
  std::uint64_t fileRefreshes = 0;
  double longestUnsearchableSeconds = 0;

  // One line that reproduces the run.
  std::string Repro(const Options& o) const;
  // The violation, the reproduction line and the trail.
  std::string Text(const Options& o) const;
};

Report Run(const Options& options);

// Keeps the service's log lines out of the simulation's output.
void QuietLogs();

}  // namespace sim
