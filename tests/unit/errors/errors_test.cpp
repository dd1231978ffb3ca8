#include "errors/errors.h"

#include <gtest/gtest.h>

namespace {

struct TextCase {
  const char* name;
  errors::ErrorCodeT code;
  std::string message;
  std::vector<errors::Err> causes;
  std::string want;
};

TEST(ErrorT, TextForm) {
  const TextCase cases[] = {
      {"no cause",
       errors::ErrConfigReadFailed,
       "Invalid ZK details",
       {},
       "ErrConfigReadFailed: Invalid ZK details"},
      {"absent cause dropped",
       errors::ErrInvalidInput,
       "Invalid Kafka details",
       {nullptr},
       "ErrInvalidInput: Invalid Kafka details"},
      {"one cause",
       errors::ErrOSUpdateFailed,
       "upsert failed",
       {errors::Plain("timeout")},
       "ErrOSUpdateFailed: upsert failed, timeout"},
      {"cause with empty text",
       errors::ErrOSUpdateFailed,
       "upsert failed",
       {errors::Plain("")},
       "ErrOSUpdateFailed: upsert failed"},
      {"two causes joined",
       errors::ErrOSAccessFailed,
       "m",
       {errors::Plain("a"), nullptr, errors::Plain("b")},
       "ErrOSAccessFailed: m, ab"},
  };
  for (const auto& c : cases) {
    auto e = errors::New(c.code, c.message, c.causes);
    EXPECT_EQ(e->Error(), c.want) << c.name;
    EXPECT_EQ(e->String(), c.want) << c.name;
    EXPECT_EQ(e->Code(), c.code) << c.name;
    EXPECT_EQ(e->Message(), c.message) << c.name;
  }
}

TEST(ErrorT, AbsentCausesAreDropped) {
  auto e = errors::New(errors::ErrInvalidInput, "Invalid Kafka details", errors::Err{});
  auto* t = dynamic_cast<const errors::ErrorT*>(e.get());
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->OrigErrs().empty());
}

TEST(ErrorT, NestedErrorIsACause) {
  errors::Err inner = errors::New(errors::ErrOSInitFailed, "Opensearch validate request failed.");
  auto outer = errors::New(errors::ErrOSInitFailed, "Failed to check if index exists", inner);
  EXPECT_EQ(outer->Error(),
            "ErrOSInitFailed: Failed to check if index exists, ErrOSInitFailed: Opensearch "
            "validate request failed.");
}

TEST(ErrorT, RestFormAndCodeText) {
  errors::RestErrorT rest;
  errors::New(errors::ErrOSUpdateFailed, "m", errors::Plain("x"))->PopulateRestError(rest);
  EXPECT_EQ(rest.Code, "ErrOSUpdateFailed");
  EXPECT_EQ(rest.Message, "m");
  EXPECT_EQ(rest.Detail, "x");
  EXPECT_EQ(errors::ErrOSInitFailed.String(), "ErrOSInitFailed");
  EXPECT_EQ(errors::Text(nullptr), "<nil>");
}

// A failure's kind travels with it through every wrapping; where no kind was
// given (no answer at all) it is transient.
TEST(Kinds, FoundThroughWrapping) {
  using errors::Kind;
  const auto perm = errors::Plain("mapping", Kind::kPermanent);
  struct Case {
    const char* name;
    errors::Err err;
    Kind want;
  };
  const Case cases[] = {
      {"own kind", errors::Plain("x", Kind::kExists), Kind::kExists},
      {"no kind anywhere", errors::Plain("connection refused"), Kind::kTransient},
      {"wrapped twice",
       errors::New(errors::ErrOSAccessFailed, "outer",
                   errors::New(errors::ErrOSUpdateFailed, "inner", perm)),
       Kind::kPermanent},
      {"first cause with a kind wins, depth first",
       errors::New(
           errors::ErrOSAccessFailed, "m", errors::Plain("no kind"),
           errors::New(errors::ErrOSUpdateFailed, "n", errors::Plain("c", Kind::kCancelled)), perm),
       Kind::kCancelled},
      {"message appended: causes kept",
       errors::New(errors::ErrOSUpdateFailed, "m", perm)->AppendMessage(" more"), Kind::kPermanent},
      {"wrapper without causes", errors::New(errors::ErrOSUpdateFailed, "m"), Kind::kTransient},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errors::KindOf(c.err), c.want) << c.name;
  }
}

TEST(Kinds, OnlyTransientFailuresAreRetried) {
  using errors::Kind;
  const std::pair<Kind, bool> cases[] = {{Kind::kTransient, true},
                                         {Kind::kPermanent, false},
                                         {Kind::kExists, false},
                                         {Kind::kCancelled, false}};
  for (const auto& [kind, want] : cases) EXPECT_EQ(errors::Retry(kind), want) << KindName(kind);
}

}  // namespace
