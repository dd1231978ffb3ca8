// Wire records against byte fixtures written out by hand from the jute
// definitions (big-endian ints and longs, one-byte booleans, length-prefixed
// buffers and strings, count-prefixed vectors).
#include <gtest/gtest.h>

#include <functional>

#include "config_store/zk/proto.h"
#include "hex.h"

namespace config_store::zk {
namespace {

using config_store_test::Hex;
using config_store_test::Unhex;

// Eleven fields holding 1 to 11 in order, so swapped fields show up in a comparison. Six longs and
// five ints make 6 * 8 + 5 * 4 = 68 bytes.
constexpr std::string_view kStatHex =
    "0000000000000001 0000000000000002 0000000000000003 0000000000000004"
    " 00000005 00000006 00000007 0000000000000008 00000009 0000000a 000000000000000b";

// Must stay equal, field by field, to kStatHex; the encode and decode tests both compare the two.
Stat SampleStat() { return Stat{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}; }

struct EncodeCase {
  std::string name;
  // A function rather than ready bytes, so that encoding runs inside the test and not while the
  // suite is being registered.
  std::function<std::string()> encode;
  std::string hex;
};

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, MatchesFixture) {
  // The fixture goes through Unhex and back to lose its blanks. Comparing hex text instead of raw
  // bytes keeps a mismatch readable.
  EXPECT_EQ(Hex(GetParam().encode()), Hex(Unhex(GetParam().hex)));
}

INSTANTIATE_TEST_SUITE_P(
    Records, EncodeTest,
    testing::Values(
        EncodeCase{"ConnectRequest",
                   [] {
                     // A connect request carries no request header. The length in front does not
                     // count itself: 4 + 8 + 4 + 8 + (4 + 16) + 1 = 45 = 0x2d.
                     return Frame(ConnectRequest{0, 0x0102030405060708, 1000, 0x1122334455667788,
                                                 "0123456789abcdef", false});
                   },
                   "0000002d 00000000 0102030405060708 000003e8 1122334455667788"
                   " 00000010 30313233343536373839616263646566 00"},
        EncodeCase{"PingWithFixedXid",
                   [] {
                     // Pings use a fixed negative xid, -2, written in two's complement as
                     // fffffffe.
                     return Frame(RequestHeader{xid::kPing, op::kPing});
                   },
                   "00000008 fffffffe 0000000b"},
        EncodeCase{"ExistsRequest",
                   [] {
                     return Frame(RequestHeader{1, op::kExists}, PathWatchRequest{"/a", false});
                   },
                   "0000000f 00000001 00000003 00000002 2f61 00"},
        EncodeCase{"GetDataRequestWithWatch",
                   [] {
                     // 8 bytes of header, 4 of string length, 3 for "/ll" and 1 for the flag make
                     // 16 = 0x10.
                     return Frame(RequestHeader{2, op::kGetData}, PathWatchRequest{"/ll", true});
                   },
                   "00000010 00000002 00000004 00000003 2f6c6c 01"},
        EncodeCase{"CreateRequestWithAcl",
                   [] {
                     // The ACL is a count, then for each entry its permissions, scheme and id: 4 +
                     // 4 + (4 + 6) + (4 + 3) = 25 bytes. With 8 of header, 6 of path, 7 of data
                     // and 4 of flags the frame holds 50 = 0x32.
                     return Frame(RequestHeader{3, op::kCreate},
                                  CreateRequest{"/n", "yes", {ACL{31, Id{"digest", "u:h"}}}, 0});
                   },
                   "00000032 00000003 00000001"
                   " 00000002 2f6e 00000003 796573"
                   " 00000001 0000001f 00000006 646967657374 00000003 753a68"
                   " 00000000"},
        EncodeCase{"CreateRequestEmptyData",
                   [] {
                     // Empty data is sent as length 0, not as the null length -1. The three zero
                     // words at the end are the data length, the ACL count and the flags.
                     return Frame(RequestHeader{4, op::kCreate}, CreateRequest{"/n", "", {}, 0});
                   },
                   "0000001a 00000004 00000001 00000002 2f6e 00000000 00000000 00000000"},
        EncodeCase{
            "AuthPacket",
            [] {
              return Frame(RequestHeader{xid::kAuth, op::kAuth}, AuthPacket{0, "digest", "u:pass"});
            },
            "00000020 fffffffc 00000064 00000000 00000006 646967657374"
            " 00000006 753a70617373"},
        EncodeCase{"SetWatches",
                   [] {
                     // The two empty lists are not left out: each still takes a 4-byte count of
                     // zero.
                     return Frame(RequestHeader{xid::kSetWatches, op::kSetWatches},
                                  SetWatches{0x10, {"/a"}, {}, {}});
                   },
                   "00000022 fffffff8 00000065 0000000000000010"
                   " 00000001 00000002 2f61 00000000 00000000"},
        EncodeCase{"CloseSession",
                   [] {
                     return Frame(RequestHeader{5, op::kCloseSession});
                   },
                   "00000008 00000005 fffffff5"},
        EncodeCase{"SetDataAnyVersion",
                   [] {
                     // Version -1 goes out as ffffffff and matches any version of the node.
                     return Frame(RequestHeader{6, op::kSetData}, SetDataRequest{"/a", "x", -1});
                   },
                   "00000017 00000006 00000005 00000002 2f61 00000001 78 ffffffff"},
        EncodeCase{"GetACLRequest",
                   [] {
                     return Frame(RequestHeader{7, op::kGetACL}, PathRecord{"/a"});
                   },
                   "0000000e 00000007 00000006 00000002 2f61"},
        EncodeCase{"ReplyHeaderNoNode",
                   [] {
                     std::string s;
                     Writer w(s);
                     // Encoded without Frame, since a reply header is only the start of a packet
                     // and has no length of its own. The code -101 becomes ffffff9b.
                     Encode(w, ReplyHeader{7, 0x2a, static_cast<std::int32_t>(Code::kNoNode)});
                     return s;
                   },
                   "00000007 000000000000002a ffffff9b"},
        EncodeCase{"Stat",
                   [] {
                     std::string s;
                     Writer w(s);
                     Encode(w, SampleStat());
                     return s;
                   },
                   std::string(kStatHex)}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeTest, ConnectResponseWithAndWithoutReadOnlyFlag) {
  const std::string base =
      "00000000 00000fa0 0100000000000001 00000010 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  // The read-only byte may be missing, in which case the flag must decode as false. 0xfa0 is the
  // 4000 expected as the timeout.
  for (std::string tail : {"", " 01"}) {
    SCOPED_TRACE("tail '" + tail + "'");
    ConnectResponse r;
    ASSERT_TRUE(DecodeExact(Unhex(base + tail), r));
    EXPECT_EQ(r.timeOut, 4000);
    EXPECT_EQ(r.sessionId, 0x0100000000000001);
    EXPECT_EQ(r.passwd, std::string(16, '\xaa'));
    EXPECT_EQ(r.readOnly, !tail.empty());
  }
}

TEST(DecodeTest, WatchNotification) {
  std::string payload = Unhex(
      "ffffffff 0000000000000030 00000000"  // reply header: notification
      " 00000003 00000003 00000002 2f61");  // NodeDataChanged, SyncConnected, "/a"
  // Both records are read through one Reader, so the event starts where the header ended; nothing
  // may remain after it.
  Reader r(payload);
  ReplyHeader h;
  WatcherEvent ev;
  ASSERT_TRUE(Decode(r, h));
  ASSERT_TRUE(Decode(r, ev));
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_EQ(h.xid, xid::kNotification);
  EXPECT_EQ(h.zxid, 0x30);
  EXPECT_EQ(ev.type, event::kNodeDataChanged);
  EXPECT_EQ(ev.state, state::kSyncConnected);
  EXPECT_EQ(ev.path, "/a");
}

TEST(DecodeTest, GetDataResponseIncludingNullData) {
  // The same object is decoded into twice on purpose: the null buffer, length -1, must replace the
  // "error" left by the first answer with an empty string.
  GetDataResponse r;
  ASSERT_TRUE(DecodeExact(Unhex("00000005 6572726f72 " + std::string(kStatHex)), r));
  EXPECT_EQ(r.data, "error");
  EXPECT_EQ(r.stat, SampleStat());
  // A node created without data answers with a null buffer.
  ASSERT_TRUE(DecodeExact(Unhex("ffffffff " + std::string(kStatHex)), r));
  EXPECT_EQ(r.data, "");
}

TEST(DecodeTest, GetACLResponse) {
  GetACLResponse r;
  ASSERT_TRUE(DecodeExact(
      Unhex("00000001 0000001f 00000006 646967657374 00000003 753a68 " + std::string(kStatHex)),
      r));
  ASSERT_EQ(r.acl.size(), 1u);
  // 0x1f is 31, all five permission bits, which is what perm::kAll stands for.
  EXPECT_EQ(r.acl[0], (ACL{perm::kAll, Id{"digest", "u:h"}}));
  EXPECT_EQ(r.stat, SampleStat());
}

TEST(DecodeTest, RoundTripsOfRequestsAServerReads) {
  CreateRequest c{"/x", "data", {ACL{1, Id{"world", "anyone"}}, ACL{31, Id{"digest", "a:b"}}}, 0};
  std::string bytes;
  Writer w(bytes);
  Encode(w, c);
  CreateRequest back;
  ASSERT_TRUE(DecodeExact(bytes, back));
  EXPECT_EQ(back.path, c.path);
  EXPECT_EQ(back.data, c.data);
  EXPECT_EQ(back.acl, c.acl);

  SetWatches sw{99, {"/a", "/b"}, {"/c"}, {}};
  // w keeps appending to bytes. Without clearing, the second record would follow the first and
  // DecodeExact would start reading at the wrong one.
  bytes.clear();
  Encode(w, sw);
  SetWatches swBack;
  ASSERT_TRUE(DecodeExact(bytes, swBack));
  EXPECT_EQ(swBack.relativeZxid, 99);
  EXPECT_EQ(swBack.dataWatches, sw.dataWatches);
  EXPECT_EQ(swBack.existWatches, sw.existWatches);
}

// Wraps decoding of one record type in a plain function, so the table below can hold different
// types under one signature.
template <class T>
bool Decodes(std::string_view bytes) {
  T v;
  return DecodeExact(bytes, v);
}

TEST(DecodeTest, RejectsDamagedInput) {
  struct Case {
    std::string name;
    std::function<bool(std::string_view)> decode;
    std::string hex;
  };
  // The first 60 characters of the stat text hold 57 digits, so 28 of its 68 bytes arrive. A
  // length of -2 is refused although -1 means null. The two huge counts must be refused when so
  // few bytes follow, and DecodeExact also turns down a record with a byte left over.
  const Case cases[] = {
      {"truncated stat", Decodes<Stat>, std::string(kStatHex).substr(0, 60)},
      {"buffer longer than the packet", Decodes<PathRecord>, "00000010 6162"},
      {"negative buffer length", Decodes<PathRecord>, "fffffffe 6162"},
      {"acl count beyond the packet", Decodes<GetACLResponse>, "7fffffff 0000001f"},
      {"children count beyond the packet", Decodes<GetChildrenResponse>, "00010000 00000000"},
      {"trailing bytes after the record", Decodes<PathRecord>, "00000001 61 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.decode(Unhex(c.hex)));
  }
}

TEST(FrameReaderTest, ReassemblesPacketsFedByteByByte) {
  // Each frame is 4 bytes of length and 8 of payload, so Next should yield a packet after the 12th
  // byte and again after the 24th, and nothing in between.
  std::string stream = Frame(RequestHeader{1, 2}) + Frame(PathRecord{"/abc"});
  FrameReader fr;
  std::vector<std::string> got;
  for (char c : stream) {
    fr.Append(std::string_view(&c, 1));
    while (auto p = fr.Next()) got.push_back(*p);
  }
  ASSERT_EQ(got.size(), 2u);
  // The packets come out without their length prefix.
  EXPECT_EQ(Hex(got[0]), "0000000100000002");
  EXPECT_EQ(Hex(got[1]), "000000042f616263");
  EXPECT_EQ(fr.Buffered(), 0u);
  EXPECT_FALSE(fr.Bad());
}

TEST(FrameReaderTest, RejectsImpossibleLengths) {
  // As signed ints these are -1 and 2147483647.
  for (std::string hex : {"ffffffff", "7fffffff"}) {
    SCOPED_TRACE(hex);
    FrameReader fr;
    fr.Append(Unhex(hex + " 00000000"));
    // An empty result alone could also mean that more bytes are needed; Bad is what tells a broken
    // stream from an incomplete packet.
    EXPECT_FALSE(fr.Next().has_value());
    EXPECT_TRUE(fr.Bad());
  }
}

TEST(CodeTextTest, NamesServerAndClientCodes) {
  EXPECT_EQ(CodeText(Code::kNoNode), "zk: node does not exist");
  EXPECT_EQ(CodeText(Code::kNodeExists), "zk: node already exists");
  EXPECT_EQ(CodeText(Code::kNoAuth), "zk: not authenticated");
  // A code outside the known set still gives a text, with its number kept for diagnosis.
  EXPECT_EQ(CodeText(static_cast<Code>(-42)), "zk: unknown error -42");
}

}  // namespace
}  // namespace config_store::zk
