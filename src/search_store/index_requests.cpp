/*
 * Builds the paths for index existence, refresh and create requests, and creates an index when it
 * is absent. Each path builder clears the path and query first, so a reused URI carries nothing
 * over from an earlier request. The check and the create are two separate exchanges, so another
 * instance can act between them.
 */
#include "logging/logging.h"
#include "search_store/opensearch.h"
#include "search_store/requests.h"

namespace search_store {

void OSIndexExistsRequest::SetURIPath(URI& uri) const {
  uri.Path.clear();
  AppendPathSegment(uri.Path, Index);
  uri.RawQuery.clear();
}

void OSIndexRefreshRequest::SetURIPath(URI& uri) const {
  // A list of indices is one segment: each name is encoded, the commas
  // between them stay.
  uri.Path.clear();
  std::string_view rest = Index;
  while (!rest.empty()) {
    // With "a,b" the first pass takes "a" and leaves "b"; the second finds no comma, takes all of
    // "b" and empties rest, which ends the loop. The separator is written before a name, not after
    // it, so a trailing comma in Index adds nothing.
    const auto comma = rest.find(',');
    std::string name;
    AppendPathSegment(name, rest.substr(0, comma));
    if (!uri.Path.empty() && !name.empty()) uri.Path.push_back(',');
    uri.Path += name;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  AppendPathSegment(uri.Path, "_refresh");
  uri.RawQuery.clear();
}

void OSIndexCreateRequest::SetURIPath(URI& uri) const {
  uri.Path.clear();
  AppendPathSegment(uri.Path, Index);
  uri.RawQuery.clear();
}

errors::Err OpenSearch::CheckAndCreateIndex(std::string_view index, std::string_view mapping) {
  const logging::LogFields log{logging::mod::ELASTICSEARCH, logging::op::INIT};
  OSIndexExistsRequest exists;
  exists.Index = std::string(index);
  auto checked = Exec(exists);
  if (!checked.err) {
    log.Debugf("Index %s already exists", index);
    return nullptr;
  }
  // Only a 404 shows that the index is absent. Any other status, or an error that carries no
  // status code, leaves the question open, so nothing is created.
  const auto* status = errors::As<UnsuccessfulStatusCodeError>(checked.err);
  if (status == nullptr || status->Code() != 404) {
    log.Errorf("Failed to check if index %s exists: %v", index, checked.err);
    return errors::New(errors::ErrOSInitFailed, "Failed to check if index exists", checked.err);
  }
  OSIndexCreateRequest create;
  create.Index = std::string(index);
  create.Mapping = std::string(mapping);
  auto created = Exec(create);
  if (created.err && errors::KindOf(created.err) == errors::Kind::kExists) {
    // Another instance created it between our check and our creation.
    log.Debugf("Index %s already exists", index);
    return nullptr;
  }
  if (created.err) {
    log.Errorf("Failed to create mapping %s for index %s with err %v", mapping, index, created.err);
    return errors::New(errors::ErrOSInitFailed, "Failed to create mapping for index ", created.err);
  }
  return nullptr;
}

}  // namespace search_store
