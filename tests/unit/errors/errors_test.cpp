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

}  // namespace
