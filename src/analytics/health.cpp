#include "analytics/http_client.h"
#include "analytics/opensearch.h"

namespace analytics {
namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A host entry is host or host:port; anything that would add a path, a query
// or credentials to every request URL is refused before it is probed.
errors::Err CheckHostEntry(std::string_view host, const std::string& url) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return errors::Plain("parse \"" + url + "\": invalid host \"" + std::string(host) + "\"");
    }
  }
  return nullptr;
}

}  // namespace

errors::Err OpenSearch::SetOSURIHost() {
  {
    std::lock_guard lk(timeMu);
    if (!uriHost.empty() && LastSuccessfulReq &&
        deps_.now() - *LastSuccessfulReq < kHostFreshness) {
      return IsHealthy;
    }
  }
  if (auto err = initClient()) return err;
  const auto client = CurrentClient();
  const std::string uris = GetConfig().URIs;

  // The error of the last entry that gave no HTTP answer; cleared by an entry
  // that answers with another status than 200.
  errors::Err lastErr;
  std::string_view rest = uris;
  while (true) {
    const auto comma = rest.find(',');
    const std::string candidate(TrimSpaces(rest.substr(0, comma)));
    const std::string url = std::string(client->Scheme()) + "://" + candidate;
    errors::Err err = CheckHostEntry(candidate, url);
    if (!err) err = detail::CheckRequest("HEAD", url);
    if (err) {
      lastErr = err;
    } else {
      auto res = client->Do("HEAD", url, {}, nullptr);
      if (res.outcome == detail::HttpResult::Outcome::kNoAnswer) {
        lastErr = res.err;
      } else if (res.status == 200) {
        std::lock_guard t(timeMu);
        {
          std::lock_guard p(pathMu);
          uriHost = candidate;
        }
        LastSuccessfulReq = deps_.now();
        IsHealthy = nullptr;
        return nullptr;
      } else {
        lastErr = nullptr;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  errors::Err verdict =
      errors::New(errors::ErrOSInitFailed, "Opensearch validate request failed.", lastErr);
  std::lock_guard t(timeMu);
  IsHealthy = verdict;
  return verdict;
}

}  // namespace analytics
