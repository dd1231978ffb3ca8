// The insight records: event payloads, the documents written to the three
// indices, and the two search answers the statistics refresh reads back.
//
// Writing: compact JSON, keys in declaration order, with each record's own
// omit-when-empty rule (see AppendJSON below). Strings are escaped so that the
// output is always valid JSON, also for input that is not valid UTF-8.
//
// Reading: Decode follows the rules the event producers rely on:
//   - a key selects its field by exact match first, otherwise by a match that
//     ignores ASCII letter case; an exact key wins over a differently-cased
//     one whatever their order, and among equals the last one wins;
//   - unknown keys are ignored (their values must still be valid JSON);
//   - a missing key leaves the field zero, false or empty; null leaves the
//     field as it is (a null "files" list empties the list);
//   - a value of the wrong JSON type, a number outside the field's range or
//     not an integer where one is needed, and malformed JSON make the
//     decoding fail with an error value naming the reason.
// Decode resets the record before reading; after a failure its content is
// unspecified.
//
// Each record's keys, their order, omit rules and names in log text are in
// its field table (record_fields.h).
//
// All functions are thread-safe; each thread keeps its own parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "logging/format.h"

namespace pipeline {

// An unsigned 32-bit file mode. Read as an unsigned number (0 to 4294967295);
// written as the same 32 bits read as a signed 32-bit integer so that it fits
// the "integer" type of the file index (2147483648 -> -2147483648). Printed
// with %v as its unsigned number.
enum class FileMode : std::uint32_t {};

// Payload of a volume summary event and the volume summary document.
struct volumeInfo {
  std::string ID{};                  // "volumeID"
  std::string FileID{};              // "fileID"
  std::string ServerName{};          // "serverName"
  std::string Name{};                // "volumeName"
  std::string PoolName{};            // "poolName"
  std::uint64_t Files = 0;           // "files"
  std::uint64_t Size = 0;            // "size"
  std::uint64_t NotInUseSize = 0;    // "notInUseSize"
  std::uint64_t UsedSize = 0;        // "usedSize"
  std::int64_t LastScannedTime = 0;  // "lastScannedTime"
  bool IsIncr = false;               // "is_incremental"
  std::uint32_t ScannerRunID = 0;    // "scannerrunid"
  std::uint32_t RunID = 0;           // "runid", omitted when 0

  friend bool operator==(const volumeInfo&, const volumeInfo&) = default;
};

// One file: element of a chunk and the file information document.
struct FileJSON {
  std::array<std::int64_t, 3> EFLID{};  // "efl_id", always written
  std::string FileID{};                 // "fileid"
  std::string ParentID{};               // "parentid"
  std::string VolumeID{};               // "volid"
  std::uint32_t LastFullRunID = 0;      // "lastfullrunid"
  std::uint32_t ScannerRunID = 0;       // "scannerrunid"
  std::uint32_t RunID = 0;              // "runid"
  std::string Name{};                   // "fileName"
  bool IsDir = false;                   // "isDir"
  std::uint64_t DeviceID = 0;           // "dev"
  std::uint64_t Inode = 0;              // "inode"
  std::uint64_t NumLink = 0;            // "num_link"
  FileMode Mode{};                      // "filemode"
  std::string UID{};                    // "uid"
  std::string UserName{};               // "user_name"
  std::uint32_t GID = 0;                // "gid"
  std::uint64_t RDeviceID = 0;          // "rdev"
  std::int64_t Size = 0;                // "size"
  std::int64_t BlockSize = 0;           // "blksize"
  std::int64_t Blocks = 0;              // "blocks"
  std::string Type{};                   // "fileType"
  std::int64_t AccessTime = 0;          // "accessTime", seconds since 1970
  std::int64_t ModifiedTime = 0;        // "modifiedTime", seconds since 1970
  std::int64_t CTime = 0;               // "ctime", seconds since 1970
  std::string Action{};                 // "action": "Create", "Delete" or another word

  friend bool operator==(const FileJSON&, const FileJSON&) = default;
};

// Payload of a file information event: one chunk of a volume's file list.
struct fileChunks {
  std::string VolumeID{};         // "volumeID", without prefix
  std::int64_t ChunkNo = 0;       // "chunkNo"
  std::vector<FileJSON> Files{};  // "files"

  friend bool operator==(const fileChunks&, const fileChunks&) = default;
};

// Payload of a status event and the status summary document.
struct ScannerStatus {
  std::string AgentName{};           // "agentName"
  std::string VolumeID{};            // "volumeID"
  std::string VolumeName{};          // "volumeName"
  std::int64_t LastScannedTime = 0;  // "lastScannedTime"
  std::uint32_t RunID = 0;           // "runid"
  std::uint32_t ScannerRunID = 0;    // "scannerrunid"
  std::int64_t StartTime = 0;        // "startTime", seconds since 1970
  std::int64_t EndTime = 0;          // "endTime", seconds since 1970
  std::string Status{};              // "status"
  std::string Description{};         // "description"

