// A tiny HTTP peer for unit tests of the client: it records what arrives and
// answers as the test tells it. It stands in for the network peer only; the
// store's own behaviour is proved against the real one in the integration
// tests.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace search_store_test {

struct SeenRequest {
  std::string method;
  std::string target;  // raw path and query
  std::string contentType;
  bool hasContentType = false;
  bool hasExpect = false;
  std::string body;
  int remotePort = 0;
};

class FakeStore {
 public:
  using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeStore() {
    // Handlers per method (a pre-routing handler would run before the body
    // is read).
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Responder responder;
      {
        std::lock_guard lk(mu_);
        SeenRequest seen{req.method,
                         req.target,
                         req.get_header_value("Content-Type"),
                         req.has_header("Content-Type"),
                         req.has_header("Expect"),
                         req.body,
                         req.remote_port};
        seen_.push_back(std::move(seen));
        responder = responder_;
      }
      if (responder) {
        responder(req, res);
      } else {
        Default(req, res);
      }
    };
    server_.Get(".*", handle);  // also serves HEAD
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    server_.Delete(".*", handle);
    // Short, so that Stop does not wait long for an idle kept-alive connection.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket already listens; connections wait in its backlog until the
    // accept loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the accept loop runs would be missed and Stop would wait
    // for ever: the peer is ready only once the loop runs.
    while (!server_.is_running()) std::this_thread::yield();
  }

  ~FakeStore() { Stop(); }

  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Respond(Responder r) {
    std::lock_guard lk(mu_);
    responder_ = std::move(r);
  }

  // Answers every request with the status and body.
  void RespondWith(int status, std::string body) {
    Respond([status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  std::vector<SeenRequest> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

  int Count(const std::string& method) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& s : seen_) n += s.method == method ? 1 : 0;
    return n;
  }

  void Clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

  // The default: HEAD / answers 200, every other request 200 with {}.
  static void Default(const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("{}", "application/json");
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Responder responder_;
  std::vector<SeenRequest> seen_;
};

// An address where nothing listens.
inline std::string DeadAddr() { return "127.0.0.1:1"; }

}  // namespace search_store_test
