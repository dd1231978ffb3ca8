// A ZooKeeper client: one session over a list of servers, with pipelined
// requests, one-shot data watches, digest (or other scheme) credentials that
// are presented again after every reconnection, and watches that are
// registered again (SetWatches) when the session moves to a new connection.
//
// Threads: one I/O thread per client owns the connection (connects, writes
// queued requests, reads answers in order, sends pings at a third of the
// negotiated session timeout). All public member functions are thread-safe;
// request calls block the calling thread until the answer or a failure.
//
// Failures: a request made while no server answers fails with kNoServer
// after the next full pass over the server list; a request in flight when the
// connection breaks fails with kConnectionLoss; after Close everything fails
// with kClosing. Results carry a zk::ZkError with the code (see CodeOf).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config_store/zk/net.h"
#include "config_store/zk/proto.h"
#include "errors/errors.h"
#include "locking/mutex.h"

namespace config_store::zk {

// What a result code means for a retry: the store unreachable, the
// connection lost, the session expired or moved, a throttled request may
// pass by itself; a node that exists is kExists, a closed client
// kCancelled; every other code is a definite answer.
errors::Kind KindOfCode(Code code);

// The error value of a failed operation: a result code and its text (plus,
// for kNoServer, the cause of the last failed connection attempt), of the
// kind its code gives.
class ZkError final : public errors::error {
 public:
  ZkError(Code code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  std::optional<errors::Kind> OwnKind() const override { return KindOfCode(code_); }
  Code code() const { return code_; }

 private:
  Code code_;
  std::string text_;
};

errors::Err MakeError(Code code, std::string_view cause = {});

// The code of an error: kOk for no error, kSystemError for errors that did
// not come from this client.
Code CodeOf(const errors::Err& err);

// A watch notification. `err` is set when the watch ended without the node
// changing: the session expired (kSessionExpired) or the client was closed
// (kClosing).
struct Event {
  std::int32_t type = event::kNone;
  std::int32_t state = state::kSyncConnected;
  std::string path;
  errors::Err err;
};

// A one-shot watch: fires once with the first change of its node.
class Watch {
 public:
  // Blocks until the watch fires.
  Event Wait();
  // Waits at most `d`; nullopt when it has not fired yet.
  std::optional<Event> WaitFor(std::chrono::milliseconds d);
  // Delivers the event (the client does this); later calls are ignored.
  void Fire(Event ev);

 private:
  locking::Mutex mu_;
  std::condition_variable cv_;
  std::optional<Event> event_ AGG_GUARDED_BY(mu_);
};

// Opens the connection to one endpoint within the connect timeout: a plain
// TCP connection or a TLS session. Called on the client's I/O thread for
// every connection attempt.
using Dialer = std::function<std::expected<std::unique_ptr<Conn>, errors::Err>(
    const Endpoint& ep, std::chrono::milliseconds connectTimeout, std::stop_token stop)>;

// Plain TCP.
Dialer PlainDialer();

struct Options {
  std::vector<std::string> servers;  // "host" or "host:port"
  std::uint16_t defaultPort = 2181;
  std::chrono::milliseconds sessionTimeout{1000};  // requested; the server may raise it
  std::chrono::milliseconds connectTimeout{1000};
  // Limit for the session handshake (the ConnectRequest's answer).
  std::chrono::milliseconds establishTimeout{3000};
  // Pause after a pass over every server failed.
  std::chrono::milliseconds passPause{1000};
  bool shuffle = true;
  Dialer dialer;  // null: PlainDialer()
};

struct GetResult {
  std::string data;
  Stat stat;
};

struct GetWResult {
  std::string data;
  Stat stat;
  std::shared_ptr<Watch> watch;
};

class Client {
 public:
  // Resolves the servers and starts connecting in the background. Fails when
  // the list is empty or malformed, or when no server name resolves.
  static std::expected<std::unique_ptr<Client>, errors::Err> Connect(Options opts);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Presents credentials now and after every reconnection.
  errors::Err AddAuth(std::string scheme, std::string auth);