  friend bool operator==(const ScannerStatus&, const ScannerStatus&) = default;
};

// Payload of a status update event.
struct VolumeScanStatusUpdate {
  std::string AgentName{};         // "agentName"
  std::uint32_t ScannerRunID = 0;  // "scannerrunid"
  std::int64_t EndTime = 0;        // "endTime"
  std::string Status{};            // "status"
  std::string Description{};       // "description"

  friend bool operator==(const VolumeScanStatusUpdate&, const VolumeScanStatusUpdate&) = default;
};

// What a volume statistics refresh carries, and the partial volume summary
// document it writes.
struct VolMetadataUpdate {
  std::string ID{};                // "volumeID", with "vol_" prefix
  std::string ServerName{};        // "serverName"
  std::string Name{};              // "volumeName"
  std::string PoolName{};          // "poolName"
  std::uint64_t Files = 0;         // "files"
  std::uint64_t Size = 0;          // "usedSize"
  std::uint32_t ScannerRunID = 0;  // "scannerrunid"
  std::uint32_t RunID = 0;         // "runid"

  friend bool operator==(const VolMetadataUpdate&, const VolMetadataUpdate&) = default;
};

// A hit total as the search store reports it.
struct TotalStruct {
  double Value = 0;        // "value"
  std::string Relation{};  // "relation"

  friend bool operator==(const TotalStruct&, const TotalStruct&) = default;
};

// Answer of the latest-full-run search:
// "aggregations" -> "latest" -> "hits" -> {"total", "hits": [{"_source"}]}.
struct LatestFullRun {
  struct Hit {
    volumeInfo Source;  // "_source"
    friend bool operator==(const Hit&, const Hit&) = default;
  };
  struct HitList {
    TotalStruct Total;        // "total"
    std::vector<Hit> Hits{};  // "hits"
    friend bool operator==(const HitList&, const HitList&) = default;
  };
  struct LatestAgg {
    HitList Hits;  // "hits"
    friend bool operator==(const LatestAgg&, const LatestAgg&) = default;
  };
  struct Aggs {
    LatestAgg Latest;  // "latest"
    friend bool operator==(const Aggs&, const Aggs&) = default;
  };
  Aggs Aggregations;  // "aggregations"

  friend bool operator==(const LatestFullRun&, const LatestFullRun&) = default;
};

// Answer of the file statistics search:
// "hits" -> "total", and "aggregations" -> "usedsize" -> "value".
struct StatReponse {
  struct HitList {
    TotalStruct Total;  // "total"
    friend bool operator==(const HitList&, const HitList&) = default;
  };
  struct Sum {
    double Value = 0;  // "value"
    friend bool operator==(const Sum&, const Sum&) = default;
  };
  struct Aggs {
    Sum UsedSize;  // "usedsize"
    friend bool operator==(const Aggs&, const Aggs&) = default;
  };
  HitList Hits;       // "hits"
  Aggs Aggregations;  // "aggregations"

