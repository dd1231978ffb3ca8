#include <array>
#include <chrono>

#include "logging/logging.h"
#include "metrics/metrics.h"
#include "search_store/http_client.h"
#include "search_store/opensearch.h"

namespace search_store {
namespace {

const logging::LogFields kExecLog{logging::mod::REPORT_AGGREGATOR, logging::op::ESHANDLER};

// The request as the debug log shows it (the body is logged on its own).
struct RequestView {
  std::string_view Method;
  const std::string& URL;
  const char* ContentType;
  std::size_t ContentLength;
};

void FormatValue(logging::Out& out, const RequestView& r, bool plus) {
  logging::RecordWriter w(out, plus);
  const std::string header = std::string("map[Content-Type:[") + r.ContentType + "]]";
  w.Field("Method", r.Method)
      .Field("URL", r.URL)
      .Field("Header", header)
      .Field("ContentLength", r.ContentLength);
  w.Close();
}

// Store requests by kind and outcome, registered once: the request path
// only indexes an array.
enum class Kind {
  kBulk,
  kSearch,
  kUpdateByQuery,
  kIndexExists,
  kIndexCreate,
  kDocument,
  kNodeInfo,
  kCount
};
// A 429 is the store pushing back (a full queue), not a refused request: it
// is counted apart from the other 4xx answers.
enum class Outcome {
  kOk,
  kNoHost,
  kNoAnswer,
  kUnreadable,
  kStatus429,
  kStatus4xx,
  kStatus5xx,
  kCount
};
constexpr std::array<const char*, static_cast<int>(Kind::kCount)> kKindNames = {
    "bulk", "search", "update_by_query", "index_exists", "index_create", "document", "node_info"};
constexpr std::array<const char*, static_cast<int>(Outcome::kCount)> kOutcomeNames = {
    "ok", "no_host", "no_answer", "unreadable", "status_429", "status_4xx", "status_5xx"};

Kind KindOf(std::string_view method, std::string_view path) {
  if (path == "_bulk") return Kind::kBulk;
  if (path.starts_with("_nodes")) return Kind::kNodeInfo;
  if (path.ends_with("_search")) return Kind::kSearch;
  if (path.ends_with("_update_by_query")) return Kind::kUpdateByQuery;
  if (method == "HEAD") return Kind::kIndexExists;
  if (method == "PUT" && path.find('/') == std::string_view::npos) return Kind::kIndexCreate;
  return Kind::kDocument;
}

struct StoreMetrics {
  std::array<std::array<metrics::Counter*, kOutcomeNames.size()>, kKindNames.size()> requests{};
  metrics::Histogram* bulkSeconds;
  metrics::Histogram* bulkBytes;

