/*
 * Feeds host selection from the configuration and supplies the HEAD request it probes with.
 * ProbeHosts runs in a fixed order: the client must exist before its scheme is known, the scheme
 * is needed to check the list's entries, and the list must be in place before Ensure walks it.
 */
#include "search_store/http_client.h"
#include "search_store/opensearch.h"

namespace search_store {
namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A host entry is host or host:port; anything that would add a path, a query
// or credentials to every request URL is refused before it is probed.
errors::Err CheckHostEntry(std::string_view host, const std::string& url) {
  // Read as unsigned so that bytes from 0x80 up do not turn negative where char is signed and fall
  // under the 0x20 test.
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return errors::Plain("parse \"" + url + "\": invalid host \"" + std::string(host) + "\"");
    }
  }
  return nullptr;
}

}  // namespace

void OpenSearch::SyncHostList(std::string_view scheme) {
  const std::string uris = GetConfig().URIs;
  // The callback runs while the selection holds its lock, so it must not call back into
  // selection_.
  selection_.SetList(uris, [&] {
    std::vector<detail::HostSelection::Entry> entries;
    std::string_view rest = uris;
    while (true) {
      const auto comma = rest.find(',');
      // For "a:9200, b" the rounds yield a:9200 and b; in the last one comma is npos and substr
      // takes the rest. Only blanks are trimmed, so a tab stays and gets the entry refused.
      std::string candidate(TrimSpaces(rest.substr(0, comma)));
      const std::string url = std::string(scheme) + "://" + candidate;
      errors::Err err = CheckHostEntry(candidate, url);
      if (!err) err = detail::CheckRequest("HEAD", url);
      entries.push_back({std::move(candidate), std::move(err)});
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return entries;
  });
}

errors::Err OpenSearch::ProbeHosts() {
  if (auto err = initClient()) return err;
  const auto client = CurrentClient();
  const std::string scheme(client->Scheme());
  SyncHostList(scheme);
  const std::chrono::milliseconds wait(answerWaitMs_.load());
  return selection_.Ensure([&](const std::string& host) {
    auto res = client->Exchange("HEAD", scheme + "://" + host, {}, nullptr, wait, {});
    detail::ProbeResult r;
    if (res.outcome == detail::HttpResult::Outcome::kNoAnswer) {
      r.err = std::move(res.err);
    } else {
      // An answer whose body could not be read still counts by its status.
      r.up = res.status == 200;
    }
    return r;
  });
}

}  // namespace search_store
