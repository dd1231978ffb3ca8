#include "fake_zk_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace config_store_test {

using namespace config_store::zk;

struct FakeZkServer::Conn {
  int fd = -1;
  std::mutex writeMu;
  std::set<std::string> watches;  // guarded by the server's mu_
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

bool ReadExact(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool ReadFrame(int fd, std::string& payload) {
  char len[4];
  if (!ReadExact(fd, len, 4)) return false;
  std::int32_t n = Reader(std::string_view(len, 4)).Int();
  if (n < 0 || n > (1 << 20)) return false;
  payload.assign(static_cast<std::size_t>(n), '\0');
  return ReadExact(fd, payload.data(), payload.size());
}

}  // namespace

FakeZkServer::FakeZkServer() {
  acceptor_ = std::jthread([this](std::stop_token stop) {
    listener_.AcceptUntil(stop, [this](int fd) {
      auto conn = std::make_shared<Conn>();
      conn->fd = fd;
      std::lock_guard lk(mu_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn] { Serve(conn); });
    });
  });
}

FakeZkServer::~FakeZkServer() {
  acceptor_.request_stop();
  acceptor_.join();
  Cut();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

void FakeZkServer::Send(const std::shared_ptr<Conn>& conn, const std::string& frame,
                        bool holdable) {
  if (holdable) {
    std::lock_guard lk(mu_);
    if (hold_) {
      held_.emplace_back(conn, frame);
      return;
    }
  }
  std::lock_guard wl(conn->writeMu);
  [[maybe_unused]] auto n = ::send(conn->fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

Stat FakeZkServer::StatOf(const Node& n) const {
  Stat st;
  st.mzxid = n.mzxid;
  st.version = n.version;
  st.dataLength = static_cast<std::int32_t>(n.data.size());
  return st;
}

void FakeZkServer::NotifyLocked(const std::string& path, std::int32_t type) {
  for (auto& c : conns_) {
    if (c->watches.erase(path) == 0) continue;
    std::string f = Frame(ReplyHeader{xid::kNotification, zxid_, 0},
                          WatcherEvent{type, state::kSyncConnected, path});
    std::lock_guard wl(c->writeMu);
    [[maybe_unused]] auto n = ::send(c->fd, f.data(), f.size(), MSG_NOSIGNAL);
  }
}

void FakeZkServer::Serve(std::shared_ptr<Conn> conn) {
  std::string payload;
  if (!ReadFrame(conn->fd, payload)) return;
  ConnectRequest req;
  if (!DecodeExact(payload, req)) return;
  ConnectResponse resp;
  {
    std::lock_guard lk(mu_);
    log_.push_back("connect");
    connects_.push_back(req);
    auto it = sessions_.find(req.sessionId);
    if (req.sessionId != 0 && (it == sessions_.end() || it->second != req.passwd)) {
      resp = ConnectResponse{0, 0, 0, std::string(16, '\0'), false};
    } else if (req.sessionId != 0) {
      resp = ConnectResponse{0, negotiatedMs_, req.sessionId, req.passwd, false};
    } else {
      std::int64_t id = nextSession_++;
      std::string pw = "pw-" + std::to_string(id);
      pw.resize(16, '.');
      sessions_[id] = pw;
      resp = ConnectResponse{0, negotiatedMs_, id, pw, false};
    }
  }
  Send(conn, Frame(resp), false);
  if (resp.timeOut == 0) {
    ::shutdown(conn->fd, SHUT_RDWR);
    return;
  }
  while (ReadFrame(conn->fd, payload)) {
    Reader r(payload);
    RequestHeader h;
    if (!Decode(r, h)) return;
    std::string body(payload.substr(8));
    std::unique_lock lk(mu_);
    auto reply = [&](std::int32_t err, const std::string& rest = {}) {
      std::string out;
      Writer w(out);
      w.Int(static_cast<std::int32_t>(16 + rest.size()));
      Encode(w, ReplyHeader{h.xid, zxid_, err});
      out += rest;
      return out;
    };
    auto encoded = [](const auto& rec) {
      std::string s;
      Writer w(s);
      Encode(w, rec);
      return s;
    };
    switch (h.type) {
      case op::kPing: {
        log_.push_back("ping");
        std::string out = reply(0);
        lk.unlock();
        Send(conn, out, false);
        break;
      }
      case op::kAuth: {
        AuthPacket a;
        DecodeExact(body, a);
        log_.push_back("auth " + a.scheme + " " + a.auth);
        std::string out = reply(0);
        lk.unlock();
        Send(conn, out, false);  // answered at once, like a real server
        break;
      }
      case op::kSetWatches: {
        SetWatches sw;
        DecodeExact(body, sw);
        std::string paths;
        for (const auto& p : sw.dataWatches) paths += (paths.empty() ? "" : ",") + p;
        log_.push_back("setWatches " + std::to_string(sw.relativeZxid) + " " + paths);
        for (const auto& p : sw.dataWatches) conn->watches.insert(p);
        for (const auto& p : sw.dataWatches) {
          auto it = nodes_.find(p);
          if (it == nodes_.end()) {
            NotifyLocked(p, event::kNodeDeleted);
          } else if (it->second.mzxid > sw.relativeZxid) {
            NotifyLocked(p, event::kNodeDataChanged);
          }
        }
        std::string out = reply(0);
        lk.unlock();
        Send(conn, out, true);
        break;
      }
      case op::kExists:
      case op::kGetData: {
        PathWatchRequest q;
        DecodeExact(body, q);
        bool get = h.type == op::kGetData;
        log_.push_back(std::string(get ? "getData " : "exists ") + q.path +
                       (q.watch ? " watch" : ""));
        auto it = nodes_.find(q.path);
        std::string out;
        if (it == nodes_.end()) {
          out = reply(static_cast<std::int32_t>(Code::kNoNode));
        } else {
          if (q.watch) conn->watches.insert(q.path);
          out = get ? reply(0, encoded(GetDataResponse{it->second.data, StatOf(it->second)}))
                    : reply(0, encoded(StatOf(it->second)));
        }
        lk.unlock();
        Send(conn, out, true);
        break;
      }
      case op::kCreate: {
        CreateRequest c;
        DecodeExact(body, c);
        log_.push_back("create " + c.path);
        std::string out;
        if (nodes_.contains(c.path)) {
          out = reply(static_cast<std::int32_t>(Code::kNodeExists));
        } else {
          ++zxid_;
          nodes_[c.path] = Node{c.data, zxid_, 0};
          out = reply(0, encoded(PathRecord{c.path}));
        }
        lk.unlock();
        Send(conn, out, true);
        break;
      }
      case op::kSetData: {
        SetDataRequest s;
        DecodeExact(body, s);
        log_.push_back("setData " + s.path);
        std::string out;
        auto it = nodes_.find(s.path);
        if (it == nodes_.end()) {
          out = reply(static_cast<std::int32_t>(Code::kNoNode));
        } else {
          ++zxid_;
          it->second = Node{s.data, zxid_, it->second.version + 1};
          NotifyLocked(s.path, event::kNodeDataChanged);
          out = reply(0, encoded(StatOf(it->second)));
        }
        lk.unlock();
        Send(conn, out, true);
        break;
      }
      case op::kCloseSession: {
        log_.push_back("closeSession");
        std::string out = reply(0);
        lk.unlock();
        Send(conn, out, false);
        ::shutdown(conn->fd, SHUT_RDWR);
        return;
      }
      default: {
        log_.push_back("op " + std::to_string(h.type));
        std::string out = reply(static_cast<std::int32_t>(Code::kUnimplemented));
        lk.unlock();
        Send(conn, out, true);
      }
    }
  }
}

void FakeZkServer::SetNegotiatedTimeout(int ms) {
  std::lock_guard lk(mu_);
  negotiatedMs_ = ms;
}

void FakeZkServer::HoldAnswers() {
  std::lock_guard lk(mu_);
  hold_ = true;
}

void FakeZkServer::ReleaseAnswers() {
  std::vector<std::pair<std::shared_ptr<Conn>, std::string>> held;
  {
    std::lock_guard lk(mu_);
    hold_ = false;
    held.swap(held_);
  }
  for (auto& [c, f] : held) Send(c, f, false);
}

void FakeZkServer::Cut() {
  std::lock_guard lk(mu_);
  for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  conns_.clear();
}

void FakeZkServer::ExpireSessions() {
  std::lock_guard lk(mu_);
  sessions_.clear();
}

void FakeZkServer::Write(const std::string& path, const std::string& data) {
  std::lock_guard lk(mu_);
  ++zxid_;
  auto& n = nodes_[path];
  n = Node{data, zxid_, n.version + 1};
  NotifyLocked(path, event::kNodeDataChanged);
}

void FakeZkServer::Put(const std::string& path, const std::string& data) {
  std::lock_guard lk(mu_);
  ++zxid_;
  nodes_[path] = Node{data, zxid_, 0};
}

std::vector<std::string> FakeZkServer::Log() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<ConnectRequest> FakeZkServer::Connects() const {
  std::lock_guard lk(mu_);
  return connects_;
}

int FakeZkServer::Count(const std::string& prefix) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& l : log_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::int64_t FakeZkServer::Zxid() const {
  std::lock_guard lk(mu_);
  return zxid_;
}

bool FakeZkServer::WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace config_store_test
