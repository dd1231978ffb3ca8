// The error of an unsuccessful HTTP status and its reason phrases.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "errors/errors.h"
#include "search_store/types.h"

namespace {

using namespace search_store;

TEST(StatusError, TextNamesReasonAndCode) {
  struct Case {
    int code;
    std::string want;
  };
  const Case cases[] = {
      {404, "Request to open search failed with status: Not Found and code: 404 "},
      {409, "Request to open search failed with status: Conflict and code: 409 "},
      {400, "Request to open search failed with status: Bad Request and code: 400 "},
      {503, "Request to open search failed with status: Service Unavailable and code: 503 "},
      {299, "Request to open search failed with status:  and code: 299 "},
  };
  for (const auto& c : cases) {
    errors::Err err = std::make_shared<const UnsuccessfulStatusCodeError>(c.code);
    EXPECT_EQ(err->Error(), c.want);
    ASSERT_NE(errors::As<UnsuccessfulStatusCodeError>(err), nullptr);
    EXPECT_EQ(errors::As<UnsuccessfulStatusCodeError>(err)->Code(), c.code);
  }
}

}  // namespace
