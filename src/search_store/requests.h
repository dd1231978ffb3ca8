// The request kinds of the search store: writing a new document, updating or
// inserting a document, searching, updating by query, checking that an index
// exists, refreshing an index and creating an index.
//
// Records are filled by their caller and read only while they are executed;
// they are not shared between threads. On a hot path keep one record and
// reassign its members (their buffers are reused), or point DocView at a
// reusable buffer of your own.
#pragma once

#include <string>
#include <string_view>

#include "search_store/types.h"

namespace search_store {

// Writes a new document: POST index/ID; bulk action "create" (fails for its
// item when the ID exists).
struct OSIndexRequest final : BulkRequest {
  std::string Index;
  std::string ID;
  std::string Doc;           // compact JSON document
  std::string_view DocView;  // when not empty, used instead of Doc

  OSIndexRequest() = default;
  OSIndexRequest(std::string index, std::string id, std::string doc)
      : Index(std::move(index)), ID(std::move(id)), Doc(std::move(doc)) {}

  std::string_view Document() const { return DocView.empty() ? std::string_view(Doc) : DocView; }
  std::string Body() override { return std::string(Document()); }
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URI& uri) const override;
  std::string Bulk() const override;
  void AppendBulk(std::string& out) const override;
};

// Updates a document with the given fields, or creates it from them:
// POST index/_update/ID; bulk action "update".
struct OSUpsertRequest final : BulkRequest {
  std::string Index;
  std::string ID;
  std::string Doc;           // compact JSON (partial) document
  std::string Source;        // JSON array of field names to return, or empty
  std::string_view DocView;  // when not empty, used instead of Doc

  OSUpsertRequest() = default;
  OSUpsertRequest(std::string index, std::string id, std::string doc, std::string source = {})
      : Index(std::move(index)),
        ID(std::move(id)),
        Doc(std::move(doc)),
        Source(std::move(source)) {}

  std::string_view Document() const { return DocView.empty() ? std::string_view(Doc) : DocView; }
  std::string Body() override;
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URI& uri) const override;
  std::string Bulk() const override;
  void AppendBulk(std::string& out) const override;
  // Appends the body: {"doc" : <doc>,"doc_as_upsert" : true[, "_source" : {"includes" : <src>}]}
  void AppendBody(std::string& out) const;
};

// POST index[/ID]/_search[?filter_path=...]
struct OSSearchRequest final : OSRequest {
  std::string Index;
  std::string ID;
  std::string Filterpath;
  std::string Query;  // JSON search body

  std::string Body() override { return Query; }
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URI& uri) const override;
};

// POST index/_update_by_query?conflicts=proceed
struct OSUpdateByQueryRequest final : OSRequest {
  std::string Index;
  std::string Query;  // JSON body with query and script; never sent empty

  std::string Body() override { return Query; }
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URI& uri) const override;
  bool NeedsBody() const override { return true; }
  bool LongRunning() const override { return true; }
};

// HEAD index
struct OSIndexExistsRequest final : OSRequest {
  std::string Index;

  std::string Body() override { return {}; }
  std::string_view Method() const override { return "HEAD"; }
  void SetURIPath(URI& uri) const override;
};

// POST index/_refresh: makes everything written to the index so far visible
// to searches (the store otherwise does so only at its periodic refresh).
// Index may name several indices, comma-separated.
struct OSIndexRefreshRequest final : OSRequest {
  std::string Index;

  std::string Body() override { return {}; }
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URI& uri) const override;
};

// PUT index, with the index creation body (settings and mappings).
struct OSIndexCreateRequest final : OSRequest {
  std::string Index;
  std::string Mapping;

  std::string Body() override { return Mapping; }
  std::string_view Method() const override { return "PUT"; }
  void SetURIPath(URI& uri) const override;
  bool Creates() const override { return true; }
};

}  // namespace search_store
