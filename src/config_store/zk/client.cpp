#include "config_store/zk/client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace config_store::zk {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kPasswdLen = 16;
constexpr milliseconds kCloseWait{2000};

template <class R>
std::string Encoded(const R& record) {
  std::string out;
  Writer w(out);
  Encode(w, record);
  return out;
}

std::string FrameWith(std::int32_t xid, std::int32_t type, std::string_view body) {
  std::string out;
  Writer w(out);
  w.Int(static_cast<std::int32_t>(8 + body.size()));
  Encode(w, RequestHeader{xid, type});
  out.append(body);
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Polls one descriptor for the events until the deadline; false on timeout,
// stop or a poll failure.
bool WaitIo(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero()) return false;
    pollfd p{fd, events, 0};
    int rc =
        ::poll(&p, 1, static_cast<int>(std::min<milliseconds>(left, milliseconds(50)).count()) + 1);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Blocking-style helpers over a non-blocking Conn, for the session handshake.
errors::Err WriteAll(Conn& c, std::string_view data, Clock::time_point deadline,
                     const std::stop_token& stop) {
  while (!data.empty()) {
    IoResult r = c.Write(data.data(), data.size());
    switch (r.status) {
      case Io::kOk: data.remove_prefix(r.n); continue;
      case Io::kWantWrite:
        if (!WaitIo(c.Fd(), POLLOUT, deadline, stop)) return errors::Plain("timed out");
        continue;
      case Io::kWantRead:
        if (!WaitIo(c.Fd(), POLLIN, deadline, stop)) return errors::Plain("timed out");
        continue;
      case Io::kClosed:
      case Io::kError: return errors::Plain(r.error);
    }
  }
  return nullptr;
}

errors::Err ReadExact(Conn& c, char* buf, std::size_t len, Clock::time_point deadline,
                      const std::stop_token& stop) {
  while (len > 0) {
    IoResult r = c.Read(buf, len);
    switch (r.status) {
      case Io::kOk:
        buf += r.n;
        len -= r.n;
        continue;
      case Io::kWantRead:
        if (!WaitIo(c.Fd(), POLLIN, deadline, stop)) return errors::Plain("timed out");
        continue;
      case Io::kWantWrite:
        if (!WaitIo(c.Fd(), POLLOUT, deadline, stop)) return errors::Plain("timed out");
        continue;
      case Io::kClosed:
      case Io::kError: return errors::Plain(r.error);
    }
  }
  return nullptr;
}

}  // namespace

errors::Kind KindOfCode(Code code) {
  switch (code) {
    case Code::kConnectionLoss:
    case Code::kOperationTimeout:
    case Code::kSessionExpired:
    case Code::kSessionMoved:
    case Code::kRequestTimeout:
    case Code::kThrottled:
    case Code::kNoServer: return errors::Kind::kTransient;
    case Code::kOk:
    case Code::kSystemError:
    case Code::kRuntimeInconsistency:
    case Code::kDataInconsistency:
    case Code::kMarshallingError:
    case Code::kUnimplemented:
    case Code::kBadArguments:
    case Code::kUnknownSession:
    case Code::kAPIError:
    case Code::kNoNode:
    case Code::kNoAuth:
    case Code::kBadVersion:
    case Code::kNoChildrenForEphemerals:
    case Code::kNotEmpty:
    case Code::kInvalidCallback:
    case Code::kInvalidACL:
    case Code::kAuthFailed:
    case Code::kNotReadOnly:
    case Code::kNoWatcher:
    case Code::kQuotaExceeded: return errors::Kind::kPermanent;
    case Code::kNodeExists: return errors::Kind::kExists;
    case Code::kClosing: return errors::Kind::kCancelled;  // this client was closed by its owner
  }
  return errors::Kind::kPermanent;
}

errors::Err MakeError(Code code, std::string_view cause) {
  std::string text = CodeText(code);
  if (!cause.empty()) text += ": " + std::string(cause);
  return std::make_shared<ZkError>(code, std::move(text));
}

