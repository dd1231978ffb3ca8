/*
 * Turns document requests into the store's URL paths and JSON text. Each SetURIPath rebuilds both
 * path and query, so nothing stays from an earlier use of the same URI. AppendBulk writes straight
 * into the caller's buffer, which lets a batch gather many requests in one string, while Bulk
 * wraps it for a single request.
 */
#include "search_store/jsontext.h"
#include "search_store/requests.h"

namespace search_store {
namespace {

// With action update, index a and id 7 this gives {"update":{"_index":"a","_id":"7"}} and a
// newline. Only index and id go through the JSON writer, so action must need no escaping.
void AppendActionLine(std::string& out, std::string_view action, std::string_view index,
                      std::string_view id) {
  out.append("{\"").append(action).append("\":{\"_index\":");
  json::AppendString(out, index);
  out.append(",\"_id\":");
  json::AppendString(out, id);
  out.append("}}\n");
}

}  // namespace

void OSIndexRequest::SetURIPath(URI& uri) const {
  uri.Path.clear();
  AppendPathSegment(uri.Path, Index);
  AppendPathSegment(uri.Path, ID);
  uri.RawQuery.clear();
}

void OSIndexRequest::AppendBulk(std::string& out) const {
  // The create action makes the store refuse an id that already exists rather than overwrite it.
  // The entry ends at a newline, so Document() must hold no raw line break.
  AppendActionLine(out, "create", Index, ID);
  out.append(Document()).push_back('\n');
}

std::string OSIndexRequest::Bulk() const {
  std::string out;
  AppendBulk(out);
  return out;
}

void OSUpsertRequest::AppendBody(std::string& out) const {
  out.append("{\"doc\" : ").append(Document()).append(",\"doc_as_upsert\" : true");
  // Source is inserted as it stands, so it must already be valid JSON, such as ["a","b"].
  if (!Source.empty()) out.append(", \"_source\" : {\"includes\" : ").append(Source).append("}");
  out.push_back('}');
}

std::string OSUpsertRequest::Body() {
  std::string out;
  AppendBody(out);
  return out;
}

void OSUpsertRequest::SetURIPath(URI& uri) const {
  uri.Path.clear();
  AppendPathSegment(uri.Path, Index);
  AppendPathSegment(uri.Path, "_update");
  AppendPathSegment(uri.Path, ID);
  uri.RawQuery.clear();
}

void OSUpsertRequest::AppendBulk(std::string& out) const {
  AppendActionLine(out, "update", Index, ID);
  AppendBody(out);
  out.push_back('\n');
}

std::string OSUpsertRequest::Bulk() const {
  std::string out;
  AppendBulk(out);
  return out;
}

void OSSearchRequest::SetURIPath(URI& uri) const {
  uri.Path.clear();
  AppendPathSegment(uri.Path, Index);
  AppendPathSegment(uri.Path, ID);
  AppendPathSegment(uri.Path, "_search");
  uri.RawQuery.clear();
  if (!Filterpath.empty()) {
    uri.RawQuery = "filter_path=";
    AppendQueryEscaped(uri.RawQuery, Filterpath);
  }
}

void OSUpdateByQueryRequest::SetURIPath(URI& uri) const {
  uri.Path.clear();
  AppendPathSegment(uri.Path, Index);
  AppendPathSegment(uri.Path, "_update_by_query");
  // A version conflict on one document is then passed over instead of ending the whole update.
  uri.RawQuery = "conflicts=proceed";
}

}  // namespace search_store
