// The escaping of request URLs: a document id or index name becomes one path
// segment whatever it holds, a query value stays one value, and a path
// already escaped is sent as it is.
#include <gtest/gtest.h>

#include <string>

#include "search_store/types.h"

namespace {

using namespace search_store;

TEST(UriEscaping, PathSegmentsQueryValuesAndWholeURLs) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  auto segment = [](std::string path, std::string_view s) {
    AppendPathSegment(path, s);
    return path;
  };
  auto query = [](std::string_view v) {
    std::string out;
    AppendQueryEscaped(out, v);
    return out;
  };
  const Case cases[] = {
      {"unreserved bytes stay", segment("", "aZ09-._~"), "aZ09-._~"},
      {"a slash in an id is no second segment", segment("i/_doc", "a/b"), "i/_doc/a%2Fb"},
      {"reserved and non-ASCII bytes in upper-case hex", segment("", "a b?#%\"\xC3\xA9"),
       "a%20b%3F%23%25%22%C3%A9"},
      {"an empty segment is left out", segment("i", ""), "i"},
      {"a query value: space as +, + and & escaped", query("a b+c&d=e"), "a+b%2Bc%26d%3De"},
      {"a path keeps its escapes and sub-delimiters",
       URI{"https", "h:9200", "a,b/%2F:@!$&'()*+;=", ""}.String(),
       "https://h:9200/a,b/%2F:@!$&'()*+;="},
      {"what a path may not hold is escaped, the query follows",
       URI{"http", "h:1", "a b/\xC3\xA9?", "q=1&r=2"}.String(),
       "http://h:1/a%20b/%C3%A9%3F?q=1&r=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
