#include "czk/zk/proto.h"

namespace czk::zk {

std::string CodeText(Code code) {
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

template <class T>
void EncodeVector(Writer& w, const std::vector<T>& v) {
  w.Int(static_cast<std::int32_t>(v.size()));
  for (const auto& e : v) Encode(w, e);
}

void EncodeVector(Writer& w, const std::vector<std::string>& v) {
  w.Int(static_cast<std::int32_t>(v.size()));
  for (const auto& e : v) w.Bytes(e);
}

// minSize: the smallest encoding of one element, to reject absurd counts
// before allocating.
template <class T>
bool DecodeVector(Reader& r, std::vector<T>& v, std::size_t minSize) {
  std::int32_t n = r.Count(minSize);
  v.clear();
  for (std::int32_t i = 0; i < n && r.Ok(); ++i) {
    T e;
    Decode(r, e);
    v.push_back(std::move(e));
  }
  return r.Ok();
}

bool DecodeVector(Reader& r, std::vector<std::string>& v) {
  std::int32_t n = r.Count(4);
  v.clear();
  for (std::int32_t i = 0; i < n && r.Ok(); ++i) v.push_back(r.Bytes());
  return r.Ok();
}

constexpr std::size_t kMinAclSize = 4 + 4 + 4;

}  // namespace

void Encode(Writer& w, const Id& v) {
  w.Bytes(v.scheme);
  w.Bytes(v.id);
}

void Encode(Writer& w, const ACL& v) {
  w.Int(v.perms);
  Encode(w, v.id);
}

void Encode(Writer& w, const Stat& v) {
  w.Long(v.czxid);
  w.Long(v.mzxid);
  w.Long(v.ctime);
  w.Long(v.mtime);
  w.Int(v.version);
  w.Int(v.cversion);
  w.Int(v.aversion);
  w.Long(v.ephemeralOwner);
  w.Int(v.dataLength);
  w.Int(v.numChildren);
  w.Long(v.pzxid);
}

void Encode(Writer& w, const ConnectRequest& v) {
  w.Int(v.protocolVersion);
  w.Long(v.lastZxidSeen);
  w.Int(v.timeOut);
  w.Long(v.sessionId);
  w.Bytes(v.passwd);
  w.Bool(v.readOnly);
}

void Encode(Writer& w, const ConnectResponse& v) {
  w.Int(v.protocolVersion);
  w.Int(v.timeOut);
  w.Long(v.sessionId);
  w.Bytes(v.passwd);
  w.Bool(v.readOnly);
}

void Encode(Writer& w, const RequestHeader& v) {
  w.Int(v.xid);
  w.Int(v.type);
}

void Encode(Writer& w, const ReplyHeader& v) {
  w.Int(v.xid);
  w.Long(v.zxid);
  w.Int(v.err);
}

void Encode(Writer& w, const PathWatchRequest& v) {
  w.Bytes(v.path);
  w.Bool(v.watch);
}

void Encode(Writer& w, const PathRecord& v) { w.Bytes(v.path); }

void Encode(Writer& w, const CreateRequest& v) {
  w.Bytes(v.path);
  w.Bytes(v.data);
  EncodeVector(w, v.acl);
  w.Int(v.flags);
}

void Encode(Writer& w, const DeleteRequest& v) {
  w.Bytes(v.path);
  w.Int(v.version);
}

void Encode(Writer& w, const SetDataRequest& v) {
  w.Bytes(v.path);
  w.Bytes(v.data);
  w.Int(v.version);
}

void Encode(Writer& w, const GetDataResponse& v) {
  w.Bytes(v.data);
  Encode(w, v.stat);
}

void Encode(Writer& w, const GetACLResponse& v) {
  EncodeVector(w, v.acl);
  Encode(w, v.stat);
}

void Encode(Writer& w, const GetChildrenResponse& v) { EncodeVector(w, v.children); }

void Encode(Writer& w, const AuthPacket& v) {
  w.Int(v.type);
  w.Bytes(v.scheme);
  w.Bytes(v.auth);
}

void Encode(Writer& w, const SetWatches& v) {
  w.Long(v.relativeZxid);
  EncodeVector(w, v.dataWatches);
  EncodeVector(w, v.existWatches);
  EncodeVector(w, v.childWatches);
}

void Encode(Writer& w, const WatcherEvent& v) {
  w.Int(v.type);
  w.Int(v.state);
  w.Bytes(v.path);
}

bool Decode(Reader& r, Id& v) {
  v.scheme = r.Bytes();
  v.id = r.Bytes();
  return r.Ok();
}

bool Decode(Reader& r, ACL& v) {
  v.perms = r.Int();
  return Decode(r, v.id);
}

bool Decode(Reader& r, Stat& v) {
  v.czxid = r.Long();
  v.mzxid = r.Long();
  v.ctime = r.Long();
  v.mtime = r.Long();
  v.version = r.Int();
  v.cversion = r.Int();
  v.aversion = r.Int();
  v.ephemeralOwner = r.Long();
  v.dataLength = r.Int();
  v.numChildren = r.Int();
  v.pzxid = r.Long();
  return r.Ok();
}

bool Decode(Reader& r, ConnectRequest& v) {
  v.protocolVersion = r.Int();
  v.lastZxidSeen = r.Long();
  v.timeOut = r.Int();
  v.sessionId = r.Long();
  v.passwd = r.Bytes();
  v.readOnly = r.Remaining() > 0 ? r.Bool() : false;
  return r.Ok();
}

bool Decode(Reader& r, ConnectResponse& v) {
  v.protocolVersion = r.Int();
  v.timeOut = r.Int();
  v.sessionId = r.Long();
  v.passwd = r.Bytes();
  // Servers before 3.4 end the record here.
  v.readOnly = r.Remaining() > 0 ? r.Bool() : false;
  return r.Ok();
}

bool Decode(Reader& r, RequestHeader& v) {
  v.xid = r.Int();
  v.type = r.Int();
  return r.Ok();
}

bool Decode(Reader& r, ReplyHeader& v) {
  v.xid = r.Int();
  v.zxid = r.Long();
  v.err = r.Int();
  return r.Ok();
}

bool Decode(Reader& r, PathWatchRequest& v) {
  v.path = r.Bytes();
  v.watch = r.Bool();
  return r.Ok();
}

bool Decode(Reader& r, PathRecord& v) {
  v.path = r.Bytes();
  return r.Ok();
}

bool Decode(Reader& r, CreateRequest& v) {
  v.path = r.Bytes();
  v.data = r.Bytes();
  DecodeVector(r, v.acl, kMinAclSize);
  v.flags = r.Int();
  return r.Ok();
}

bool Decode(Reader& r, DeleteRequest& v) {
  v.path = r.Bytes();
  v.version = r.Int();
  return r.Ok();
}

bool Decode(Reader& r, SetDataRequest& v) {
  v.path = r.Bytes();
  v.data = r.Bytes();
  v.version = r.Int();
  return r.Ok();
}

bool Decode(Reader& r, GetDataResponse& v) {
  v.data = r.Bytes();
  return Decode(r, v.stat);
}

bool Decode(Reader& r, GetACLResponse& v) {
  DecodeVector(r, v.acl, kMinAclSize);
  return Decode(r, v.stat);
}

bool Decode(Reader& r, GetChildrenResponse& v) { return DecodeVector(r, v.children); }

bool Decode(Reader& r, AuthPacket& v) {
  v.type = r.Int();
  v.scheme = r.Bytes();
  v.auth = r.Bytes();
  return r.Ok();
}

bool Decode(Reader& r, SetWatches& v) {
  v.relativeZxid = r.Long();
  DecodeVector(r, v.dataWatches);
  DecodeVector(r, v.existWatches);
  DecodeVector(r, v.childWatches);
  return r.Ok();
}

bool Decode(Reader& r, WatcherEvent& v) {
  v.type = r.Int();
  v.state = r.Int();
  v.path = r.Bytes();
  return r.Ok();
}

std::optional<std::string> FrameReader::Next() {
  if (bad_ || Buffered() < 4) return std::nullopt;
  Reader r(std::string_view(buf_).substr(pos_, 4));
  std::int32_t len = r.Int();
  if (len < 0 || static_cast<std::size_t>(len) > kMaxPacket) {
    bad_ = true;
    return std::nullopt;
  }
  if (Buffered() < 4 + static_cast<std::size_t>(len)) return std::nullopt;
  std::string payload = buf_.substr(pos_ + 4, static_cast<std::size_t>(len));
  pos_ += 4 + static_cast<std::size_t>(len);
  // Compact once the consumed prefix dominates, so the buffer does not grow
  // for the life of a connection.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return payload;
}

}  // namespace czk::zk
