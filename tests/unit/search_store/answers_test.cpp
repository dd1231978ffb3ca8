// The store's answers decoded into their records: bulk items, whole-request
// errors, single-document answers, the reuse of each thread's parser.
#include "search_store/answers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "logging/format.h"

namespace {

using namespace search_store;

TEST(Decoding, BulkAnswerItems) {
  const std::string body = R"({"took":3,"errors":true,"items":[
    {"create":{"_index":"i","_id":"1","_version":1,"result":"created","status":201,
               "_shards":{"total":2,"successful":1,"failed":0},"_seq_no":0}},
    {"create":{"_index":"i","_id":"2","status":409,
               "error":{"type":"version_conflict_engine_exception","reason":"[2]: exists",
                        "root_cause":[{"type":"r1","reason":"why"}]}}},
    {"update":{"_index":"i","_id":"3","result":"updated","status":200,
               "get":{"found":true,"_source":{ "a" : [1, "x"] }}}},
    {"index":{"_index":"i","_id":"4","status":201}},
    {"delete":{"_index":"i","_id":"5","status":200}}
  ]})";
  OSBulkResponse r;
  ASSERT_EQ(DecodeBulkResponse(body, r), nullptr);
  EXPECT_TRUE(r.Errors);
  EXPECT_FALSE(r.Error.has_value());
  ASSERT_EQ(r.Items.size(), 5u);

  ASSERT_TRUE(r.Items[0].Create && r.Items[0].Create->Internal);
  EXPECT_FALSE(r.Items[0].Update.has_value());
  const auto& created = *r.Items[0].Create->Internal;
  EXPECT_EQ(created.Index, "i");
  EXPECT_EQ(created.ID, "1");
  EXPECT_EQ(created.Version, 1);
  EXPECT_EQ(created.Result, "created");
  EXPECT_EQ(created.Status, 201);
  EXPECT_EQ(created.Shards.Total, 2);
  EXPECT_EQ(created.Shards.Successful, 1);
  EXPECT_FALSE(r.Items[0].Create->Error.has_value());

  ASSERT_TRUE(r.Items[1].Create && r.Items[1].Create->Error);
  EXPECT_EQ(r.Items[1].Create->Internal->Status, 409);
  EXPECT_EQ(r.Items[1].Create->Error->Type, "version_conflict_engine_exception");
  ASSERT_EQ(r.Items[1].Create->Error->RootCause.size(), 1u);
  EXPECT_EQ(r.Items[1].Create->Error->RootCause[0].Reason, "why");

  ASSERT_TRUE(r.Items[2].Update && r.Items[2].Update->Get);
  EXPECT_TRUE(r.Items[2].Update->Get->Found);
  EXPECT_EQ(r.Items[2].Update->Get->Source, R"({"a":[1,"x"]})");
  EXPECT_EQ(r.Items[2].Update->Internal->Result, "updated");

  for (int i : {3, 4}) {
    EXPECT_FALSE(r.Items[i].Create.has_value()) << i;
    EXPECT_FALSE(r.Items[i].Update.has_value()) << i;
  }
}

// The item list gets one entry per element met while iterating: it was
// sized from simdjson's size(), which saturates at 0xFFFFFF, and then filled
// by index, so an answer with more items wrote past its end. (An answer that
// large needs gigabytes of decoded items; this pins the counting on small
// ones, and the bulk answer fuzz target checks it on every input.)
TEST(Decoding, OneItemPerElementOfTheLastItemsList) {
  const struct {
    const char* body;
    std::size_t items;
  } cases[] = {
      {R"({"items":[]})", 0},
      {R"({"items":[null,{},{"index":{}},{"create":null}]})", 4},
      {R"({"items":[{},{}],"items":[{}]})", 1},
      {R"({"items":[{},{}],"items":null})", 2},
  };
  for (const auto& c : cases) {
    OSBulkResponse r;
    ASSERT_EQ(DecodeBulkResponse(c.body, r), nullptr) << c.body;
    EXPECT_EQ(r.Items.size(), c.items) << c.body;
  }
}