Code CodeOf(const errors::Err& err) {
  if (!err) return Code::kOk;
  if (const auto* e = errors::As<ZkError>(err)) return e->code();
  return Code::kSystemError;
}

Event Watch::Wait() {
  locking::UniqueLock lk(mu_);
  cv_.wait(lk.native(), [&]() AGG_REQUIRES(mu_) { return event_.has_value(); });
  return *event_;
}

std::optional<Event> Watch::WaitFor(milliseconds d) {
  locking::UniqueLock lk(mu_);
  if (!cv_.wait_for(lk.native(), d, [&]() AGG_REQUIRES(mu_) { return event_.has_value(); }))
    return std::nullopt;
  return *event_;
}

void Watch::Fire(Event ev) {
  {
    locking::MutexLock lk(mu_);
    if (event_) return;
    event_ = std::move(ev);
  }
  cv_.notify_all();
}

Dialer PlainDialer() {
  return [](const Endpoint& ep, milliseconds timeout,
            std::stop_token stop) -> std::expected<std::unique_ptr<Conn>, errors::Err> {
    auto sock = ConnectTcp(ep, timeout, std::move(stop));
    if (!sock) return std::unexpected(sock.error());
    return PlainConn(std::move(*sock));
  };
}

std::expected<std::unique_ptr<Client>, errors::Err> Client::Connect(Options opts) {
  if (opts.servers.empty()) return std::unexpected(errors::Plain("zk: no servers given"));
  std::vector<Endpoint> eps;
  errors::Err lastErr;
  for (const auto& entry : opts.servers) {
    auto hp = SplitHostPort(Trim(entry), opts.defaultPort);
    if (!hp) return std::unexpected(hp.error());
    auto resolved = Resolve(*hp);
    if (!resolved) {
      lastErr = resolved.error();
      continue;
    }
    eps.insert(eps.end(), resolved->begin(), resolved->end());
  }
  if (eps.empty()) {
    return std::unexpected(
        errors::Plain("zk: no server address resolved: " + errors::Text(lastErr)));
  }
  if (opts.shuffle) std::shuffle(eps.begin(), eps.end(), std::mt19937(std::random_device{}()));
  if (!opts.dialer) opts.dialer = PlainDialer();
  return std::unique_ptr<Client>(new Client(std::move(opts), std::move(eps)));
}

