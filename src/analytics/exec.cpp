/*
 * Carries one request to the search store and turns the outcome into a body and an error. Exec
 * first has SetOSURIHost settle on a host, then builds the URL and body, refuses bad requests
 * before any traffic, and sorts the answer by outcome and status. Send builds on Exec and also
 * looks for an error member inside a successful answer. The chosen host and the time of the last
 * success are shared with the host probing, each under its own mutex.
 */
#include "analytics/http_client.h"
#include "analytics/opensearch.h"
#include "clog/clog.h"

namespace analytics {
namespace {

const clog::LogFields kExecLog{clog::mod::REPORT_AGGREGATOR, clog::op::ESHANDLER};

// The request as the debug log shows it (the body is logged on its own).
struct RequestView {
  std::string_view Method;
  const std::string& URL;
  const char* ContentType;
  std::size_t ContentLength;
};

void FormatValue(clog::Out& out, const RequestView& r, bool plus) {
  clog::RecordWriter w(out, plus);
  const std::string header = std::string("map[Content-Type:[") + r.ContentType + "]]";
  w.Field("Method", r.Method)
      .Field("URL", r.URL)
      .Field("Header", header)
      .Field("ContentLength", r.ContentLength);
  w.Close();
}

}  // namespace

ExecResult OpenSearch::Exec(OSRequest& req) {
  if (auto err = SetOSURIHost()) {
    kExecLog.Errorf("Unable to get opensearch host URI: %s", err);
    return {{}, err};
  }
  const auto client = CurrentClient();

  // The URL is derived from the chosen host and this request alone, so the
  // path or query of one request can never leak into another.
  URI uri;
  {
    // Held only for the copy, so that no lock is kept during the network call.
    std::lock_guard lk(pathMu);
    uri.Host = uriHost;
  }
  uri.Scheme = std::string(client->Scheme());
  req.SetURIPath(uri);
  const std::string url = uri.String();
  // A bulk body is newline-delimited JSON, which has its own content type.
  const char* contentType = uri.Path == "_bulk" ? "application/x-ndjson" : "application/json";

  kExecLog.Debugf("Open search request to handle : %s", url);
  kExecLog.Debugf("Request method type : %s", req.Method());
  // Built once, so that the check, the log and the request all see the same text.
  const std::string body = req.Body();
  kExecLog.Debugf("Request body : %s", body);
  if (body.empty() && req.NeedsBody()) {
    auto err =
        errors::Plain(clog::Sprintf("refusing to send %s %s without a body", req.Method(), url));
    kExecLog.Errorf("Error while creating request to opensearch...  %s ", err);
    return {{}, err};
  }

  if (auto err = detail::CheckRequest(req.Method(), url)) {
    kExecLog.Errorf("Error while creating request to opensearch...  %s ", err);
    return {{}, err};
  }
  kExecLog.Debugf("Final request is %v ", RequestView{req.Method(), url, contentType, body.size()});

  auto res = client->Do(req.Method(), url, body, contentType);
  switch (res.outcome) {
    case detail::HttpResult::Outcome::kNoAnswer:
      kExecLog.Errorf("Request to open search failed...  %s ", res.err);
      return {{}, res.err};
    case detail::HttpResult::Outcome::kBodyUnreadable:
      kExecLog.Errorf("Error occurred while reading open search response...%s ", res.err);
      return {{}, res.err};
    case detail::HttpResult::Outcome::kAnswered: break;
  }

  if (res.status < 200 || res.status > 299) {
    errors::Err err =
        std::make_shared<const UnsuccessfulStatusCodeError>(static_cast<int>(res.status));
    // A missing document or index is logged at debug level only, but the caller still gets the
    // error.
    if (res.status == 404) {
      kExecLog.Debugf("%s, response: %s", err, res.body);
    } else {
      kExecLog.Errorf("%s, response: %s", err, res.body);
    }
    return {std::move(res.body), std::move(err)};
  }

  {
    // Only a 2xx answer renews the time. After 60 seconds without one, SetOSURIHost probes the
    // hosts again.
    std::lock_guard lk(timeMu);
    LastSuccessfulReq = deps_.now();
  }
  kExecLog.Debugf("Response From Open Search : %s", res.body);
  return {std::move(res.body), nullptr};
}

errors::Err OpenSearch::Send(OSRequest& req) {
  auto res = Exec(req);
  if (res.err) return res.err;
  MaybeInternalResponse answer;
  if (auto err = DecodeMaybeInternalResponse(res.body, answer)) return err;
  if (!answer.Error) return nullptr;
  // An error may come without shard details, and the message then reports 0 shards.
  const std::int64_t failed = answer.Internal ? answer.Internal->Shards.Failed : 0;
  return errors::Plain(clog::Sprintf("ES Send Failed on %d shard(s)\nES Send Failed  : %+v ",
                                     failed, *answer.Error));
}

}  // namespace analytics