// A bulk answer of a large chunk grows the thread's parser far beyond what
// ordinary answers need: it is given back once the answer is read, while a
// small answer's parser is kept for the next one.
TEST(Decoding, ALargeAnswersParserIsGivenBackOnceRead) {
  std::string large = R"({"took":3,"errors":false,"items":[)";
  constexpr int kItems = 2000;
  for (int i = 0; i < kItems; ++i) {
    if (i > 0) large += ',';
    large += R"({"create":{"_index":"insights_file_info","_id":"file-)" + std::to_string(i) +
             R"(","_version":1,"result":"created","_shards":{"total":2,"successful":1,"failed":0},)"
             R"("_seq_no":)" +
             std::to_string(i) + R"(,"_primary_term":1,"status":201}})";
  }
  large += "]}";
  ASSERT_GT(large.size(), 4 * kKeptAnswerCapacity);
  const std::string small = R"({"errors":false,"items":[{"create":{"_id":"a","status":201}}]})";

  // A thread of its own: what earlier tests parsed on this one does not count.
  std::thread([&] {
    OSBulkResponse r;
    ASSERT_EQ(DecodeBulkResponse(large, r), nullptr);
    ASSERT_EQ(r.Items.size(), static_cast<std::size_t>(kItems));
    ASSERT_TRUE(r.Items.back().Create && r.Items.back().Create->Internal);
    EXPECT_EQ(r.Items.back().Create->Internal->ID, "file-1999");
    EXPECT_EQ(r.Items.back().Create->Internal->Status, 201);
    EXPECT_LE(AnswerParserCapacity(), kKeptAnswerCapacity);

    ASSERT_EQ(DecodeBulkResponse(small, r), nullptr);
    ASSERT_EQ(r.Items.size(), 1u);
    EXPECT_GT(AnswerParserCapacity(), 0u) << "a small answer's parser is kept for reuse";
    const std::size_t kept = AnswerParserCapacity();

    // A large answer that fails to decode gives its parser back too.
    MaybeInternalResponse m;
    EXPECT_NE(DecodeMaybeInternalResponse(large.substr(0, large.size() - 2), m), nullptr);
    EXPECT_LE(AnswerParserCapacity(), kKeptAnswerCapacity);
    ASSERT_EQ(DecodeBulkResponse(small, r), nullptr);
    EXPECT_EQ(AnswerParserCapacity(), kept);
  }).join();
}

TEST(Decoding, WholeRequestErrorAndFailures) {
  OSBulkResponse r;
  ASSERT_EQ(
      DecodeBulkResponse(
          R"({"error":{"root_cause":[{"type":"t","reason":"r"}],"type":"t2","reason":"r2"},"status":400})",
          r),
      nullptr);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(logging::Sprintf("%+v", *r.Error), "{RootCause:[{Type:t Reason:r}] Type:t2 Reason:r2}");
  EXPECT_EQ(logging::Sprintf("%v", *r.Error), "{[{t r}] t2 r2}");

  const char* bad[] = {"",
                       "   ",
                       "not json",
                       "[]",
                       "null",
                       R"({"errors":"yes"})",
                       R"({"items":{}})",
                       R"({"status":1.5})",
                       R"({"errors":false} trailing)",
                       R"({"items":[{"create":{"status":"201"}}]})",
                       R"({"error":"no handler found"})"};
  for (const char* b : bad) {
    OSBulkResponse out;
    EXPECT_NE(DecodeBulkResponse(b, out), nullptr) << b;
  }
}

TEST(Decoding, SingleDocumentAnswer) {
  struct Case {
    const char* body;
    bool internal;
    bool error;
    std::int64_t failedShards;
  };
  const Case cases[] = {
      {R"({"_index":"i","_id":"d","result":"updated","_shards":{"total":2,"successful":1,"failed":1}})",
       true, false, 1},
      {R"({"error":{"type":"x","reason":"y"},"status":400})", true, true, 0},
      {R"({"error":{"type":"x","reason":"y"}})", false, true, 0},
      {R"({"took":5,"updated":3,"failures":[]})", false, false, 0},
      {R"({"_shards":null,"error":null})", true, false, 0},
  };
  for (const auto& c : cases) {
    MaybeInternalResponse r;
    ASSERT_EQ(DecodeMaybeInternalResponse(c.body, r), nullptr) << c.body;
    EXPECT_EQ(r.Internal.has_value(), c.internal) << c.body;
    EXPECT_EQ(r.Error.has_value(), c.error) << c.body;
    if (r.Internal) {
      EXPECT_EQ(r.Internal->Shards.Failed, c.failedShards) << c.body;
    }
  }
}

}  // namespace
