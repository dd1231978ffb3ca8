// ZooKeeper client protocol: operation codes, special request ids, result
// codes, the records the client exchanges with a server, and the
// length-prefixed framing of packets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/zk/jute.h"

namespace config_store::zk {

// Operation codes (the type field of a request header).
namespace op {
inline constexpr std::int32_t kNotification = 0;
inline constexpr std::int32_t kCreate = 1;
inline constexpr std::int32_t kDelete = 2;
inline constexpr std::int32_t kExists = 3;
inline constexpr std::int32_t kGetData = 4;
inline constexpr std::int32_t kSetData = 5;
inline constexpr std::int32_t kGetACL = 6;
inline constexpr std::int32_t kGetChildren = 8;
inline constexpr std::int32_t kPing = 11;
inline constexpr std::int32_t kAuth = 100;
inline constexpr std::int32_t kSetWatches = 101;
inline constexpr std::int32_t kCloseSession = -11;
}  // namespace op

// Request ids with a fixed meaning; ordinary requests use positive ids.
namespace xid {
inline constexpr std::int32_t kNotification = -1;
inline constexpr std::int32_t kPing = -2;
inline constexpr std::int32_t kAuth = -4;
inline constexpr std::int32_t kSetWatches = -8;
}  // namespace xid

// Result codes. The negative values down to -127 are the server's; the ones
// below -900 are raised by the client itself and never cross the wire.
enum class Code : std::int32_t {
  kOk = 0,
  kSystemError = -1,
  kRuntimeInconsistency = -2,
  kDataInconsistency = -3,
  kConnectionLoss = -4,
  kMarshallingError = -5,
  kUnimplemented = -6,
  kOperationTimeout = -7,
  kBadArguments = -8,
  kUnknownSession = -12,
  kAPIError = -100,
  kNoNode = -101,
  kNoAuth = -102,
  kBadVersion = -103,
  kNoChildrenForEphemerals = -108,
  kNodeExists = -110,
  kNotEmpty = -111,
  kSessionExpired = -112,
  kInvalidCallback = -113,
  kInvalidACL = -114,
  kAuthFailed = -115,
  kSessionMoved = -118,
  kNotReadOnly = -119,
  kNoWatcher = -121,
  kRequestTimeout = -122,
  kQuotaExceeded = -125,
  kThrottled = -127,
  // Client-side: one pass over every server of the list failed.
  kNoServer = -900,
  // Client-side: the client was closed.
  kClosing = -901,
};

// The text of a result code, "zk: ..." (unknown codes give their number).
std::string CodeText(Code code);

// Watch event types and session states of a notification.
namespace event {
inline constexpr std::int32_t kNone = -1;
inline constexpr std::int32_t kNodeCreated = 1;
inline constexpr std::int32_t kNodeDeleted = 2;
inline constexpr std::int32_t kNodeDataChanged = 3;
inline constexpr std::int32_t kNodeChildrenChanged = 4;
}  // namespace event
namespace state {
inline constexpr std::int32_t kDisconnected = 0;
inline constexpr std::int32_t kSyncConnected = 3;
inline constexpr std::int32_t kAuthFailed = 4;
inline constexpr std::int32_t kExpired = -112;
inline constexpr std::int32_t kClosed = 7;
}  // namespace state

// Permission bits of an access-control entry.
namespace perm {
inline constexpr std::int32_t kRead = 1;
inline constexpr std::int32_t kWrite = 2;
inline constexpr std::int32_t kCreate = 4;
inline constexpr std::int32_t kDelete = 8;
inline constexpr std::int32_t kAdmin = 16;
inline constexpr std::int32_t kAll = 31;
}  // namespace perm

struct Id {
  std::string scheme;
  std::string id;
  friend bool operator==(const Id&, const Id&) = default;
};

struct ACL {
  std::int32_t perms = 0;
  Id id;
  friend bool operator==(const ACL&, const ACL&) = default;
};

struct Stat {
  std::int64_t czxid = 0;
  std::int64_t mzxid = 0;
  std::int64_t ctime = 0;
  std::int64_t mtime = 0;
  std::int32_t version = 0;
  std::int32_t cversion = 0;
  std::int32_t aversion = 0;
  std::int64_t ephemeralOwner = 0;
  std::int32_t dataLength = 0;
  std::int32_t numChildren = 0;
  std::int64_t pzxid = 0;
  friend bool operator==(const Stat&, const Stat&) = default;
};

struct ConnectRequest {
  std::int32_t protocolVersion = 0;
  std::int64_t lastZxidSeen = 0;
  std::int32_t timeOut = 0;  // requested session timeout, ms
  std::int64_t sessionId = 0;
  std::string passwd;  // 16 bytes once a session exists
  bool readOnly = false;
};

struct ConnectResponse {
  std::int32_t protocolVersion = 0;
  std::int32_t timeOut = 0;  // negotiated session timeout, ms; <= 0: session expired
  std::int64_t sessionId = 0;
  std::string passwd;
  bool readOnly = false;  // absent from older servers' answers
};

struct RequestHeader {
  std::int32_t xid = 0;
  std::int32_t type = 0;
};

struct ReplyHeader {
  std::int32_t xid = 0;
  std::int64_t zxid = 0;
  std::int32_t err = 0;
};

// ExistsRequest, GetDataRequest and GetChildrenRequest share this layout.
struct PathWatchRequest {
  std::string path;
  bool watch = false;
};

// GetACLRequest and a CreateResponse share this layout.
struct PathRecord {
  std::string path;
};

struct CreateRequest {
  std::string path;
  std::string data;
  std::vector<ACL> acl;
  std::int32_t flags = 0;
};

struct DeleteRequest {
  std::string path;
  std::int32_t version = -1;
};

struct SetDataRequest {
  std::string path;
  std::string data;
  std::int32_t version = -1;
};

struct GetDataResponse {
  std::string data;
  Stat stat;
};

struct GetACLResponse {
  std::vector<ACL> acl;
  Stat stat;
};

struct GetChildrenResponse {
  std::vector<std::string> children;
};

struct AuthPacket {
  std::int32_t type = 0;
  std::string scheme;
  std::string auth;
};

struct SetWatches {
  std::int64_t relativeZxid = 0;
  std::vector<std::string> dataWatches;
  std::vector<std::string> existWatches;
  std::vector<std::string> childWatches;
};

struct WatcherEvent {
  std::int32_t type = 0;
  std::int32_t state = 0;
  std::string path;
};

void Encode(Writer& w, const Id& v);
void Encode(Writer& w, const ACL& v);
void Encode(Writer& w, const Stat& v);
void Encode(Writer& w, const ConnectRequest& v);
void Encode(Writer& w, const ConnectResponse& v);
void Encode(Writer& w, const RequestHeader& v);
void Encode(Writer& w, const ReplyHeader& v);
void Encode(Writer& w, const PathWatchRequest& v);
void Encode(Writer& w, const PathRecord& v);
void Encode(Writer& w, const CreateRequest& v);
void Encode(Writer& w, const DeleteRequest& v);
void Encode(Writer& w, const SetDataRequest& v);
void Encode(Writer& w, const GetDataResponse& v);
void Encode(Writer& w, const GetACLResponse& v);
void Encode(Writer& w, const GetChildrenResponse& v);
void Encode(Writer& w, const AuthPacket& v);
void Encode(Writer& w, const SetWatches& v);
void Encode(Writer& w, const WatcherEvent& v);

// Each returns r.Ok() after reading the record.
bool Decode(Reader& r, Id& v);
bool Decode(Reader& r, ACL& v);
bool Decode(Reader& r, Stat& v);
bool Decode(Reader& r, ConnectRequest& v);
bool Decode(Reader& r, ConnectResponse& v);
bool Decode(Reader& r, RequestHeader& v);
bool Decode(Reader& r, ReplyHeader& v);
bool Decode(Reader& r, PathWatchRequest& v);
bool Decode(Reader& r, PathRecord& v);
bool Decode(Reader& r, CreateRequest& v);
bool Decode(Reader& r, DeleteRequest& v);
bool Decode(Reader& r, SetDataRequest& v);
bool Decode(Reader& r, GetDataResponse& v);
bool Decode(Reader& r, GetACLResponse& v);
bool Decode(Reader& r, GetChildrenResponse& v);
bool Decode(Reader& r, AuthPacket& v);
bool Decode(Reader& r, SetWatches& v);
bool Decode(Reader& r, WatcherEvent& v);

// A whole packet: the 32-bit length of the payload, then the records.
template <class... R>
std::string Frame(const R&... records) {
  std::string out(4, '\0');
  Writer w(out);
  (Encode(w, records), ...);
  std::string len;
  Writer(len).Int(static_cast<std::int32_t>(out.size() - 4));
  out.replace(0, 4, len);
  return out;
}

// Decodes one record that must fill the payload exactly.
template <class T>
bool DecodeExact(std::string_view payload, T& v) {
  Reader r(payload);
  return Decode(r, v) && r.Remaining() == 0;
}

// The largest payload accepted from a server (ZooKeeper's own default limit
// is 1 MiB of data plus the record around it).
inline constexpr std::size_t kMaxPacket = 16u << 20;

// Splits a byte stream into packet payloads.
class FrameReader {
 public:
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // The next complete payload, if any. Sets Bad() on a length that is
  // negative or larger than kMaxPacket; the stream is then unusable.
  std::optional<std::string> Next();
  bool Bad() const { return bad_; }
  std::size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  bool bad_ = false;
};

}  // namespace config_store::zk
