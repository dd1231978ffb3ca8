// The HTTP client of the search-store client, on libcurl.
//
// One HttpClient serves every thread. Each exchange borrows an easy handle
// from a small pool and gives it back afterwards; a handle keeps its live
// connections, so connections are reused by later requests of any thread.
// DNS answers and TLS sessions are shared between all handles. No lock is held
// while an exchange is on the wire. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "locking/mutex.h"

namespace search_store::detail {

// What a mutual-TLS client trusts and presents, already read and checked.
struct TLSMaterial {
  std::string caPEM;             // the only trust roots
  std::string certPEM;           // client certificate ("" sends none)
  std::string keyPEM;            // its private key
  std::uint16_t minVersion = 0;  // TLS protocol versions (0x0301 .. 0x0304)
  std::uint16_t maxVersion = 0;
  std::string groups;  // curves offered, OpenSSL's list syntax ("" = OpenSSL's)
};

// Whether a request can be built from the method and URL; the error says why not.
errors::Err CheckRequest(std::string_view method, const std::string& url);

struct HttpResult {
  enum class Outcome {
    kAnswered,        // status and whole body received
    kNoAnswer,        // no HTTP answer (refused, TLS failure, time limit, ...)
    kBodyUnreadable,  // status received, body not read completely
  };
  Outcome outcome = Outcome::kNoAnswer;
  long status = 0;
  std::string body;
  errors::Err err;  // set unless kAnswered
};

// Where the client's exchanges go: the HTTP client below, or a test's
// scripted peers. Thread-safe.
class Transport {
 public:
  virtual ~Transport() = default;
  // "http" or "https".
  virtual std::string_view Scheme() const = 0;
  // One exchange, given up as unanswered once `limit` has passed (connecting,
  // sending, waiting for and reading the whole answer). A HEAD sends no body;
  // other methods send body with its length. contentType, when not null, is
  // the only header set here. Once `cancel` is stopped the exchange is not
  // started, or ended where it is (kNoAnswer with an error of kind
  // kCancelled).
  virtual HttpResult Exchange(std::string_view method, const std::string& url,
                              std::string_view body, const char* contentType,
                              std::chrono::milliseconds limit, std::stop_token cancel) = 0;
  // Ends every exchange in progress and every later one at once (they fail
  // as unanswered): for a service that stops and cannot wait for a store
  // that does not answer. Default: nothing to end.
  virtual void Abort() {}
};

class HttpClient final : public Transport {
 public:
  // The longest exchange: what a request that works through a whole index
  // may need.
  static constexpr std::chrono::seconds kExchangeLimit{300};
  // A host that does not accept the connection within this is unreachable,
  // and the next host is tried.
  static constexpr std::chrono::seconds kConnectLimit{5};
  // The largest answer body read; a larger one is refused (kBodyUnreadable)
  // rather than buffered: the service's own answers are far smaller, and a
  // misconfigured or hostile peer must not grow the process without end.
  static constexpr std::size_t kMaxAnswerBytes = 64u << 20;

  // Plain HTTP with libcurl's defaults (including proxies from the environment).
  HttpClient();
  // HTTPS with mutual TLS; never through a proxy.
  explicit HttpClient(TLSMaterial tls);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::string_view Scheme() const override { return secure_ ? "https" : "http"; }

  HttpResult Exchange(std::string_view method, const std::string& url, std::string_view body,
                      const char* contentType, std::chrono::milliseconds limit,
                      std::stop_token cancel) override;

  // Exchange with the longest limit, kExchangeLimit.
  HttpResult Do(std::string_view method, const std::string& url, std::string_view body,
                const char* contentType, std::stop_token cancel = {}) {
    return Exchange(method, url, body, contentType, kExchangeLimit, std::move(cancel));
  }

  // Another answer size limit than kMaxAnswerBytes; for tests, set before
  // the first exchange.
  void SetAnswerLimit(std::size_t bytes) { answerLimit_ = bytes; }

  void Abort() override { aborted_.store(true); }

 private:
  struct Share;
  void* Acquire();
  void Release(void* handle);

  bool secure_ = false;
  TLSMaterial tls_;
  long sslVersion_ = 0;
  std::size_t answerLimit_ = kMaxAnswerBytes;
  std::atomic<bool> aborted_{false};
  std::unique_ptr<Share> share_;
  locking::Mutex poolMu_;
  std::vector<void*> pool_ AGG_GUARDED_BY(poolMu_);  // idle easy handles
};

}  // namespace search_store::detail
