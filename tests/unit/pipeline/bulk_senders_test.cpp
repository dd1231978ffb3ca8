// Sizing the bulk senders from the store's node information.
#include "pipeline/bulk_senders.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "log_capture.h"

namespace {

// Answers every request with one scripted answer and keeps the URL asked for.
class OneAnswer final : public search_store::Store {
 public:
  search_store::ExecResult answer;
  std::string asked;
  search_store::ExecResult Exec(search_store::OSRequest& req) override {
    search_store::URI uri;
    req.SetURIPath(uri);
    asked = std::string(req.Method()) + " " + uri.Path + "?" + uri.RawQuery;
    return answer;
  }
  errors::Err Send(search_store::OSRequest& req) override { return Exec(req).err; }
};

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(BulkSenders, InFlightIsTwiceTheWriteThreadsPlusOneWithinBounds) {
  struct Case {
    std::int64_t threads, inFlight;
  };
  for (const Case& c : {Case{0, 2}, Case{1, 3}, Case{2, 5}, Case{12, 25}, Case{15, 31},
                        Case{16, 32}, Case{1000, pipeline::kMaxAutoBulkInFlight},
                        // Counts no store has (a saturated sum, a hostile
                        // answer) stay within the bounds instead of
                        // overflowing when doubled.
                        Case{kMax, pipeline::kMaxAutoBulkInFlight}, Case{kMax / 2 + 1, 32},
                        Case{-1, 2}, Case{kMin, 2}}) {
    EXPECT_EQ(pipeline::BulkInFlightFor(c.threads), c.inFlight) << c.threads;
  }
}

TEST(BulkSenders, WriteThreadsOfTheDataNodesTogether) {
  struct Case {
    const char* name;
    search_store::ExecResult answer;
    std::int64_t want;  // 0: an error
  };
  const Case cases[] = {
      {"one node", {R"({"nodes":{"a":{"thread_pool":{"write":{"size":2}}}}})", nullptr}, 2},
      {"three nodes",
       {R"({"nodes":{"a":{"thread_pool":{"write":{"size":4}}},"b":{"thread_pool":{"write":{"size":4}}},)"
        R"("c":{"thread_pool":{"write":{"size":8}}}}})",
        nullptr},
       16},
      {"a node without the figure counts nothing",
       {R"({"nodes":{"a":{"thread_pool":{"write":{"size":2}}},"b":{}}})", nullptr},
       2},
      {"no data node (the filter leaves nothing)", {"{}", nullptr}, 0},
      {"sizes of zero", {R"({"nodes":{"a":{"thread_pool":{"write":{"size":0}}}}})", nullptr}, 0},
      // The sum saturates at the largest count instead of wrapping round to
      // a negative one (which read as "no write pool").
      {"a sum one past the largest count",
       {R"({"nodes":{"a":{"thread_pool":{"write":{"size":9223372036854775807}}},)"
        R"("b":{"thread_pool":{"write":{"size":1}}}}})",
        nullptr},
       kMax},
      {"a sum far past it",
       {R"({"nodes":{"a":{"thread_pool":{"write":{"size":9223372036854775000}}},)"
        R"("b":{"thread_pool":{"write":{"size":9223372036854775000}}},)"
        R"("c":{"thread_pool":{"write":{"size":3}}}}})",
        nullptr},
       kMax},
      {"the largest count itself",
       {R"({"nodes":{"a":{"thread_pool":{"write":{"size":9223372036854775806}}},)"
        R"("b":{"thread_pool":{"write":{"size":1}}}}})",
        nullptr},
       kMax},
      {"a size beyond a signed count is no figure",
       {R"({"nodes":{"a":{"thread_pool":{"write":{"size":18446744073709551615}}},)"
        R"("b":{"thread_pool":{"write":{"size":3}}}}})",
        nullptr},
       3},
      {"not JSON", {"<html>", nullptr}, 0},
      {"no answer", {"", errors::Plain("connection refused")}, 0},
  };
  for (const Case& c : cases) {
    OneAnswer store;
    store.answer = c.answer;
    auto got = pipeline::StoreWriteThreads(store);
    EXPECT_EQ(store.asked,
              "GET _nodes/data:true/thread_pool?filter_path=nodes.*.thread_pool.write.size");
    if (c.want == 0) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << errors::Text(got.error());
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(BulkSenders, TheRunLimitFollowsTheStoreAndStaysWhenItCannotTell) {
  testsupport::LogCapture log;
  auto senders = pool::NewWorkerPool(pipeline::kMaxAutoBulkInFlight);
  senders->SetRunLimit(5);
  OneAnswer store;
  store.answer = {R"({"nodes":{"a":{"thread_pool":{"write":{"size":4}}}}})", nullptr};
  pipeline::SizeBulkSenders(*senders, store);
  EXPECT_EQ(senders->RunLimit(), 9);
  EXPECT_TRUE(log.Has("info", "Bulk requests in flight: 9 (the search store has 4 write threads)"))
      << log.Text();
  // A node lost: fewer threads, fewer requests.
  store.answer = {R"({"nodes":{"a":{"thread_pool":{"write":{"size":2}}}}})", nullptr};
  pipeline::SizeBulkSenders(*senders, store);
  EXPECT_EQ(senders->RunLimit(), 5);
  // The store does not answer: the last size stays.
  store.answer = {"", errors::Plain("connection refused")};
  pipeline::SizeBulkSenders(*senders, store);
  EXPECT_EQ(senders->RunLimit(), 5);
}

}  // namespace
