// The simulation of the event path over a fixed set of seeds. The first
// failing seed stops the run; its message holds the line that reproduces it,
// the invariant broken and the last steps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "sim_world.h"

namespace {

#ifdef SIM_SMOKE
// Under the sanitizers: a handful of short runs.
constexpr int kSeeds = 6;
constexpr int kSteps = 1500;
#else
constexpr int kSeeds = 700;
constexpr int kSteps = 4000;
#endif

TEST(EventSim, FixedSeedsHold) {
  const auto began = std::chrono::steady_clock::now();
  std::uint64_t steps = 0;
  int seeds = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    sim::Options o;
    o.seed = static_cast<std::uint64_t>(seed);
    o.steps = kSteps;
    const sim::Report r = sim::Run(o);
    ++seeds;
    steps += static_cast<std::uint64_t>(r.step);
    if (!r.ok) {
      ADD_FAILURE() << r.Text(o);
      break;
    }
    ASSERT_GT(r.events, 0u);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%d seeds, %llu steps in %.1fs\n", seeds, static_cast<unsigned long long>(steps),
              secs);
}

// A seed replays exactly: the same steps, events and store requests. A
// simulation that does not is of no use for reproducing a failure.
TEST(EventSim, SameSeedSameRun) {
  sim::Options o;
  o.seed = 4242;
  o.steps = kSteps / 2;
  const sim::Report a = sim::Run(o);
  const sim::Report b = sim::Run(o);
  EXPECT_EQ(a.ok, b.ok);
  EXPECT_EQ(a.step, b.step);
  EXPECT_EQ(a.events, b.events);
  EXPECT_EQ(a.deliveries, b.deliveries);
  EXPECT_EQ(a.requests, b.requests);
  EXPECT_EQ(a.violation, b.violation);
  EXPECT_EQ(a.simulatedSeconds, b.simulatedSeconds);
}

}  // namespace
