// The records the store's answers are decoded into, and their decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "logging/format.h"

namespace search_store {

// ---- answer records ----------------------------------------------------
// Decoding ignores keys a record does not name; a missing key leaves its
// member empty, false or 0.

struct ShardsInfo {
  std::int64_t Total = 0;       // "total"
  std::int64_t Successful = 0;  // "successful"
  std::int64_t Failed = 0;      // "failed"
};

// The outcome of a single-document operation.
struct InternalResponse {
  std::string Index;         // "_index"
  std::string DocType;       // "_type"
  std::string ID;            // "_id"
  std::int64_t Version = 0;  // "_version"
  std::string Result;        // "result"
  std::int64_t Status = 0;   // "status"
  ShardsInfo Shards;         // "_shards"
};

struct RootCauseItem {
  std::string Type;    // "type"
  std::string Reason;  // "reason"
};

// An error object of the store.
struct OSError {
  std::vector<RootCauseItem> RootCause;  // "root_cause"
  std::string Type;                      // "type"
  std::string Reason;                    // "reason"
};

// A single-document answer that may carry an error. Internal is present as
// soon as any of its keys is in the object.
struct MaybeInternalResponse {
  std::optional<InternalResponse> Internal;
  std::optional<OSError> Error;  // "error"
};

// One bulk "create" item.
struct OSInsertResponse : MaybeInternalResponse {};

struct GetResult {
  bool Found = false;  // "found"
  std::string Source;  // "_source", as JSON text
};

// One bulk "update" item.
struct OSUpsertResponse : MaybeInternalResponse {
  std::optional<GetResult> Get;  // "get"
};

// One item of a bulk answer; items of other actions stay empty.
struct OSResponse {
  std::optional<OSInsertResponse> Create;  // "create"
  std::optional<OSUpsertResponse> Update;  // "update"
};

// A whole bulk answer.
struct OSBulkResponse {
  bool Errors = false;            // "errors"
  std::vector<OSResponse> Items;  // "items"
  std::optional<OSError> Error;   // "error"
  std::int64_t Status = 0;        // "status"
};

// Decoders. On failure the error says why and the record is unspecified.
//
// Each thread decodes into a parser of its own, reused from answer to
// answer. A document parser holds about 14 bytes per byte of the largest
// answer it has read (tape, strings, structure index): the bulk answer of a
// 1,000-file chunk (~230 KiB) grows it past 3 MiB, and every one of up to 32
// bulk senders would keep that between chunks. A parser grown past
// kKeptAnswerCapacity bytes of answer is dropped once its answer is read.
inline constexpr std::size_t kKeptAnswerCapacity = 64 << 10;
// The calling thread's parser capacity, in bytes of answer (0: none kept).
std::size_t AnswerParserCapacity();
errors::Err DecodeMaybeInternalResponse(std::string_view json, MaybeInternalResponse& out);
errors::Err DecodeBulkResponse(std::string_view json, OSBulkResponse& out);

// Text forms for %v / %+v.
void FormatValue(logging::Out& out, const RootCauseItem& v, bool plus);
void FormatValue(logging::Out& out, const OSError& v, bool plus);
void FormatValue(logging::Out& out, const ShardsInfo& v, bool plus);
void FormatValue(logging::Out& out, const InternalResponse& v, bool plus);

}  // namespace search_store
