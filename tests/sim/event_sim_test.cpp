// The simulation of the event path over a fixed set of seeds. A failing
// seed's message holds the line that reproduces it and the last steps.
#include <gtest/gtest.h>

#include "sim_world.h"

namespace {

#ifdef SIM_SMOKE
// Under the sanitizers: a handful of short runs.
constexpr int kSeeds = 6;
constexpr int kSteps = 1500;
#else
constexpr int kSeeds = 150;
constexpr int kSteps = 4000;
#endif

class EventSim : public ::testing::TestWithParam<int> {};

TEST_P(EventSim, InvariantsHold) {
  sim::Options o;
  o.seed = static_cast<std::uint64_t>(GetParam());
  o.steps = kSteps;
  const sim::Report r = sim::Run(o);
  EXPECT_TRUE(r.ok) << r.Text(o);
  EXPECT_GT(r.events, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EventSim, ::testing::Range(1, kSeeds + 1));

// A seed replays exactly: the same steps, events and store requests. A
// simulation that does not is of no use for reproducing a failure.
TEST(EventSimReplay, SameSeedSameRun) {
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
}

}  // namespace
