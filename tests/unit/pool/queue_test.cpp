/*
 * Replays short scripts of queue operations against pool::Queue<std::string> and checks the
 * dequeued values, the length and the state of the ends as it goes. The scripts are the parameters
 * of QueueScript, so each runs as a named test on a fresh queue, and a step builds on what the
 * steps before it left behind. A separate test destroys a very long queue. The calls run on one
 * thread and take no lock.
 */
#include "pool/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One step of a scripted run: enqueue a value, dequeue (expecting a value or
// nothing), or Init.
struct Step {
  char op;            // 'e' enqueue, 'd' dequeue, 'i' Init
  std::string value;  // enqueued, or expected from a dequeue ("" = absent)
  // Len() expected once the step is done; checked after Init and after a dequeue that found
  // nothing as well.
  std::int64_t lenAfter;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

class QueueScript : public ::testing::TestWithParam<Script> {};

TEST_P(QueueScript, FollowsFifoAndKeepsInvariants) {
  pool::Queue<std::string> q;
  for (const auto& s : GetParam().steps) {
    switch (s.op) {
      case 'e': q.EnqueueTUnsafe(s.value); break;
      case 'i': q.Init(); break;
      case 'd': {
        auto got = q.DequeueTUnsafe();
        if (s.value.empty()) {
          EXPECT_FALSE(got.has_value());
        } else {
          // Ends the test here on an absent value, because the next line dereferences the
          // optional.
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(*got, s.value);
        }
        break;
      }
    }
    EXPECT_EQ(q.Len(), s.lenAfter);
    // Both ends must go absent exactly when the length reaches 0. In the refill script the queue
    // passes through 1, 0, 1, so an end left over from "a" would show here or in the order of "b"
    // and "c".
    EXPECT_EQ(q.Len() == 0, q.EndsAbsent());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueScript,
                         ::testing::Values(Script{"EmptyDequeueGivesNothing",
                                                  {{'d', "", 0}, {'d', "", 0}}},
                                           Script{"ThreeInThreeOutInOrder",
                                                  {{'e', "a", 1},
                                                   {'e', "b", 2},
                                                   {'e', "c", 3},
                                                   {'d', "a", 2},
                                                   {'d', "b", 1},
                                                   {'d', "c", 0},
                                                   {'d', "", 0}}},
                                           Script{"RefillAfterEmptyingBecomesHeadAndTail",
                                                  {{'e', "a", 1},
                                                   {'d', "a", 0},
                                                   {'e', "b", 1},
                                                   {'e', "c", 2},
                                                   {'d', "b", 1},
                                                   {'d', "c", 0}}},
                                           Script{"InitDropsEverything",
                                                  {{'e', "a", 1},
                                                   {'e', "b", 2},
                                                   {'i', "", 0},
                                                   {'d', "", 0},
                                                   {'e', "c", 1},
                                                   {'d', "c", 0}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Regression: a long chain of owning links must not be destroyed recursively.
TEST(Queue, DestroysLongBacklogWithoutRecursion) {
  auto q = std::make_unique<pool::Queue<int>>();
  // With owning links, a default destructor would nest one call per node, here a million deep, and
  // exhaust the stack.
  for (int i = 0; i < 1'000'000; ++i) q->EnqueueTUnsafe(i);
  EXPECT_EQ(q->Len(), 1'000'000);
  // This is the check itself: the test passes by returning from the destruction.
  q.reset();
}

}  // namespace
