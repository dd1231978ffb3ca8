// The simulation's driver: runs one seed, or many in a row.
//
//   event_sim --seed N [--steps S] [--trace]   one run; a violation prints
//                                              the line that reproduces it
//   event_sim --seeds K [--first N] [--steps S]  K runs from seed N on; stops
//                                              at the first violation
//   --strict-counts                            a run's final counts must come
//                                              from a recount, also when its
//                                              summary arrives after its chunks
// Exit status 0 when every run held, 1 at a violation, 2 on a usage error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim_world.h"

namespace {

// The return value becomes main's exit status, so each failed check can end the program with a
// single return; the text goes to stderr, apart from the results on stdout.
int Usage() {
  std::fprintf(stderr,
               "usage: event_sim [--seed N | --seeds K [--first N]] [--steps S] [--trace]\n"
               "                 [--strict-counts]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sim::Options o;
  std::uint64_t seeds = 0, first = 1;
  bool single = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the option's value by moving i itself, so the loop's own ++i then steps past it: with
    // "--seed 7" at i = 1, this leaves i at 2 and the loop goes on at 3. Null when the option is
    // the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    // The two flags without a value are handled before value() is called; otherwise they would
    // swallow the next argument.
    if (a == "--trace") {
      o.trace = true;
      continue;
    }
    if (a == "--strict-counts") {
      o.strictCounts = true;
      continue;
    }
    const char* v = value();
    if (v == nullptr) return Usage();
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    // strtoull stops at the first character it can't use, so "12x" leaves end on the 'x' and an
    // empty or wordy value leaves end at v. Both are refused.
    if (end == v || *end != '\0') return Usage();
    if (a == "--seed") {
      o.seed = n;
      single = true;
    } else if (a == "--seeds") {
      seeds = n;
    } else if (a == "--first") {
      first = n;
    } else if (a == "--steps") {
      o.steps = static_cast<int>(n);
    } else {
      return Usage();
    }
  }
  // --seed wins over --seeds and --first in whatever order they were given. With none of them, one
  // run of seed 1 follows, and only the closing totals are printed.
  if (single) seeds = 1, first = o.seed;
  if (seeds == 0) seeds = 1;

  const auto began = std::chrono::steady_clock::now();
  std::uint64_t steps = 0, events = 0, requests = 0, repeats = 0, fileRefreshes = 0;
  double simulated = 0, longestUnsearchable = 0;
  // The upper bound is exclusive: --first 10 --seeds 3 runs 10, 11 and 12.
  for (std::uint64_t s = first; s < first + seeds; ++s) {
    o.seed = s;
    const sim::Report r = sim::Run(o);
    steps += static_cast<std::uint64_t>(r.step);
    events += r.events;
    requests += r.requests;
    repeats += r.repeats;
    fileRefreshes += r.fileRefreshes;
    simulated += r.simulatedSeconds;
    longestUnsearchable = std::max(longestUnsearchable, r.longestUnsearchableSeconds);
    // The report goes out before an immediate return, so the totals below appear only when each
    // seed held.
    if (!r.ok) {
      std::fprintf(stdout, "%s", r.Text(o).c_str());
      return 1;
    }
    if (single) {
      std::fprintf(
          stdout,
          "seed %llu held: %d steps, %llu events, %llu deliveries (%llu repeated), %llu "
          "store requests, %.0f simulated seconds; file index refreshed %llu times, a written "
          "file unsearchable for %.1f s at most\n",
          static_cast<unsigned long long>(s), r.step, static_cast<unsigned long long>(r.events),
          static_cast<unsigned long long>(r.deliveries), static_cast<unsigned long long>(r.repeats),
          static_cast<unsigned long long>(r.requests), r.simulatedSeconds,
          static_cast<unsigned long long>(r.fileRefreshes), r.longestUnsearchableSeconds);
    }
  }
  // Wall-clock time for all runs together, not simulated time: 700 seeds in 84 s print as 500
  // seeds/min.
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::fprintf(stdout,
               "%llu seeds held (%llu..%llu): %llu steps, %llu events (%llu deliveries repeated), "
               "%llu store requests in %.1fs; %.0f seeds/min, %.0f steps/min\n",
               static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(first),
               static_cast<unsigned long long>(first + seeds - 1),
               static_cast<unsigned long long>(steps), static_cast<unsigned long long>(events),
               static_cast<unsigned long long>(repeats), static_cast<unsigned long long>(requests),
               secs, static_cast<double>(seeds) * 60 / secs,
               static_cast<double>(steps) * 60 / secs);
  // 30 refreshes over 600 simulated seconds print as 3.00; the test keeps a zero simulated time
  // out of the division.
  std::fprintf(stdout,
               "file index: refreshed %.2f times per simulated minute on the service's request; "
               "a written file unsearchable for %.1f s at most\n",
               simulated > 0 ? static_cast<double>(fileRefreshes) * 60 / simulated : 0.0,
               longestUnsearchable);
  return 0;
}
