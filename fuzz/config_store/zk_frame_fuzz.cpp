// The frame reader on an arbitrary byte stream, fed in pieces whose sizes
// come from the input, then each payload read as the client reads a reply:
// a header, then by its request id a watch event or an answer record.
//
// Properties: the payloads handed out are exactly the frames at the start
// of the stream, in order, however the stream is cut; after a bad length
// nothing more comes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "config_store/zk/proto.h"

namespace {

using namespace config_store::zk;

void ReadReply(std::string_view payload) {
  Reader r(payload);
  ReplyHeader h;
  if (!Decode(r, h)) return;
  const std::string_view rest = payload.substr(payload.size() - r.Remaining());
  if (h.xid == xid::kNotification) {
    WatcherEvent ev;
    (void)DecodeExact(rest, ev);
    return;
  }
  // The answer's record depends on the request; try each.
  Stat st;
  PathRecord created;
  GetDataResponse got;
  GetChildrenResponse children;
  GetACLResponse acl;
  (void)DecodeExact(rest, st);
  (void)DecodeExact(rest, created);
  (void)DecodeExact(rest, got);
  (void)DecodeExact(rest, children);
  (void)DecodeExact(rest, acl);
}

std::int32_t LengthAt(std::string_view s) {
  Reader r(s.substr(0, 4));
  return r.Int();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses how the stream is cut: pieces of 1 + (byte % 64).
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  FrameReader frames;
  std::size_t expectAt = 0;  // where the next frame starts in the stream
  bool sawBad = false;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    frames.Append(stream.substr(at, step));
    while (auto payload = frames.Next()) {
      FUZZ_CHECK(!sawBad);
      const std::int32_t len = LengthAt(stream.substr(expectAt));
      FUZZ_CHECK(len >= 0 && static_cast<std::size_t>(len) == payload->size());
      FUZZ_CHECK(stream.substr(expectAt + 4, payload->size()) == *payload);
      expectAt += 4 + payload->size();
      ReadReply(*payload);
    }
    if (frames.Bad()) {
      sawBad = true;
      const std::int32_t len = LengthAt(stream.substr(expectAt));
      FUZZ_CHECK(len < 0 || static_cast<std::size_t>(len) > kMaxPacket);
    }
  }
  if (!frames.Bad()) FUZZ_CHECK(frames.Buffered() == stream.size() - expectAt);
  return 0;
}
