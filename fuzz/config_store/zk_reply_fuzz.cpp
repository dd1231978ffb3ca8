// Every record the client reads from a ZooKeeper server, on arbitrary bytes:
// the first byte picks the record, the rest is its encoding. For every
// record that decodes, writing it again and reading that back gives the same
// record, and the writing is as long as what the reader consumed (a null
// buffer, -1, comes back as an empty one and is 4 bytes either way).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "config_store/zk/proto.h"

namespace {

using namespace config_store::zk;

bool Same(const ConnectResponse& a, const ConnectResponse& b) {
  return a.protocolVersion == b.protocolVersion && a.timeOut == b.timeOut &&
         a.sessionId == b.sessionId && a.passwd == b.passwd && a.readOnly == b.readOnly;
}
bool Same(const ReplyHeader& a, const ReplyHeader& b) {
  return a.xid == b.xid && a.zxid == b.zxid && a.err == b.err;
}
bool Same(const Stat& a, const Stat& b) { return a == b; }
bool Same(const PathRecord& a, const PathRecord& b) { return a.path == b.path; }
bool Same(const GetDataResponse& a, const GetDataResponse& b) {
  return a.data == b.data && a.stat == b.stat;
}
bool Same(const GetACLResponse& a, const GetACLResponse& b) {
  return a.acl == b.acl && a.stat == b.stat;
}
bool Same(const GetChildrenResponse& a, const GetChildrenResponse& b) {
  return a.children == b.children;
}
bool Same(const WatcherEvent& a, const WatcherEvent& b) {
  return a.type == b.type && a.state == b.state && a.path == b.path;
}

template <class T>
void Check(std::string_view in) {
  Reader r(in);
  T v;
  if (!Decode(r, v)) return;
  const std::size_t consumed = in.size() - r.Remaining();
  std::string out;
  Writer w(out);
  Encode(w, v);
  // A connect answer without the read-only flag (servers before 3.4) is
  // written with it.
  if constexpr (std::is_same_v<T, ConnectResponse>) {
    FUZZ_CHECK(out.size() == consumed || out.size() == consumed + 1);
  } else {
    FUZZ_CHECK(out.size() == consumed);
  }
  T again;
  FUZZ_CHECK(DecodeExact(out, again));
  FUZZ_CHECK(Same(v, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: Check<ConnectResponse>(in); break;
    case 1: Check<ReplyHeader>(in); break;
    case 2: Check<Stat>(in); break;
    case 3: Check<PathRecord>(in); break;
    case 4: Check<GetDataResponse>(in); break;
    case 5: Check<GetACLResponse>(in); break;
    case 6: Check<GetChildrenResponse>(in); break;
    case 7: Check<WatcherEvent>(in); break;
  }
  return 0;
}