  StoreMetrics() {
    auto& m = metrics::Registry();
    for (std::size_t k = 0; k < kKindNames.size(); ++k) {
      for (std::size_t o = 0; o < kOutcomeNames.size(); ++o) {
        requests[k][o] =
            &m.Counter("store_requests_total", "Requests to the search store by kind and outcome",
                       {{"kind", kKindNames[k]}, {"outcome", kOutcomeNames[o]}});
      }
    }
    bulkSeconds = &m.Histogram("bulk_request_duration_seconds",
                               "Time from sending a bulk request to its whole answer",
                               metrics::ExponentialBuckets(0.005, 2, 13));
    bulkBytes = &m.Histogram("bulk_request_size_bytes", "Body size of the bulk requests sent",
                             metrics::ExponentialBuckets(1024, 4, 10));
  }
  void Count(Kind k, Outcome o) const { requests[static_cast<int>(k)][static_cast<int>(o)]->Inc(); }
};

const StoreMetrics& Metrics() {
  static const StoreMetrics m;
  return m;
}

// Registered when the program starts: every kind and outcome reads 0 until
// it happens.
[[maybe_unused]] const bool kStoreSeries = (Metrics(), true);

}  // namespace

ExecResult OpenSearch::Exec(OSRequest& req) {
  // Failure lines at error level, or at debug for a caller that reports them.
  auto failure = [quiet = req.QuietFailures](logging::Format format, const auto&... args) {
    if (quiet) {
      kExecLog.Debugf(format, args...);
    } else {
      kExecLog.Errorf(format, args...);
    }
  };
  const StoreMetrics& sm = Metrics();
  if (auto err = ProbeHosts()) {
    failure("Unable to get opensearch host URI: %s", err);
    sm.Count(KindOf(req.Method(), ""), Outcome::kNoHost);
    return {{}, err};
  }
  const auto client = CurrentClient();
  const auto choice = selection_.Choose();
  if (!choice) {
    // Every host went down since the check above.
    errors::Err err = LastVerdict();
    if (!err) err = errors::New(errors::ErrOSInitFailed, "Opensearch validate request failed.");
    failure("Unable to get opensearch host URI: %s", err);
    sm.Count(KindOf(req.Method(), ""), Outcome::kNoHost);
    return {{}, err};
  }

  // The URL is derived from the chosen host and this request alone, so the
  // path or query of one request can never leak into another.
  URI uri;
  uri.Host = choice->host;
  uri.Scheme = std::string(client->Scheme());
  req.SetURIPath(uri);
  const std::string url = uri.String();
  const char* contentType = uri.Path == "_bulk" ? "application/x-ndjson" : "application/json";

  kExecLog.Debugf("Open search request to handle : %s", url);
  kExecLog.Debugf("Request method type : %s", req.Method());
  // A kept body is sent from where it is: a copy of a chunk's lines would
  // double what every bulk request in flight holds.
  std::string made;
  const std::string* kept = req.KeptBody();
  if (kept == nullptr) made = req.Body();
  const std::string& body = kept != nullptr ? *kept : made;
  kExecLog.Debugf("Request body : %s", logging::Excerpt{body});
  if (body.empty() && req.NeedsBody()) {
    auto err =
        errors::Plain(logging::Sprintf("refusing to send %s %s without a body", req.Method(), url));
    kExecLog.Errorf("Error while creating request to opensearch...  %s ", err);
    return {{}, err};
  }

  if (auto err = detail::CheckRequest(req.Method(), url)) {
    failure("Error while creating request to opensearch...  %s ", err);
    return {{}, err};
  }
  kExecLog.Debugf("Final request is %v ", RequestView{req.Method(), url, contentType, body.size()});

  const Kind kind = KindOf(req.Method(), uri.Path);
  const auto sent = std::chrono::steady_clock::now();
  const std::chrono::milliseconds limit =
      req.LongRunning() ? std::chrono::milliseconds(detail::HttpClient::kExchangeLimit)
                        : std::chrono::milliseconds(answerWaitMs_.load());
  auto res = client->Exchange(req.Method(), url, body, contentType, limit, req.cancel);
  if (kind == Kind::kBulk) {
    sm.bulkSeconds->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    sm.bulkBytes->Observe(static_cast<double>(body.size()));
  }
  switch (res.outcome) {
    case detail::HttpResult::Outcome::kNoAnswer:
      if (errors::KindOf(res.err) == errors::Kind::kCancelled) {
        // Given up by its caller (a partition handed over): expected, not a store failure.
        kExecLog.Debugf("Request to open search failed...  %s ", res.err);
      } else {
        failure("Request to open search failed...  %s ", res.err);
        selection_.Report(*choice, detail::Exchange::kNoAnswer, res.err);
      }
      sm.Count(kind, Outcome::kNoAnswer);
      return {{}, res.err};
    case detail::HttpResult::Outcome::kBodyUnreadable:
      failure("Error occurred while reading open search response...%s ", res.err);
      selection_.Report(*choice, detail::Exchange::kServerError, nullptr);
      sm.Count(kind, Outcome::kUnreadable);
      return {{}, res.err};
    case detail::HttpResult::Outcome::kAnswered: break;
  }

  if (res.status < 200 || res.status > 299) {
    sm.Count(kind, res.status >= 500   ? Outcome::kStatus5xx
                   : res.status == 429 ? Outcome::kStatus429
                                       : Outcome::kStatus4xx);
    // The store's error type decides the kind as much as the status does.
    MaybeInternalResponse answer;
    std::string type;
    if (!res.body.empty() && !DecodeMaybeInternalResponse(res.body, answer) && answer.Error) {
      type = std::move(answer.Error->Type);
    }
    errors::Err err = std::make_shared<const UnsuccessfulStatusCodeError>(
        static_cast<int>(res.status), std::move(type), req.Creates());
    // A 5xx sends the retry elsewhere; a 4xx is about the request, not the host.
    selection_.Report(
        *choice,
        res.status >= 500 ? detail::Exchange::kServerError : detail::Exchange::kOtherStatus,
        nullptr);
    if (res.status == 404) {
      kExecLog.Debugf("%s, response: %s", err, logging::Excerpt{res.body});
    } else {
      failure("%s, response: %s", err, logging::Excerpt{res.body});
    }
    return {std::move(res.body), std::move(err)};
  }

  selection_.Report(*choice, detail::Exchange::kSucceeded, nullptr);
  kExecLog.Debugf("Response From Open Search : %s", logging::Excerpt{res.body});
  sm.Count(kind, Outcome::kOk);
  return {std::move(res.body), nullptr};
}

errors::Err OpenSearch::Send(OSRequest& req) {
  auto res = Exec(req);
  if (res.err) return res.err;
  MaybeInternalResponse answer;
  if (auto err = DecodeMaybeInternalResponse(res.body, answer)) return err;
  if (!answer.Error) return nullptr;
  const std::int64_t failed = answer.Internal ? answer.Internal->Shards.Failed : 0;
  return errors::Plain(logging::Sprintf("ES Send Failed on %d shard(s)\nES Send Failed  : %+v ",
                                        failed, *answer.Error));
}

}  // namespace search_store