  // The node's Stat, or nullopt when the node does not exist.
  std::expected<std::optional<Stat>, errors::Err> Exists(const std::string& path);
  // The created node's path.
  std::expected<std::string, errors::Err> Create(const std::string& path, std::string_view data,
                                                 std::int32_t flags, const std::vector<ACL>& acl);
  std::expected<GetResult, errors::Err> Get(const std::string& path);
  // Get, leaving a one-shot watch on the node's data when the read succeeds.
  std::expected<GetWResult, errors::Err> GetW(const std::string& path);
  std::expected<Stat, errors::Err> Set(const std::string& path, std::string_view data,
                                       std::int32_t version = -1);
  errors::Err Delete(const std::string& path, std::int32_t version = -1);
  std::expected<std::vector<std::string>, errors::Err> Children(const std::string& path);
  std::expected<GetACLResponse, errors::Err> GetACL(const std::string& path);

  // Ends the session (CloseSession when connected) and stops the I/O thread.
  // Waiting watches fire with kClosing. Idempotent.
  void Close();

  bool Connected() const;
  std::int64_t SessionId() const;
  std::chrono::milliseconds NegotiatedTimeout() const;
  // The endpoints in the order they are tried.
  std::vector<Endpoint> Endpoints() const { return endpoints_; }

 private:
  struct Reply {
    ReplyHeader header;
    std::string body;
    errors::Err err;  // client-side failure; header.err carries the server's
  };
  struct Call {
    std::int32_t xid = 0;
    std::int32_t type = 0;
    std::string frame;
    std::string watchPath;  // when set: register a data watch on success
    std::shared_ptr<Watch> watch;
    std::pair<std::string, std::string> cred;  // auth calls: scheme and data
    std::promise<Reply> done;
  };

  Client(Options opts, std::vector<Endpoint> endpoints);

  // Queues a request and waits for its answer; the body is the encoded
  // request record. Server failures come back as errors.
  std::expected<std::string, errors::Err> Do(std::int32_t type, std::string body,
                                             std::shared_ptr<Watch> watch = nullptr,
                                             std::string watchPath = {});
  std::shared_ptr<Call> Enqueue(std::int32_t type, std::string body, std::shared_ptr<Watch> watch,
                                std::string watchPath,
                                std::pair<std::string, std::string> cred = {});
  void Wake();

  // I/O thread.
  void Run(std::stop_token stop);
  std::expected<std::unique_ptr<Conn>, errors::Err> Establish(const Endpoint& ep,
                                                              std::stop_token stop);
  errors::Err Serve(Conn& conn, std::stop_token stop);
  errors::Err HandlePacket(std::string_view payload) AGG_EXCLUDES(mu_);
  void FailInFlight(const errors::Err& err) AGG_EXCLUDES(mu_);
  void FailQueued(const errors::Err& err) AGG_EXCLUDES(mu_);
  void EndWatches(std::int32_t state, const errors::Err& err) AGG_EXCLUDES(mu_);

  const Options opts_;
  const std::vector<Endpoint> endpoints_;
  int wakeFd_ = -1;

  mutable locking::Mutex mu_;
  bool connected_ AGG_GUARDED_BY(mu_) = false;
  bool closing_ AGG_GUARDED_BY(mu_) = false;
  std::int64_t sessionId_ AGG_GUARDED_BY(mu_) = 0;
  std::string passwd_ AGG_GUARDED_BY(mu_);
  std::int64_t lastZxid_ AGG_GUARDED_BY(mu_) = 0;
  std::int32_t negotiatedMs_ AGG_GUARDED_BY(mu_) = 0;
  std::int32_t nextXid_ AGG_GUARDED_BY(mu_) = 1;
  std::deque<std::shared_ptr<Call>> queued_ AGG_GUARDED_BY(mu_);    // not yet written
  std::deque<std::shared_ptr<Call>> inFlight_ AGG_GUARDED_BY(mu_);  // written, answered in order
  // Auth packets are answered as soon as the server reads them, ahead of
  // earlier requests, so they are matched on their own queue; null entries
  // stand for credentials presented again after a reconnection.
  std::deque<std::shared_ptr<Call>> authInFlight_ AGG_GUARDED_BY(mu_);
  // Credentials written at least once; presented again on every new connection.
  std::vector<std::pair<std::string, std::string>> creds_ AGG_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::shared_ptr<Watch>>> dataWatches_ AGG_GUARDED_BY(mu_);
  bool closed_ AGG_GUARDED_BY(mu_) = false;
  std::condition_variable_any pauseCv_;
  locking::Mutex closeMu_ AGG_ACQUIRED_BEFORE(mu_);  // one Close at a time

  std::jthread io_;  // last member: started after everything it uses exists
};

}  // namespace config_store::zk
