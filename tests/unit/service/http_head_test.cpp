// The request head reader: what it accepts and parses, what it refuses and
// with which status, and that a head trickled in a byte at a time reads the
// same as one received at once.
#include "service/http_head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using service::RequestHeadReader;
using State = RequestHeadReader::State;

constexpr std::size_t kLine = 8 * 1024;  // the default bounds
constexpr std::size_t kHead = 64 * 1024;

std::string RequestLineOf(std::size_t length) {  // its CRLF included
  const std::string start = "GET /";
  const std::string end = " HTTP/1.1\r\n";
  return start + std::string(length - start.size() - end.size(), 'a') + end;
}

std::string HeaderOf(std::size_t length) {  // its CRLF included
  return "X-A: " + std::string(length - 7, 'v') + "\r\n";
}

std::string Headers(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

struct Case {
  std::string name;
  std::string input;
  State state;
  int status = 0;  // kRefused
};

std::vector<Case> Cases() {
  const std::string get = "GET /api HTTP/1.1\r\n";
  // A head of exactly kHead bytes: the request line, 8 KiB header lines and
  // one that makes up the rest, then the blank line.
  std::string full = get;
  while (full.size() + kLine + 2 <= kHead) full += HeaderOf(kLine);
  full += HeaderOf(kHead - full.size() - 2) + "\r\n";
  return {
      {"Minimal", "GET / HTTP/1.1\r\n\r\n", State::kDone},
      {"Http10", "GET / HTTP/1.0\r\n\r\n", State::kDone},
      {"Incomplete", get + "Host: x\r\n", State::kMore},
      {"IncompleteRequestLine", "GET / HT", State::kMore},
      {"Empty", "", State::kMore},
      {"RequestLineAtItsBound", RequestLineOf(kLine) + "\r\n", State::kDone},
      {"RequestLineOverItsBound", RequestLineOf(kLine + 1) + "\r\n", State::kRefused, 414},
      {"RequestLineOverItsBoundBeforeItEnds", std::string(kLine + 2, 'G'), State::kRefused, 414},
      {"HeaderLineAtItsBound", get + HeaderOf(kLine) + "\r\n", State::kDone},
      {"HeaderLineOverItsBound", get + HeaderOf(kLine + 1) + "\r\n", State::kRefused, 431},
      {"HeaderLineOverItsBoundBeforeItEnds", get + "X: " + std::string(kLine, 'v'), State::kRefused,
       431},
      // Past its bound before the bare LF that would also refuse it.
      {"LongLineEndingInABareLF", get + "X: " + std::string(kLine, 'v') + "\n\r\n", State::kRefused,
       431},
      {"HeadAtItsBound", full, State::kDone},
      {"HeadOverItsBound", full.substr(0, full.size() - 2) + "X: 1\r\n\r\n", State::kRefused, 431},
      {"HeadOverItsBoundBeforeItEnds", full.substr(0, full.size() - 2) + "X: 1", State::kRefused,
       431},
      {"HundredHeaders", get + Headers(100) + "\r\n", State::kDone},
      {"HundredAndOneHeaders", get + Headers(101) + "\r\n", State::kRefused, 431},
      {"BareLF", "GET / HTTP/1.1\n\n", State::kRefused, 400},
      {"BareLFInHeaders", get + "Host: x\n\r\n", State::kRefused, 400},
      {"BareCRInHeaderValue", get + "Host: x\ry\r\n\r\n", State::kRefused, 400},
      {"LeadingBlankLine", "\r\n" + get + "\r\n", State::kRefused, 400},
      {"NoTarget", "GET  HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"TwoFields", "GET /\r\n\r\n", State::kRefused, 400},
      {"FourFields", "GET / HTTP/1.1 x\r\n\r\n", State::kRefused, 400},
      {"ControlInTarget", "GET /a\tb HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"FragmentInTarget", "GET /a#b HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"NonAsciiTarget", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"MethodNotAToken", "G(T / HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"NotHttp", "GET / FTP/1.1\r\n\r\n", State::kRefused, 400},
      {"OtherVersion", "GET / HTTP/2.0\r\n\r\n", State::kRefused, 505},
      {"FoldedHeader", get + "X: a\r\n b\r\n\r\n", State::kRefused, 400},
      {"BlankBeforeColon", get + "Host : x\r\n\r\n", State::kRefused, 400},
      {"NoColon", get + "Host\r\n\r\n", State::kRefused, 400},
      {"EmptyName", get + ": x\r\n\r\n", State::kRefused, 400},
      {"NulInValue", get + std::string("X: a\0b\r\n\r\n", 10), State::kRefused, 400},
      {"LengthNotANumber", get + "Content-Length: 1x\r\n\r\n", State::kRefused, 400},
      {"LengthNegative", get + "Content-Length: -1\r\n\r\n", State::kRefused, 400},
      {"LengthEmpty", get + "Content-Length:\r\n\r\n", State::kRefused, 400},
      {"LengthsDiffer", get + "Content-Length: 1\r\ncontent-length: 2\r\n\r\n", State::kRefused,
       400},
      {"LengthsAgree", get + "Content-Length: 1\r\ncontent-length: 1\r\n\r\n", State::kDone},
  };
}

class HeadTable : public ::testing::TestWithParam<Case> {};

TEST_P(HeadTable, WholeAndTrickled) {
  const Case& c = GetParam();
  RequestHeadReader whole;
  const State got = whole.Scan(c.input);
  EXPECT_EQ(got, c.state);
  if (got == State::kRefused) {
    EXPECT_EQ(whole.Status(), c.status);
  } else if (got == State::kDone) {
    EXPECT_EQ(whole.Head().size, c.input.size());
  }

  RequestHeadReader trickled;
  State step = State::kMore;
  for (std::size_t n = 1; n <= c.input.size() && step == State::kMore; ++n) {
    step = trickled.Scan(std::string_view(c.input).substr(0, n));
  }
  EXPECT_EQ(step, c.state) << "trickled";
  if (step == State::kRefused) {
    EXPECT_EQ(trickled.Status(), c.status) << "trickled";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(RequestHead, ParsesTheFields) {
  const std::string text =
      "POST /api/v1/aggregator/isalive?x=1&y HTTP/1.1\r\n"
      "Host:  example \r\n"
      "content-LENGTH: 12\r\n"
      "X-Empty:\r\n"
      "X-Tab:\tv\t1\t\r\n"
      "\r\n"
      "body bytes..";
  RequestHeadReader reader;
  ASSERT_EQ(reader.Scan(text), State::kDone);
  const auto& h = reader.Head();
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/api/v1/aggregator/isalive?x=1&y");
  EXPECT_EQ(h.path, "/api/v1/aggregator/isalive");
  EXPECT_EQ(h.version, "HTTP/1.1");
  using Field = std::pair<std::string_view, std::string_view>;
  const std::vector<Field> want = {
      {"Host", "example"}, {"content-LENGTH", "12"}, {"X-Empty", ""}, {"X-Tab", "v\t1"}};
  EXPECT_EQ(h.headers, want);
  EXPECT_EQ(h.contentLength, 12u);
  EXPECT_FALSE(h.transferEncoding);
  // The body and what follows are not part of the head.
  EXPECT_EQ(h.size, text.size() - 12);
}

TEST(RequestHead, LengthAndTransferEncoding) {
  RequestHeadReader none;
  ASSERT_EQ(none.Scan("GET / HTTP/1.1\r\n\r\n"), State::kDone);
  EXPECT_FALSE(none.Head().contentLength.has_value());

  RequestHeadReader huge;
  ASSERT_EQ(huge.Scan("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
            State::kDone);
  EXPECT_EQ(huge.Head().contentLength, std::numeric_limits<std::uint64_t>::max());

  RequestHeadReader chunked;
  ASSERT_EQ(chunked.Scan("POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n"), State::kDone);
  EXPECT_TRUE(chunked.Head().transferEncoding);
}

// Bounds are the reader's settings, not constants.
TEST(RequestHead, SmallerBounds) {
  const service::HeadLimits limits{
      .maxRequestLine = 18, .maxHeaderLine = 10, .maxHead = 36, .maxHeaders = 2};
  struct Bound {
    const char* input;
    State state;
    int status;
  };
  for (const Bound& b : {
           Bound{"GET /12 HTTP/1.1\r\n\r\n", State::kDone, 0},  // 18
           Bound{"GET /123 HTTP/1.1\r\n\r\n", State::kRefused, 414},
           Bound{"GET / HTTP/1.1\r\nA: 12345\r\n\r\n", State::kDone, 0},  // 10
           Bound{"GET / HTTP/1.1\r\nA: 123456\r\n\r\n", State::kRefused, 431},
           Bound{"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", State::kRefused, 431},
           Bound{"GET / HTTP/1.1\r\nA: 1234\r\nB: 1234\r\n\r\n", State::kDone, 0},  // 36
           Bound{"GET / HTTP/1.1\r\nA: 12345\r\nB: 1234\r\n\r\n", State::kRefused, 431},
       }) {
    RequestHeadReader reader(limits);
    EXPECT_EQ(reader.Scan(b.input), b.state) << b.input;
    if (b.state == State::kRefused) {
      EXPECT_EQ(reader.Status(), b.status) << b.input;
    }
  }
}

}  // namespace
