#include "service/parse.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct ParseCase {
  const char* text;
  std::optional<std::int64_t> want;
};

class ParseDecimalTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDecimalTable, AcceptsOnlyWholeSignedDecimals) {
  EXPECT_EQ(service::ParseDecimal(GetParam().text), GetParam().want) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDecimalTable,
    ::testing::Values(ParseCase{"8", 8}, ParseCase{"+8", 8}, ParseCase{"-8", -8},
                      ParseCase{"-0", 0}, ParseCase{"007", 7},
                      ParseCase{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                      ParseCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                      ParseCase{"9223372036854775808", std::nullopt}, ParseCase{" 8", std::nullopt},
                      ParseCase{"8 ", std::nullopt}, ParseCase{"", std::nullopt},
                      ParseCase{"+", std::nullopt}, ParseCase{"-", std::nullopt},
                      ParseCase{"+-8", std::nullopt}, ParseCase{"-+8", std::nullopt},
                      ParseCase{"0x8", std::nullopt}, ParseCase{"1_000", std::nullopt},
                      ParseCase{"abc", std::nullopt}, ParseCase{"8.0", std::nullopt}));

}  // namespace
