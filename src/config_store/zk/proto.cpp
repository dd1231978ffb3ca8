/*
 * Translates protocol records to and from wire bytes, names result codes, and cuts a received
 * stream into packets. Each record's layout is a single Fields overload that hands its members, in
 * order, to a visitor: Put writes them and Get reads them, so the two directions cannot drift
 * apart. The public Encode and Decode overloads only start that walk. FrameReader works one level
 * below, on the length prefix, and its payloads are what Decode is then given.
 */
#include "config_store/zk/proto.h"

#include <concepts>
#include <type_traits>

namespace config_store::zk {

std::string CodeText(Code code) {
  // There is no default label, so a compiler can warn when a new code lacks its text. A number
  // outside the list can still arrive by a cast and falls through to the end: -13 gives "zk:
  // unknown error -13".
  switch (code) {
    case Code::kOk: return "zk: ok";
    case Code::kSystemError: return "zk: system error";
    case Code::kRuntimeInconsistency: return "zk: runtime inconsistency";
    case Code::kDataInconsistency: return "zk: data inconsistency";
    case Code::kConnectionLoss: return "zk: connection lost";
    case Code::kMarshallingError: return "zk: marshalling error";
    case Code::kUnimplemented: return "zk: unimplemented";
    case Code::kOperationTimeout: return "zk: operation timeout";
    case Code::kBadArguments: return "zk: bad arguments";
    case Code::kUnknownSession: return "zk: unknown session";
    case Code::kAPIError: return "zk: api error";
    case Code::kNoNode: return "zk: node does not exist";
    case Code::kNoAuth: return "zk: not authenticated";
    case Code::kBadVersion: return "zk: version conflict";
    case Code::kNoChildrenForEphemerals: return "zk: ephemeral nodes may not have children";
    case Code::kNodeExists: return "zk: node already exists";
    case Code::kNotEmpty: return "zk: node has children";
    case Code::kSessionExpired: return "zk: session has been expired by the server";
    case Code::kInvalidCallback: return "zk: invalid callback";
    case Code::kInvalidACL: return "zk: invalid ACL specified";
    case Code::kAuthFailed: return "zk: client authentication failed";
    case Code::kSessionMoved: return "zk: session moved to another server";
    case Code::kNotReadOnly: return "zk: not a read-only call";
    case Code::kNoWatcher: return "zk: no such watcher";
    case Code::kRequestTimeout: return "zk: request timeout";
    case Code::kQuotaExceeded: return "zk: quota exceeded";
    case Code::kThrottled: return "zk: request throttled";
    case Code::kNoServer: return "zk: could not connect to a server";
    case Code::kClosing: return "zk: client is closing";
  }
  return "zk: unknown error " + std::to_string(static_cast<std::int32_t>(code));
}

namespace {

// Each record's fields in wire order, listed once: Encode and Decode both
// walk them. R is the record, const when encoding.
template <class R, class T>
concept Record = std::same_as<std::remove_const_t<R>, T>;

// A bool that older servers leave off the end of a record.
template <class B>
struct Trailing {
  // A type of its own, so that overload resolution picks the tolerant read. B is const bool when
  // encoding and bool when decoding.
  B& value;
};

// The smallest encoding of one element, to reject absurd counts before
// allocating.
template <class T>
constexpr std::size_t kMinSize = 4;  // a string: its length
// The permissions plus the two string lengths of the Id make 12 bytes, so 24 remaining bytes admit
// at most two entries. A new element type whose smallest encoding is not 4 bytes needs its own
// value here.
template <>
constexpr std::size_t kMinSize<ACL> = 4 + 4 + 4;

// The order of the calls is the wire format: swapping two lines changes the bytes in both
// directions. The constraint lets one overload accept both Id and const Id.
template <Record<Id> R, class F>
void Fields(R& v, F&& f) {
  f(v.scheme);
  f(v.id);
}
template <Record<ACL> R, class F>
void Fields(R& v, F&& f) {
  f(v.perms);
  // Id is itself a record, so the visitor comes back into the Fields overload above.
  f(v.id);
}
template <Record<Stat> R, class F>
void Fields(R& v, F&& f) {
  // Six 64-bit and five 32-bit fields make 68 bytes.
  f(v.czxid);
  f(v.mzxid);
  f(v.ctime);
  f(v.mtime);
  f(v.version);
  f(v.cversion);
  f(v.aversion);
  f(v.ephemeralOwner);
  f(v.dataLength);
  f(v.numChildren);
  f(v.pzxid);
}
template <Record<ConnectRequest> R, class F>
void Fields(R& v, F&& f) {
  f(v.protocolVersion);
  f(v.lastZxidSeen);
  f(v.timeOut);
  f(v.sessionId);
  f(v.passwd);
  // Always written; only decoding accepts its absence.
  f(Trailing{v.readOnly});
}
template <Record<ConnectResponse> R, class F>
void Fields(R& v, F&& f) {
  f(v.protocolVersion);
  f(v.timeOut);
  f(v.sessionId);
  f(v.passwd);
  f(Trailing{v.readOnly});  // servers before 3.4 end the record before it
}
template <Record<RequestHeader> R, class F>
void Fields(R& v, F&& f) {
  f(v.xid);
  f(v.type);
}
template <Record<ReplyHeader> R, class F>
void Fields(R& v, F&& f) {
  // Fixed at 16 bytes: 4 for the xid, 8 for the zxid and 4 for the error.
  f(v.xid);
  f(v.zxid);
  f(v.err);
}
template <Record<PathWatchRequest> R, class F>
void Fields(R& v, F&& f) {
  f(v.path);
  f(v.watch);
}
template <Record<PathRecord> R, class F>
void Fields(R& v, F&& f) {
  f(v.path);
}
template <Record<CreateRequest> R, class F>
void Fields(R& v, F&& f) {
  f(v.path);
  f(v.data);
  f(v.acl);
  f(v.flags);
}
template <Record<DeleteRequest> R, class F>
void Fields(R& v, F&& f) {
  f(v.path);
  f(v.version);
}
template <Record<SetDataRequest> R, class F>
void Fields(R& v, F&& f) {
  f(v.path);
  f(v.data);
  f(v.version);
}
template <Record<GetDataResponse> R, class F>
void Fields(R& v, F&& f) {
  f(v.data);
  f(v.stat);
}
template <Record<GetACLResponse> R, class F>
void Fields(R& v, F&& f) {
  f(v.acl);
  f(v.stat);
}
template <Record<GetChildrenResponse> R, class F>
void Fields(R& v, F&& f) {
  f(v.children);
}
template <Record<AuthPacket> R, class F>
void Fields(R& v, F&& f) {
  f(v.type);
  f(v.scheme);
  f(v.auth);
}
template <Record<SetWatches> R, class F>
void Fields(R& v, F&& f) {
  f(v.relativeZxid);
  f(v.dataWatches);
  f(v.existWatches);
  f(v.childWatches);
}
template <Record<WatcherEvent> R, class F>
void Fields(R& v, F&& f) {
  f(v.type);
  f(v.state);
  f(v.path);
}

// Writes one field.
struct Put {
  // Field types are chosen by overload: exact scalar and string matches win over the templates,
  // and the vector form wins over the record form. Any other type is taken for a record and fails
  // to compile without a Fields overload.
  Writer& w;
  void operator()(std::int32_t v) const { w.Int(v); }
  void operator()(std::int64_t v) const { w.Long(v); }
  void operator()(bool v) const { w.Bool(v); }
  void operator()(const std::string& v) const { w.Bytes(v); }
  void operator()(Trailing<const bool> v) const { w.Bool(v.value); }
  template <class T>
  void operator()(const std::vector<T>& v) const {
    // An empty vector is written as count 0, never as the null count -1.
    w.Int(static_cast<std::int32_t>(v.size()));
    for (const auto& e : v) (*this)(e);
  }
  template <class T>
  void operator()(const T& record) const {
    // Passing itself as the visitor lets records nest to any depth.
    Fields(record, *this);
  }
};

// Reads one field; after a failure the reader gives zero values.
struct Get {
  Reader& r;
  void operator()(std::int32_t& v) const { v = r.Int(); }
  void operator()(std::int64_t& v) const { v = r.Long(); }
  void operator()(bool& v) const { v = r.Bool(); }
  void operator()(std::string& v) const { v = r.Bytes(); }
  // At the end of the input the flag becomes false without failing the reader. The test sees all
  // the remaining bytes, so such a field must be the last thing in the payload.
  void operator()(Trailing<bool> v) const { v.value = r.Remaining() > 0 ? r.Bool() : false; }
  template <class T>
  void operator()(std::vector<T>& v) const {
    // The count is checked against the bytes left before anything is stored. Null and failed
    // counts both come back as 0, which leaves the vector empty.
    std::int32_t n = r.Count(kMinSize<T>);
    v.clear();
    // Stops at the first element that fails instead of adding zero values up to the count. The
    // broken element is still appended, so the contents count only if the decode returns true.
    for (std::int32_t i = 0; i < n && r.Ok(); ++i) {
      T e{};
      (*this)(e);
      v.push_back(std::move(e));
    }
  }
  template <class T>
  void operator()(T& record) const {
    Fields(record, *this);
  }
};

template <class T>
void EncodeRecord(Writer& w, const T& v) {
  Fields(v, Put{w});
}

template <class T>
bool DecodeRecord(Reader& r, T& v) {
  // The walk does not stop at a failure; the remaining fields are read as zero values and the
  // result is tested once.
  Fields(v, Get{r});
  return r.Ok();
}

}  // namespace

// clang-format off
void Encode(Writer& w, const Id& v) { EncodeRecord(w, v); }
// These plain overloads are what the header's Frame template calls, while the field lists stay
// private to this namespace. A new record needs a Fields overload and an entry here.
void Encode(Writer& w, const ACL& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const Stat& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const ConnectRequest& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const ConnectResponse& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const RequestHeader& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const ReplyHeader& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const PathWatchRequest& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const PathRecord& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const CreateRequest& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const DeleteRequest& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const SetDataRequest& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const GetDataResponse& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const GetACLResponse& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const GetChildrenResponse& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const AuthPacket& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const SetWatches& v) { EncodeRecord(w, v); }
void Encode(Writer& w, const WatcherEvent& v) { EncodeRecord(w, v); }

// On false the record may be partly filled and should not be used.
bool Decode(Reader& r, Id& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, ACL& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, Stat& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, ConnectRequest& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, ConnectResponse& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, RequestHeader& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, ReplyHeader& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, PathWatchRequest& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, PathRecord& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, CreateRequest& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, DeleteRequest& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, SetDataRequest& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, GetDataResponse& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, GetACLResponse& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, GetChildrenResponse& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, AuthPacket& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, SetWatches& v) { return DecodeRecord(r, v); }
bool Decode(Reader& r, WatcherEvent& v) { return DecodeRecord(r, v); }
// clang-format on

std::optional<std::string> FrameReader::Next() {
  // Callers append bytes and then call this until it returns nothing. That means either that more
  // bytes are needed or that the stream is bad, so Bad() has to be checked to tell the two apart.
  if (bad_ || Buffered() < 4) return std::nullopt;
  Reader r(std::string_view(buf_).substr(pos_, 4));
  std::int32_t len = r.Int();
  // The limit is applied as soon as the prefix is in, before waiting for the body, so a huge
  // length cannot make the buffer grow.
  if (len < 0 || static_cast<std::size_t>(len) > kMaxPacket) {
    bad_ = true;
    return std::nullopt;
  }
  // Nothing is consumed until the packet is complete; the next call reads the same prefix again.
  if (Buffered() < 4 + static_cast<std::size_t>(len)) return std::nullopt;
  // Copied out before the buffer is compacted below. A length of 0 gives an empty payload, which
  // is not the same as no payload.
  std::string payload = buf_.substr(pos_ + 4, static_cast<std::size_t>(len));
  // A payload of 10 bytes moves the position by 14.
  pos_ += 4 + static_cast<std::size_t>(len);
  // Compact once the consumed prefix dominates, so the buffer does not grow
  // for the life of a connection.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024 && pos_ * 2 > buf_.size()) {
    // Erasing shifts the unread tail, so it waits until that tail is the smaller part. At position
    // 70,000 of 100,000 bytes it moves 30,000; at 70,000 of 200,000 it does nothing yet.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return payload;
}

}  // namespace config_store::zk