  friend bool operator==(const StatReponse&, const StatReponse&) = default;
};

// A count or sum the store reports as a JSON number (a double), as an
// unsigned 64-bit value: negative numbers and NaN give 0, fractions are cut
// off, and values at or above 2^64 give the largest value (converting those
// directly is undefined behaviour).
std::uint64_t ClampToU64(double v);

// ---- Writing --------------------------------------------------------------

// Appends a JSON string literal (quotes included), written by
// search_store::json::AppendString: control characters are escaped (\n, \t, ...
// or \u00XX), as are quotes, backslashes, U+2028 and U+2029; valid UTF-8 is
// kept as it is and each byte that does not start a valid UTF-8 sequence
// becomes \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// The JSON form of a file mode: the signed 32-bit reading of its bits.
void AppendJSON(std::string& out, FileMode mode);
std::string MarshalJSON(FileMode mode);

// Append the compact JSON of a record to out (a reusable buffer).
// FileJSON: every key is left out when empty except "efl_id" (three numbers).
// volumeInfo: only "runid" is left out, when 0. Other records: nothing is
// left out.
void AppendJSON(std::string& out, const volumeInfo& v);
void AppendJSON(std::string& out, const FileJSON& v);
void AppendJSON(std::string& out, const fileChunks& v);
void AppendJSON(std::string& out, const ScannerStatus& v);
void AppendJSON(std::string& out, const VolumeScanStatusUpdate& v);
void AppendJSON(std::string& out, const VolMetadataUpdate& v);

template <class T>
std::string ToJSON(const T& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

// ---- Reading --------------------------------------------------------------

// Bytes the JSON reader may read past the end of its input.
inline constexpr std::size_t kJSONPadding = 64;

// A JSON text followed in memory by at least kJSONPadding readable bytes
// (capacity >= text.size() + kJSONPadding); decoding it needs no copy. When
// the promise does not hold, Decode copies the text first.
struct PaddedJSON {
  std::string_view text;
  std::size_t capacity = 0;

  // A string's spare capacity counts as padding; reserve(size + kJSONPadding)
  // on the buffer before filling it to avoid the copy.
  static PaddedJSON Of(const std::string& s) { return PaddedJSON{s, s.capacity()}; }
};

// Decode the text into out. Decoding a string_view copies it into a
// per-thread padded buffer first; decoding into the same fileChunks again
// reuses its file records and their string buffers.
errors::Err Decode(std::string_view json, volumeInfo& out);
errors::Err Decode(std::string_view json, FileJSON& out);
errors::Err Decode(std::string_view json, fileChunks& out);
errors::Err Decode(std::string_view json, ScannerStatus& out);
errors::Err Decode(std::string_view json, VolumeScanStatusUpdate& out);
errors::Err Decode(std::string_view json, VolMetadataUpdate& out);
errors::Err Decode(std::string_view json, TotalStruct& out);
errors::Err Decode(std::string_view json, LatestFullRun& out);
errors::Err Decode(std::string_view json, StatReponse& out);

errors::Err Decode(PaddedJSON json, volumeInfo& out);
errors::Err Decode(PaddedJSON json, FileJSON& out);
errors::Err Decode(PaddedJSON json, fileChunks& out);
errors::Err Decode(PaddedJSON json, ScannerStatus& out);
errors::Err Decode(PaddedJSON json, VolumeScanStatusUpdate& out);
errors::Err Decode(PaddedJSON json, VolMetadataUpdate& out);
errors::Err Decode(PaddedJSON json, TotalStruct& out);
errors::Err Decode(PaddedJSON json, LatestFullRun& out);
errors::Err Decode(PaddedJSON json, StatReponse& out);

// The bounds a file chunk is held to before its records are built.
struct ChunkBounds {
  std::size_t maxFiles = 10000;                 // records of "files" (AGGREGATOR_MAX_CHUNK_FILES)
  std::size_t maxBytes = std::size_t{8} << 20;  // the payload (AGGREGATOR_MAX_EVENT_BYTES)
};

// What decoding a chunk under its bounds came to. The bounds are checked
// before any record is built: the payload's length first, then the number
// of elements of its "files" list, counted on the parsed structure without
// materialising them.
struct ChunkDecode {
  enum class Outcome {
    kDecoded,
    kMalformed,     // err says why
    kTooLarge,      // the payload is over maxBytes; size is its length
    kTooManyFiles,  // "files" has more than maxFiles elements; size is their number
  };
  Outcome outcome = Outcome::kDecoded;
  std::size_t size = 0;
  errors::Err err;
};
ChunkDecode DecodeChunk(PaddedJSON json, fileChunks& out, const ChunkBounds& bounds);

// The reader's buffers (its parsers, the per-thread copies of texts that
// were not padded or not UTF-8) are given back once a decode made them
// larger than this; what an ordinary chunk needs stays for reuse.
inline constexpr std::size_t kKeptReaderBytes = std::size_t{2} << 20;
// Idle parsers kept for the next decode, whatever the number of threads
// that decode.
inline constexpr std::size_t kKeptParsers = 4;

// Which of a record's fields the decoded text named, one bit per field in
// the order of its keys (bit 0 the first): `named` when a key for the field
// came, in any letter case; `valued` when the field took its value from one
// (a null leaves a field as it was). A status update's script parameters
// are written from these.
struct PayloadKeys {
  std::uint32_t named = 0;
  std::uint32_t valued = 0;
  friend bool operator==(const PayloadKeys&, const PayloadKeys&) = default;
};
errors::Err Decode(std::string_view json, VolumeScanStatusUpdate& out, PayloadKeys& keys);
errors::Err Decode(PaddedJSON json, VolumeScanStatusUpdate& out, PayloadKeys& keys);

// ---- Text form for log lines (%v, %+v) ------------------------------------

void FormatValue(logging::Out& out, const volumeInfo& v, bool plus);
void FormatValue(logging::Out& out, const FileJSON& v, bool plus);
void FormatValue(logging::Out& out, const fileChunks& v, bool plus);
void FormatValue(logging::Out& out, const ScannerStatus& v, bool plus);
void FormatValue(logging::Out& out, const VolumeScanStatusUpdate& v, bool plus);
void FormatValue(logging::Out& out, const VolMetadataUpdate& v, bool plus);
void FormatValue(logging::Out& out, const TotalStruct& v, bool plus);
void FormatValue(logging::Out& out, const LatestFullRun::Hit& v, bool plus);
void FormatValue(logging::Out& out, const LatestFullRun::HitList& v, bool plus);
void FormatValue(logging::Out& out, const LatestFullRun::LatestAgg& v, bool plus);
void FormatValue(logging::Out& out, const LatestFullRun::Aggs& v, bool plus);
void FormatValue(logging::Out& out, const LatestFullRun& v, bool plus);
void FormatValue(logging::Out& out, const StatReponse::HitList& v, bool plus);
void FormatValue(logging::Out& out, const StatReponse::Sum& v, bool plus);
void FormatValue(logging::Out& out, const StatReponse::Aggs& v, bool plus);
void FormatValue(logging::Out& out, const StatReponse& v, bool plus);

}  // namespace pipeline
