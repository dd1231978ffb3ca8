#include "search_store/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>

#include "tls/tls.h"

namespace search_store::detail {
namespace {

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

long MinVersionFlag(std::uint16_t v) {
  switch (v) {
    case tls::VersionTLS10: return CURL_SSLVERSION_TLSv1_0;
    case tls::VersionTLS11: return CURL_SSLVERSION_TLSv1_1;
    case tls::VersionTLS12: return CURL_SSLVERSION_TLSv1_2;
    case tls::VersionTLS13: return CURL_SSLVERSION_TLSv1_3;
    default: return CURL_SSLVERSION_TLSv1_2;
  }
}

long MaxVersionFlag(std::uint16_t v) {
  switch (v) {
    case tls::VersionTLS10: return CURL_SSLVERSION_MAX_TLSv1_0;
    case tls::VersionTLS11: return CURL_SSLVERSION_MAX_TLSv1_1;
    case tls::VersionTLS12: return CURL_SSLVERSION_MAX_TLSv1_2;
    case tls::VersionTLS13: return CURL_SSLVERSION_MAX_TLSv1_3;
    default: return CURL_SSLVERSION_MAX_DEFAULT;
  }
}

// "Post", "Head": how the method reads at the start of an error text.
std::string MethodWord(std::string_view method) {
  std::string w(method);
  for (std::size_t i = 1; i < w.size(); ++i) {
    w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  }
  return w;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == 0) return false;
  }
  return true;
}

// What ends an exchange early: its own cancellation, or the client's abort.
struct AbortWatch {
  const std::stop_token* cancel;
  const std::atomic<bool>* aborted;
};

// libcurl calls this often during an exchange (also while it waits for an
// answer): a non-zero return ends the exchange.
int AbortCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* watch = static_cast<const AbortWatch*>(user);
  if (watch->aborted->load(std::memory_order_relaxed)) return 1;
  return watch->cancel->stop_requested() ? 1 : 0;
}

std::string CancelledText(std::string_view method, const std::string& url) {
  return MethodWord(method) + " \"" + url + "\": request cancelled";
}

// The answer body being received, and its size limit.
struct Sink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  if (len > sink->limit - std::min(sink->limit, sink->body->size())) {
    // Taking fewer bytes than offered ends the transfer with a write error.
    sink->overflow = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

}  // namespace

// DNS answers and TLS sessions shared by every handle of one client. The
// connection cache is deliberately not shared: libcurl does not support
// sharing live connections between concurrently running threads, so each
// pooled handle keeps its own connections instead.
struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

errors::Err CheckRequest(std::string_view method, const std::string& url) {
  if (!IsToken(method))
    return errors::Plain("net/http: invalid method \"" + std::string(method) + "\"");
  GlobalInit();
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return errors::Plain("parse \"" + url + "\": " + curl_url_strerror(rc));
  }
  return nullptr;
}

HttpClient::HttpClient() : share_(std::make_unique<Share>()) { GlobalInit(); }

HttpClient::HttpClient(TLSMaterial tls)
    : secure_(true),
      tls_(std::move(tls)),
      sslVersion_(MinVersionFlag(tls_.minVersion) | MaxVersionFlag(tls_.maxVersion)) {
  GlobalInit();
  share_ = std::make_unique<Share>();
}

HttpClient::~HttpClient() {
  for (void* h : pool_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::Acquire() {
  {
    locking::MutexLock lk(poolMu_);
    if (!pool_.empty()) {
      void* h = pool_.back();
      pool_.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  // The share survives curl_easy_reset, so it is attached once per handle.
  if (h != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_->handle);
  return h;
}

void HttpClient::Release(void* handle) {
  locking::MutexLock lk(poolMu_);
  pool_.push_back(handle);
}

HttpResult HttpClient::Exchange(std::string_view method, const std::string& url,
                                std::string_view body, const char* contentType,
                                std::chrono::milliseconds limit, std::stop_token cancel) {
  HttpResult result;
  if (cancel.stop_requested()) {
    result.err = errors::Plain(CancelledText(method, url), errors::Kind::kCancelled);
    return result;
  }
  CURL* h = static_cast<CURL*>(Acquire());
  if (h == nullptr) {
    result.err = errors::Plain(MethodWord(method) + " \"" + url + "\": out of memory");
    return result;
  }
  // Reset keeps the handle's live connections and caches; every option of
  // the previous exchange is gone.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string methodText(method);

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortCheck);
  AbortWatch watch{&cancel, &aborted_};
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, secure_ ? "https" : "http");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  Sink sink{&result.body, answerLimit_};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // An announced length above the limit is refused before any byte is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(answerLimit_));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());

  CURLcode setup = CURLE_OK;
  if (secure_) {
    curl_blob ca{tls_.caPEM.data(), tls_.caPEM.size(), CURL_BLOB_NOCOPY};
    curl_blob cert{tls_.certPEM.data(), tls_.certPEM.size(), CURL_BLOB_NOCOPY};
    curl_blob key{tls_.keyPEM.data(), tls_.keyPEM.size(), CURL_BLOB_NOCOPY};
    // The CA file's certificates are the only trust roots: no bundle, no
    // certificate directory of the system.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    if (!tls_.certPEM.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    setup = curl_easy_setopt(h, CURLOPT_SSLVERSION, sslVersion_);
    // Also part of the connection's identity: a reused connection was
    // made with the same curves.
    if (setup == CURLE_OK && !tls_.groups.empty()) {
      setup = curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, tls_.groups.c_str());
    }
  }

  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // A zero-length POST needs a non-null buffer, or libcurl reads stdin.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }

  // No "Expect: 100-continue" round trip for larger bodies.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  std::string contentTypeLine;
  if (contentType != nullptr) {
    contentTypeLine = std::string("Content-Type: ") + contentType;
    headers = curl_slist_append(headers, contentTypeLine.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = setup != CURLE_OK ? setup : curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  Release(h);

  if (rc == CURLE_OK) {
    result.outcome = HttpResult::Outcome::kAnswered;
    return result;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && cancel.stop_requested()) {
    result.err = errors::Plain(CancelledText(method, url), errors::Kind::kCancelled);
    result.outcome = HttpResult::Outcome::kNoAnswer;
    result.status = 0;
    result.body.clear();
    return result;
  }
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    detail = "answer larger than " + std::to_string(answerLimit_) + " bytes refused";
  }
  result.err = errors::Plain(MethodWord(method) + " \"" + url + "\": " + detail);
  result.outcome = result.status != 0 && setup == CURLE_OK ? HttpResult::Outcome::kBodyUnreadable
                                                           : HttpResult::Outcome::kNoAnswer;
  if (result.outcome == HttpResult::Outcome::kNoAnswer) result.status = 0;
  result.body.clear();
  return result;
}

}  // namespace search_store::detail