Client::Client(Options opts, std::vector<Endpoint> endpoints)
    : opts_(std::move(opts)),
      endpoints_(std::move(endpoints)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      passwd_(kPasswdLen, '\0') {
  io_ = std::jthread([this](std::stop_token st) { Run(std::move(st)); });
}

Client::~Client() {
  Close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Client::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

std::shared_ptr<Client::Call> Client::Enqueue(std::int32_t type, std::string body,
                                              std::shared_ptr<Watch> watch, std::string watchPath,
                                              std::pair<std::string, std::string> cred) {
  auto call = std::make_shared<Call>();
  call->type = type;
  call->cred = std::move(cred);
  call->watch = std::move(watch);
  call->watchPath = std::move(watchPath);
  {
    locking::MutexLock lk(mu_);
    if (closing_ && type != op::kCloseSession) {
      call->done.set_value(Reply{{}, {}, MakeError(Code::kClosing)});
      return call;
    }
    if (type == op::kAuth) {
      call->xid = xid::kAuth;
    } else {
      call->xid = nextXid_;
      nextXid_ = nextXid_ == INT32_MAX ? 1 : nextXid_ + 1;
    }
    call->frame = FrameWith(call->xid, type, body);
    queued_.push_back(call);
  }
  Wake();
  return call;
}

std::expected<std::string, errors::Err> Client::Do(std::int32_t type, std::string body,
                                                   std::shared_ptr<Watch> watch,
                                                   std::string watchPath) {
  auto call = Enqueue(type, std::move(body), std::move(watch), std::move(watchPath));
  Reply r = call->done.get_future().get();
  if (r.err) return std::unexpected(r.err);
  if (r.header.err != 0) return std::unexpected(MakeError(static_cast<Code>(r.header.err)));
  return std::move(r.body);
}

errors::Err Client::AddAuth(std::string scheme, std::string auth) {
  std::string body = Encoded(AuthPacket{0, scheme, auth});
  auto call =
      Enqueue(op::kAuth, std::move(body), nullptr, {}, {std::move(scheme), std::move(auth)});
  Reply r = call->done.get_future().get();
  if (r.err) return r.err;
  if (r.header.err != 0) return MakeError(static_cast<Code>(r.header.err));
  return nullptr;
}

std::expected<std::optional<Stat>, errors::Err> Client::Exists(const std::string& path) {
  auto res = Do(op::kExists, Encoded(PathWatchRequest{path, false}));
  if (!res) {
    if (CodeOf(res.error()) == Code::kNoNode) return std::optional<Stat>();
    return std::unexpected(res.error());
  }
  Stat st;
  if (!DecodeExact(*res, st)) return std::unexpected(MakeError(Code::kMarshallingError, "exists"));
  return st;
}

std::expected<std::string, errors::Err> Client::Create(const std::string& path,
                                                       std::string_view data, std::int32_t flags,
                                                       const std::vector<ACL>& acl) {
  auto res = Do(op::kCreate, Encoded(CreateRequest{path, std::string(data), acl, flags}));
  if (!res) return std::unexpected(res.error());
  PathRecord created;
  if (!DecodeExact(*res, created))
    return std::unexpected(MakeError(Code::kMarshallingError, "create"));
  return created.path;
}

std::expected<GetResult, errors::Err> Client::Get(const std::string& path) {
  auto res = Do(op::kGetData, Encoded(PathWatchRequest{path, false}));
  if (!res) return std::unexpected(res.error());
  GetDataResponse r;
  if (!DecodeExact(*res, r)) return std::unexpected(MakeError(Code::kMarshallingError, "get"));
  return GetResult{std::move(r.data), r.stat};
}

std::expected<GetWResult, errors::Err> Client::GetW(const std::string& path) {
  auto watch = std::make_shared<Watch>();
  auto res = Do(op::kGetData, Encoded(PathWatchRequest{path, true}), watch, path);
  if (!res) return std::unexpected(res.error());
  GetDataResponse r;
  if (!DecodeExact(*res, r)) return std::unexpected(MakeError(Code::kMarshallingError, "get"));
  return GetWResult{std::move(r.data), r.stat, std::move(watch)};
}

std::expected<Stat, errors::Err> Client::Set(const std::string& path, std::string_view data,
                                             std::int32_t version) {
  auto res = Do(op::kSetData, Encoded(SetDataRequest{path, std::string(data), version}));
  if (!res) return std::unexpected(res.error());
  Stat st;
  if (!DecodeExact(*res, st)) return std::unexpected(MakeError(Code::kMarshallingError, "set"));
  return st;
}

errors::Err Client::Delete(const std::string& path, std::int32_t version) {
  auto res = Do(op::kDelete, Encoded(DeleteRequest{path, version}));
  return res ? nullptr : res.error();
}

std::expected<std::vector<std::string>, errors::Err> Client::Children(const std::string& path) {
  auto res = Do(op::kGetChildren, Encoded(PathWatchRequest{path, false}));
  if (!res) return std::unexpected(res.error());
  GetChildrenResponse r;
  if (!DecodeExact(*res, r)) {
    return std::unexpected(MakeError(Code::kMarshallingError, "children"));
  }
  return std::move(r.children);
}

std::expected<GetACLResponse, errors::Err> Client::GetACL(const std::string& path) {
  auto res = Do(op::kGetACL, Encoded(PathRecord{path}));
  if (!res) return std::unexpected(res.error());
  GetACLResponse r;
  if (!DecodeExact(*res, r)) return std::unexpected(MakeError(Code::kMarshallingError, "get acl"));
  return r;
}

void Client::Close() {
  locking::MutexLock closing(closeMu_);
  bool connected = false;
  {
    locking::MutexLock lk(mu_);
    if (closed_) return;
    closing_ = true;
    connected = connected_;
  }
  if (connected) {
    // Ends the session at once instead of leaving it to expire; the server
    // answers and then closes the connection.
    auto call = Enqueue(op::kCloseSession, {}, nullptr, {});
    call->done.get_future().wait_for(kCloseWait);
  }
  io_.request_stop();
  Wake();
  if (io_.joinable()) io_.join();
  auto err = MakeError(Code::kClosing);
  FailQueued(err);
  FailInFlight(err);
  EndWatches(state::kClosed, err);
  locking::MutexLock lk(mu_);
  closed_ = true;
}

bool Client::Connected() const {
  locking::MutexLock lk(mu_);
  return connected_;
}

std::int64_t Client::SessionId() const {
  locking::MutexLock lk(mu_);
  return sessionId_;
}

milliseconds Client::NegotiatedTimeout() const {
  locking::MutexLock lk(mu_);
  return milliseconds(negotiatedMs_);
}

void Client::Run(std::stop_token stop) {
  std::size_t next = 0;
  std::size_t failures = 0;
  errors::Err lastErr;
  while (!stop.stop_requested()) {
    {
      locking::MutexLock lk(mu_);
      if (closing_) break;
    }
    const Endpoint& ep = endpoints_[next];
    next = (next + 1) % endpoints_.size();
    auto conn = Establish(ep, stop);
    if (!conn) {
      if (stop.stop_requested()) break;
      // An expired session is replaced by a new one straight away.
      if (CodeOf(conn.error()) == Code::kSessionExpired) continue;
      lastErr = conn.error();
      if (++failures >= endpoints_.size()) {
        failures = 0;
        FailQueued(MakeError(Code::kNoServer, errors::Text(lastErr)));
        locking::UniqueLock lk(mu_);
        pauseCv_.wait_for(lk, stop, opts_.passPause, [] { return false; });
      }
      continue;
    }
    failures = 0;
    errors::Err err = Serve(**conn, stop);
    {
      locking::MutexLock lk(mu_);
      connected_ = false;
    }
    conn->reset();
    FailInFlight(MakeError(Code::kConnectionLoss, errors::Text(err)));
  }
  locking::MutexLock lk(mu_);
  connected_ = false;
}

std::expected<std::unique_ptr<Conn>, errors::Err> Client::Establish(const Endpoint& ep,
                                                                    std::stop_token stop) {
  auto conn = opts_.dialer(ep, opts_.connectTimeout, stop);
  if (!conn) return std::unexpected(conn.error());
  ConnectRequest req;
  req.timeOut = static_cast<std::int32_t>(opts_.sessionTimeout.count());
  {
    locking::MutexLock lk(mu_);
    req.lastZxidSeen = lastZxid_;
    req.sessionId = sessionId_;
    req.passwd = passwd_;
  }
  auto deadline = Clock::now() + opts_.establishTimeout;
  std::string what = "zk: session handshake with " + ep.String() + ": ";
  if (auto err = WriteAll(**conn, Frame(req), deadline, stop)) {
    return std::unexpected(errors::Plain(what + errors::Text(err)));
  }
  char lenBuf[4];
  if (auto err = ReadExact(**conn, lenBuf, 4, deadline, stop)) {
    return std::unexpected(errors::Plain(what + errors::Text(err)));
  }
  std::int32_t len = Reader(std::string_view(lenBuf, 4)).Int();
  if (len < 0 || len > 1024) {
    return std::unexpected(errors::Plain(what + "invalid answer length " + std::to_string(len)));
  }
  std::string payload(static_cast<std::size_t>(len), '\0');
  if (auto err = ReadExact(**conn, payload.data(), payload.size(), deadline, stop)) {
    return std::unexpected(errors::Plain(what + errors::Text(err)));
  }
  ConnectResponse resp;
  if (Reader r(payload); !Decode(r, resp)) {
    return std::unexpected(errors::Plain(what + "malformed answer"));
  }
  if (resp.timeOut <= 0) {
    {
      locking::MutexLock lk(mu_);
      sessionId_ = 0;
      passwd_.assign(kPasswdLen, '\0');
      lastZxid_ = 0;
    }
    auto expired = MakeError(Code::kSessionExpired);
    EndWatches(state::kExpired, expired);
    return std::unexpected(expired);
  }
  locking::MutexLock lk(mu_);
  sessionId_ = resp.sessionId;
  passwd_ = resp.passwd;
  negotiatedMs_ = resp.timeOut;
  return conn;
}

errors::Err Client::Serve(Conn& conn, std::stop_token stop) {
  std::string out;
  milliseconds negotiated;
  {
    locking::MutexLock lk(mu_);
    // Order matters: credentials first, so that the watches and requests
    // that follow are judged with them.
    for (const auto& [scheme, auth] : creds_) {
      out += FrameWith(xid::kAuth, op::kAuth, Encoded(AuthPacket{0, scheme, auth}));
      authInFlight_.push_back(nullptr);
    }
    if (!dataWatches_.empty()) {
      SetWatches sw;
      sw.relativeZxid = lastZxid_;
      for (const auto& [path, watches] : dataWatches_) sw.dataWatches.push_back(path);
      out += FrameWith(xid::kSetWatches, op::kSetWatches, Encoded(sw));
    }
    connected_ = true;
    negotiated = milliseconds(negotiatedMs_);
  }
  const milliseconds pingEvery = std::max(negotiated / 3, milliseconds(1));
  const milliseconds readTimeout = std::max(negotiated * 2 / 3, milliseconds(1));
  auto lastSend = Clock::now();
  auto lastRecv = lastSend;
  FrameReader frames;
  bool wantWrite = false;
  char buf[16 * 1024];
  for (;;) {
    if (stop.stop_requested()) return errors::Plain("client stopped");
    {
      locking::MutexLock lk(mu_);
      for (auto& call : queued_) {
        out += call->frame;
        // Once written, credentials are the session's: a later connection
        // presents them again even if this answer is lost.
        if (call->type == op::kAuth &&
            std::find(creds_.begin(), creds_.end(), call->cred) == creds_.end()) {
          creds_.push_back(call->cred);
        }
        (call->type == op::kAuth ? authInFlight_ : inFlight_).push_back(std::move(call));
      }
      queued_.clear();
    }
    auto now = Clock::now();
    if (out.empty() && now - lastSend >= pingEvery) out += FrameWith(xid::kPing, op::kPing, {});

    wantWrite = false;
    while (!out.empty()) {
      IoResult r = conn.Write(out.data(), out.size());
      if (r.status == Io::kOk) {
        out.erase(0, r.n);
        lastSend = now;
        continue;
      }
      if (r.status == Io::kWantWrite) wantWrite = true;
      if (r.status == Io::kWantWrite || r.status == Io::kWantRead) break;
      return errors::Plain(r.error);
    }

    for (;;) {
      IoResult r = conn.Read(buf, sizeof buf);
      if (r.status == Io::kOk) {
        frames.Append(std::string_view(buf, r.n));
        lastRecv = Clock::now();
        continue;
      }
      if (r.status == Io::kWantWrite) wantWrite = true;
      if (r.status == Io::kWantRead || r.status == Io::kWantWrite) break;
      return errors::Plain(r.error);
    }
    while (auto payload = frames.Next()) {
      if (auto err = HandlePacket(*payload)) return err;
    }
    if (frames.Bad()) return errors::Plain("zk: invalid packet length from the server");

    now = Clock::now();
    if (now - lastRecv >= readTimeout) {
      return errors::Plain("zk: no answer from the server for " +
                           std::to_string(readTimeout.count()) + "ms");
    }
    auto until = std::min(lastSend + pingEvery, lastRecv + readTimeout);
    auto wait = std::chrono::duration_cast<milliseconds>(until - now) + milliseconds(1);
    pollfd fds[2] = {{conn.Fd(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                     {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::max<milliseconds>(wait, milliseconds(1)).count())) >
            0 &&
        (fds[1].revents & POLLIN) != 0) {
      std::uint64_t drained;
      [[maybe_unused]] auto n = ::read(wakeFd_, &drained, sizeof drained);
    }
  }
}

errors::Err Client::HandlePacket(std::string_view payload) {
  Reader r(payload);
  ReplyHeader h;
  if (!Decode(r, h)) return errors::Plain("zk: malformed reply header");
  std::string_view rest = payload.substr(payload.size() - r.Remaining());
  locking::UniqueLock lk(mu_);
  if (h.zxid > lastZxid_) lastZxid_ = h.zxid;
  switch (h.xid) {
    case xid::kNotification: {
      WatcherEvent ev;
      if (!DecodeExact(rest, ev)) return errors::Plain("zk: malformed watch event");
      if (ev.type == event::kNone) return nullptr;  // session state; the client tracks its own
      std::vector<std::shared_ptr<Watch>> fired;
      if (auto it = dataWatches_.find(ev.path); it != dataWatches_.end()) {
        fired = std::move(it->second);
        dataWatches_.erase(it);
      }
      lk.unlock();
      for (auto& w : fired) w->Fire(Event{ev.type, ev.state, ev.path, nullptr});
      return nullptr;
    }
    case xid::kPing:
    case xid::kSetWatches: return nullptr;
    case xid::kAuth: {
      if (authInFlight_.empty()) return errors::Plain("zk: unexpected auth answer");
      auto call = std::move(authInFlight_.front());
      authInFlight_.pop_front();
      lk.unlock();
      if (call) call->done.set_value(Reply{h, {}, nullptr});
      return nullptr;
    }
    default: break;
  }
  if (inFlight_.empty() || inFlight_.front()->xid != h.xid) {
    return errors::Plain(
        "zk: answer for request " + std::to_string(h.xid) + ", expected " +
        (inFlight_.empty() ? std::string("none") : std::to_string(inFlight_.front()->xid)));
  }
  auto call = std::move(inFlight_.front());
  inFlight_.pop_front();
  // The watch is registered before any later packet is read, so a
  // notification that follows the answer always finds it.
  if (h.err == 0 && call->watch) dataWatches_[call->watchPath].push_back(call->watch);
  lk.unlock();
  call->done.set_value(Reply{h, std::string(rest), nullptr});
  return nullptr;
}

void Client::FailInFlight(const errors::Err& err) {
  std::deque<std::shared_ptr<Call>> calls, auths;
  {
    locking::MutexLock lk(mu_);
    calls.swap(inFlight_);
    auths.swap(authInFlight_);
  }
  for (auto& c : calls) c->done.set_value(Reply{{}, {}, err});
  for (auto& c : auths) {
    if (c) c->done.set_value(Reply{{}, {}, err});
  }
}

void Client::FailQueued(const errors::Err& err) {
  std::deque<std::shared_ptr<Call>> calls;
  {
    locking::MutexLock lk(mu_);
    calls.swap(queued_);
  }
  for (auto& c : calls) c->done.set_value(Reply{{}, {}, err});
}

void Client::EndWatches(std::int32_t st, const errors::Err& err) {
  std::map<std::string, std::vector<std::shared_ptr<Watch>>> watches;
  {
    locking::MutexLock lk(mu_);
    watches.swap(dataWatches_);
  }
  for (auto& [path, list] : watches) {
    for (auto& w : list) w->Fire(Event{event::kNone, st, path, err});
  }
}

}  // namespace config_store::zk
