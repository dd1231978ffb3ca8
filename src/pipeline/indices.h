// The three indices of the aggregator, their mappings, and their creation.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace search_store {
class OpenSearch;
}

namespace pipeline {

// One document per volume and scanner run, id "vol_<volume>_<scanner run>".
inline constexpr std::string_view VolumeSummaryIndex = "insights_volume_summary";
// One document per file, id the file's "fileid" as received.
inline constexpr std::string_view FileInfoIndex = "insights_file_info";
// One document per volume and scanner run with the run's status.
inline constexpr std::string_view StatusSummaryIndex = "insights_status_summary";

// The index creation bodies: {"mappings":{"properties":{...}}}, compact, one
// entry per document field in the records' key order; date fields carry
// "format":"epoch_second".
const std::string& VolumeSummaryMapping();
const std::string& FileInfoMapping();
const std::string& StatusSummaryMapping();

// The file index's own refresh interval, as the service creates it. The
// service makes what it writes searchable itself: a visibility pass a
// debounce after each chunk (shared by every volume written in that window)
// and before each recount, so the store's own schedule is only a backstop,
// for writes no running service covers any more. On the store's default (a
// refresh every second while the index is searched, which the recounts keep
// it) each refresh cuts a small segment the store merges again later: that
// was most of what the service cost the store beyond its bulk writes.
inline constexpr std::chrono::seconds kFileIndexRefreshInterval{30};
// The file index's creation body: its mapping and that refresh interval.
const std::string& FileInfoIndexBody();

// Makes sure an index exists: leaves an existing one as it is (an existing
// file index keeps its refresh interval), creates a missing one with the
// body. The search-store client's CheckAndCreateIndex.
using CheckAndCreateIndexFunc =
    std::function<errors::Err(std::string_view index, std::string_view mapping)>;

// Makes sure the three indices exist, in the order volume summary, file
// information, status summary. The first failure is logged (module
// ELASTICSEARCH, operation INIT) and returned as it is; the indices after it
// are not attempted, those before it stay.
errors::Err CreateIndices(const CheckAndCreateIndexFunc& checkAndCreate);
// The same through the search-store client's CheckAndCreateIndex.
errors::Err CreateIndices(search_store::OpenSearch& os);

}  // namespace pipeline
