// Events refused for good: they finish once their dead letter is
// acknowledged, and their refusals are logged once, in one line per event.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "delivery_engine.h"
#include "metrics/metrics.h"
#include "pipeline/delivery.h"

namespace {

using namespace std::chrono_literals;
using pipeline::Attempt;
using pipeline::Delivery;
using pipeline::Event;
using pipeline_test::Engine;
using pipeline_test::Marks;

TEST_F(Engine, RefusalsFinishTheEventAndGoToDeadLetters) {
  script[10] = {Attempt::Refused("Error unmarshalling volume summary JSON: bad")};
  Attempt partly;
  partly.refusals = {{"f9", "mapper_parsing_exception: failed to parse field [gid]"}};
  script[11] = {partly};
  Submit(10, "volumeSummary", "{bad");
  Submit(11, "fileInfo", Vol("a"));
  RunPool();
  EXPECT_EQ(LastMark(), 12);
  EXPECT_EQ(deadLetters,
            (std::vector<std::string>{"10:Error unmarshalling volume summary JSON: bad",
                                      "11:mapper_parsing_exception: failed to parse field [gid]"}));
  EXPECT_EQ(log.CountContaining("Event refused for good: partition 0 offset 10"), 1u);
  EXPECT_EQ(log.CountContaining("Documents refused for good: 1 of partition 0 offset 11 kind "
                                "fileInfo volume a: mapper_parsing_exception: failed to parse "
                                "field [gid]; first: f9"),
            1u);
}

// Regression: every refused document had a line of its own; a closed index
// refusing whole chunks printed tens of thousands of lines in seconds.
TEST_F(Engine, RefusedDocumentsOfAnEventAreLoggedInOneLine) {
  struct Case {
    std::int64_t offset;
    std::vector<pipeline::Refusal> refusals;
    std::string line;  // the whole message
  };
  auto many = [](int n, std::string_view reason) {
    std::vector<pipeline::Refusal> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({"f" + std::to_string(i), std::string(reason), "insights_file_info"});
    }
    return out;
  };
  const Case cases[] = {
      // A closed index refuses the whole chunk.
      {20, many(250, "index_closed_exception: closed"),
       "Documents refused for good: 250 of partition 0 offset 20 kind fileInfo volume a, index "
       "insights_file_info: index_closed_exception: closed; first: f0, f1, f2, f3, f4, ..."},
      // Mixed reasons: the first is named, the others counted.
      {21,
       {{"f7", "mapper_parsing_exception: [gid]", "insights_file_info"},
        {"f8", "illegal_argument_exception: x", "insights_file_info"},
        {"", "mapper_parsing_exception: [gid]", "insights_file_info"}},
       "Documents refused for good: 3 of partition 0 offset 21 kind fileInfo volume a, index "
       "insights_file_info: mapper_parsing_exception: [gid] (1 with other reasons); first: f7, "
       "f8, (no id)"},
  };
  std::size_t logged = 0;
  for (const auto& c : cases) {
    Attempt partly;
    partly.refusals = c.refusals;
    script[c.offset] = {partly};
    Submit(c.offset, "fileInfo", Vol("a"));
    RunPool();
    EXPECT_EQ(log.CountContaining("refused for good"), ++logged) << c.line;
    EXPECT_TRUE(log.Has("error", c.line)) << log.Text();
  }
  EXPECT_EQ(LastMark(), 22);
}

// ---- dead letters -----------------------------------------------------------------

std::uint64_t DeadLetterCount(const char* outcome) {
  return metrics::Registry()
      .Counter("dead_letters_total", "Dead letters of events refused for good, by outcome",
               {{"outcome", outcome}})
      .Value();
}

// Regression: dead letters were fire-and-forget: an event refused for good
// was committed whether or not its dead letter ever reached the broker.
TEST_F(Engine, ARefusedEventFinishesOnlyOnceItsDeadLetterIsAcknowledged) {
  holdDeadLetters = true;
  const auto produced = DeadLetterCount("produced"), failed = DeadLetterCount("failed");
  script[10] = {Attempt::Refused("Error unmarshalling volume summary JSON: bad")};
  Attempt partly;
  partly.refusals = {{"f9", "mapper_parsing_exception: failed to parse field [gid]"},
                     {"f12", "mapper_parsing_exception: failed to parse field [uid]"}};
  script[11] = {partly};
  Submit(10, "volumeSummary", "{bad");
  Submit(11, "fileInfo", Vol("a"));
  Submit(12, "volumeSummary", Vol("a"));  // the chunk's volume: not held back by its dead letter
  RunPool();
  EXPECT_EQ(attempts[12], 1);
  EXPECT_EQ(deadLetters,
            (std::vector<std::string>{"10:Error unmarshalling volume summary JSON: bad",
                                      "11:mapper_parsing_exception: failed to parse field [gid]"}));
  EXPECT_EQ(LastMark(), -1) << "nothing is committed before the broker has the dead letter";
  EXPECT_EQ(log.CountContaining("refused for good"), 0u) << "logged when the event finishes";

  AnswerDeadLetter(errors::Plain("Local: Message timed out"));  // 10's fails
  EXPECT_EQ(LastMark(), -1);
  ASSERT_EQ(delays.size(), 1u) << "produced again after a backoff";
  FireRetries();
  EXPECT_EQ(deadLetters.size(), 3u);
  AnswerDeadLetter(nullptr);  // 11's
  EXPECT_EQ(LastMark(), -1) << "10 still holds the commit";
  AnswerDeadLetter(errors::Plain("Local: Message timed out"));  // 10's second fails too
  FireRetries();
  EXPECT_EQ(deadLetters.size(), 4u);
  EXPECT_EQ(log.CountContaining("Dead letter not acknowledged, producing it again"), 1u)
      << "once per event, not per try";
  AnswerDeadLetter(nullptr);  // 10's third
  EXPECT_EQ(LastMark(), 13);
  EXPECT_EQ(DeadLetterCount("produced") - produced, 2u);
  EXPECT_EQ(DeadLetterCount("failed") - failed, 2u);
  EXPECT_EQ(log.CountContaining("Event refused for good: partition 0 offset 10"), 1u);
  // Both refused documents of the chunk in one line.
  EXPECT_EQ(log.CountContaining("Documents refused for good: 2 of partition 0 offset 11"), 1u);
  EXPECT_EQ(delivery->HeldEvents(), 0u);
}

TEST_F(Engine, ADeadLetterNotAnsweredWithinTheGraceLeavesTheEventToTheNextOwner) {
  holdDeadLetters = true;
  script[10] = {Attempt::Refused("bad")};
  SubmitTo(0, 10, "{bad");
  RunPool();
  std::vector<Delivery::PartitionClose> closed;
  delivery->BeginHandOver(gen, {0}, 10s,
                          [&](std::vector<Delivery::PartitionClose> r) { closed = std::move(r); });
  EXPECT_TRUE(closed.empty()) << "a dead letter being produced is under way: it gets the grace";
  FireRetries();  // the grace ends
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].unfinished, 1u);
  AnswerDeadLetter(nullptr);  // too late: consumed and refused again by the next owner
  EXPECT_EQ(PartitionMarks(), Marks{});
  EXPECT_EQ(delivery->HeldEvents(), 0u);
}

}  // namespace
