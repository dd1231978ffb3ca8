// Reading the insight records: key matching, missing and null values, types
// and ranges, malformed input, and search answers.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/records.h"

namespace {

using pipeline::Decode;
using pipeline::FileJSON;
using pipeline::FileMode;
using pipeline::volumeInfo;

// A case either decodes to `want` or fails with an error text holding `err`.
template <class T>
struct Case {
  const char* name;
  std::string json;
  T want;
  const char* err = nullptr;
};

template <class T>
void RunCases(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    T got;
    errors::Err err = Decode(std::string_view(c.json), got);
    if (c.err == nullptr) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << errors::Text(err);
      EXPECT_EQ(got, c.want) << c.name << ": got " << logging::Sprintf("%+v", got);
    } else {
      ASSERT_NE(err, nullptr) << c.name << ": decoded " << logging::Sprintf("%+v", got);
      EXPECT_NE(errors::Text(err).find(c.err), std::string::npos)
          << c.name << ": " << errors::Text(err);
    }
  }
}

TEST(DecodeVolumeInfo, Cases) {
  const volumeInfo full{.ID = "42",
                        .FileID = "42-2",
                        .ServerName = "nas1",
                        .Name = "projects",
                        .PoolName = "pool-a",
                        .Files = 18446744073709551615u,
                        .Size = 2,
                        .NotInUseSize = 3,
                        .UsedSize = 4,
                        .LastScannedTime = -5,
                        .IsIncr = true,
                        .ScannerRunID = 4294967295u,
                        .RunID = 1};
  const std::vector<Case<volumeInfo>> cases = {
      {"every key",
       R"({"volumeID":"42","fileID":"42-2","serverName":"nas1","volumeName":"projects",)"
       R"("poolName":"pool-a","files":18446744073709551615,"size":2,"notInUseSize":3,)"
       R"("usedSize":4,"lastScannedTime":-5,"is_incremental":true,"scannerrunid":4294967295,)"
       R"("runid":1})",
       full},
      {"keys in any order, blanks around them",
       " {\n \"runid\" : 1 ,\"scannerrunid\":4294967295,\"is_incremental\":true,"
       "\"lastScannedTime\":-5,\"usedSize\":4,\"notInUseSize\":3,\"size\":2,"
       "\"files\":18446744073709551615,\"poolName\":\"pool-a\",\"volumeName\":\"projects\","
       "\"serverName\":\"nas1\",\"fileID\":\"42-2\",\"volumeID\":\"42\"\t}\n",
       full},
      {"missing keys stay zero", R"({"volumeID":"42"})", {.ID = "42"}},
      {"empty object", "{}", {}},
      {"unknown keys are ignored",
       R"({"extra":{"a":[1,{"b":null}],"c":"\u00e9"},"volumeID":"42","more":[true,false,-1.5e3]})",
       {.ID = "42"}},
      {"other letter case",
       R"({"VOLUMEID":"42","ScannerRunId":7,"IS_INCREMENTAL":true})",
       {.ID = "42", .IsIncr = true, .ScannerRunID = 7}},
      {"exact key wins over a later differently-cased one",
       R"({"volumeID":"a","VOLUMEID":"b"})",
       {.ID = "a"}},
      {"exact key wins over an earlier differently-cased one",
       R"({"VOLUMEID":"b","volumeID":"a"})",
       {.ID = "a"}},
      {"last of equal keys wins", R"({"volumeID":"a","volumeID":"b"})", {.ID = "b"}},
      {"last of differently-cased keys wins", R"({"VOLUMEID":"a","volumeid":"b"})", {.ID = "b"}},
      {"null leaves the field as it is",
       R"({"volumeID":"a","volumeID":null,"files":null})",
       {.ID = "a"}},
      {"escaped key", R"({"volu\u006deID":"42"})", {.ID = "42"}},
      {"top-level null", "null", {}},
      {"scannerrunid 4294967295", R"({"scannerrunid":4294967295})", {.ScannerRunID = 4294967295u}},
      {"lastScannedTime minimum",
       R"({"lastScannedTime":-9223372036854775808})",
       {.LastScannedTime = INT64_MIN}},

      {"scannerrunid -1",
       R"({"scannerrunid":-1})",
       {},
       "cannot unmarshal number -1 into field volumeInfo.scannerrunid of type uint32"},
      {"scannerrunid 4294967296",
       R"({"scannerrunid":4294967296})",
       {},
       "cannot unmarshal number 4294967296 into field volumeInfo.scannerrunid of type uint32"},
      {"runid above u32", R"({"runid":99999999999})", {}, "volumeInfo.runid of type uint32"},
      {"negative unsigned 64", R"({"files":-1})", {}, "volumeInfo.files of type uint64"},
      {"u64 overflow", R"({"files":18446744073709551616})", {}, "of type uint64"},
      {"i64 overflow", R"({"lastScannedTime":9223372036854775808})", {}, "of type int64"},
      {"fraction for an integer", R"({"files":1.5})", {}, "number 1.5"},
      {"exponent for an integer", R"({"files":1e3})", {}, "number 1e3"},
      {"zero with fraction for an integer", R"({"runid":1.0})", {}, "number 1.0"},
      {"string for a number", R"({"files":"5"})", {}, "cannot unmarshal string"},
      {"number for a string",
       R"({"volumeID":42})",
       {},
       "cannot unmarshal number 42 into field volumeInfo.volumeID of type string"},
      {"number for a boolean", R"({"is_incremental":1})", {}, "of type bool"},
      {"string for a boolean", R"({"is_incremental":"true"})", {}, "of type bool"},
      {"object for a string", R"({"volumeID":{}})", {}, "cannot unmarshal object"},
      {"array for a number", R"({"size":[1]})", {}, "cannot unmarshal array"},
      {"wrong type under a differently-cased duplicate",
       R"({"volumeID":"a","VOLUMEID":1})",
       {},
       "cannot unmarshal number"},
      {"top-level array",
       "[1]",
       {},
       "cannot unmarshal array into value of type aggrest.volumeInfo"},
      {"top-level string", R"("x")", {}, "cannot unmarshal string"},

      {"empty text", "", {}, "invalid JSON"},
      {"blanks only", "  ", {}, "invalid JSON"},
      {"truncated", R"({"volumeID":"42")", {}, "invalid JSON"},
      {"unclosed string", R"({"volumeID":"42})", {}, "invalid JSON"},
      {"missing comma", R"({"volumeID":"42" "files":1})", {}, "invalid JSON"},
      {"missing colon", R"({"volumeID" "42"})", {}, "invalid JSON"},
      {"trailing comma", R"({"volumeID":"42",})", {}, "invalid JSON"},
      {"content after the object", R"({"volumeID":"42"}})", {}, "invalid JSON"},
      {"second object", R"({"volumeID":"42"} {})", {}, "invalid JSON"},
      {"single quotes", R"({'volumeID':'42'})", {}, "invalid JSON"},
      {"bad literal", R"({"is_incremental":tru})", {}, "invalid JSON"},
      {"bad null", R"({"volumeID":nul})", {}, "invalid JSON"},
      {"leading zero", R"({"files":01})", {}, "invalid JSON"},
      {"bad escape", R"({"volumeID":"a\q"})", {}, "invalid JSON"},
      {"raw control character in a string", "{\"volumeID\":\"a\tb\"}", {}, "invalid JSON"},
      {"malformed value of an unknown key",
       R"({"extra":[1,,2],"volumeID":"42"})",
       {},
       "invalid JSON"},
      {"bad literal under an unknown key", R"({"extra":tru})", {}, "invalid JSON"},
      {"bad number under an unknown key", R"({"extra":-})", {}, "invalid JSON"},
      {"deep nesting under an unknown key",
       "{\"extra\":" + std::string(100, '[') + std::string(100, ']') + ",\"volumeID\":\"42\"}",
       {.ID = "42"}},
      {"runaway nesting under an unknown key",
       "{\"extra\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       {},
       "invalid JSON: nesting too deep"},
      {"bad escape under an unknown key", R"({"extra":{"k":"\x"}})", {}, "invalid JSON"},
  };
  RunCases(cases);
}

TEST(DecodeFileJSON, Cases) {
  const std::vector<Case<FileJSON>> cases = {
      {"file id list of three", R"({"efl_id":[1,-2,3]})", {.EFLID = {1, -2, 3}}},
      {"file id list of two: the third stays 0", R"({"efl_id":[1,2]})", {.EFLID = {1, 2, 0}}},
      {"file id list of four: the fourth is ignored",
       R"({"efl_id":[1,2,3,4]})",
       {.EFLID = {1, 2, 3}}},
      {"extra file id elements of any type", R"({"efl_id":[1,2,3,"x",{}]})", {.EFLID = {1, 2, 3}}},
      {"empty file id list", R"({"efl_id":[]})", {}},
      {"a shorter list replaces a longer one",
       R"({"efl_id":[1,2,3],"efl_id":[9]})",
       {.EFLID = {9, 0, 0}}},
      {"null file id list", R"({"efl_id":null})", {}},
      {"file mode maximum", R"({"filemode":4294967295})", {.Mode = FileMode{4294967295u}}},
      {"file mode as written back", R"({"filemode":33188})", {.Mode = FileMode{0100644}}},
      {"negative size", R"({"size":-1,"blocks":-2})", {.Size = -1, .Blocks = -2}},
      {"escapes in strings",
       R"({"fileName":"a\"b\\c\/d\n\t\u0001\u00e9\u65e5\ud83d\ude00"})",
       {.Name = "a\"b\\c/d\n\t\x01\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"}},
      {"unpaired surrogate escapes read as U+FFFD",
       R"({"fileName":"a\ud800b\udc00c\ud800\u0041"})",
       {.Name = "a\xEF\xBF\xBD"
                "b\xEF\xBF\xBD"
                "c\xEF\xBF\xBD"
                "A"}},
      {"invalid UTF-8 in a string read as U+FFFD",
       "{\"fileName\":\"a\xFF\xFE"
       "b\"}",
       {.Name = "a\xEF\xBF\xBD\xEF\xBF\xBD"
                "b"}},
      {"many invalid bytes",
       "{\"fileName\":\"" + std::string(100, '\xFF') + "\"}",
       {.Name =
            [] {
              std::string s;
              for (int i = 0; i < 100; ++i) s += "\xEF\xBF\xBD";
              return s;
            }()}},
      {"UTF-8 kept",
       "{\"fileName\":\"R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80\"}",
       {.Name = "R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80"}},
      {"keys differently cased",
       R"({"FILEID":"x","Action":"Create","ISDIR":true})",
       {.FileID = "x", .IsDir = true, .Action = "Create"}},

      {"file mode -1", R"({"filemode":-1})", {}, "FileJSON.filemode of type aggrest.FileMode"},
      {"file mode 4294967296", R"({"filemode":4294967296})", {}, "of type aggrest.FileMode"},
      {"file id element not a number", R"({"efl_id":[1,"2"]})", {}, "cannot unmarshal string"},
      {"file id element a fraction", R"({"efl_id":[1.5]})", {}, "number 1.5"},
      {"file id list not a list", R"({"efl_id":5})", {}, "cannot unmarshal number 5"},
      {"gid negative", R"({"gid":-1})", {}, "FileJSON.gid of type uint32"},
      {"inode negative", R"({"inode":-1})", {}, "FileJSON.inode of type uint64"},
      {"invalid UTF-8 outside strings", "{\"size\":1\xFF}", {}, "invalid JSON"},
  };
  RunCases(cases);
}

TEST(DecodeFileChunks, Cases) {
  const std::vector<Case<pipeline::fileChunks>> cases = {
      {"two files",
       R"({"volumeID":"42","chunkNo":3,"files":[{"fileid":"a","size":1},{"fileid":"b"}]})",
       {.VolumeID = "42",
        .ChunkNo = 3,
        .Files = {FileJSON{.FileID = "a", .Size = 1}, FileJSON{.FileID = "b"}}}},
      {"no files key", R"({"volumeID":"42"})", {.VolumeID = "42"}},
      {"null files", R"({"files":[{"fileid":"a"}],"files":null})", {}},
      {"a later list replaces an earlier one",
       R"({"files":[{"fileid":"a"},{}],"files":[{}]})",
       {.Files = {FileJSON{}}}},
      {"null element is an empty file",
       R"({"files":[null,{"fileid":"b"}]})",
       {.Files = {FileJSON{}, FileJSON{.FileID = "b"}}}},
      {"negative chunk number", R"({"chunkNo":-1})", {.ChunkNo = -1}},

      {"files not a list", R"({"files":{}})", {}, "cannot unmarshal object"},
      {"element not an object", R"({"files":[1]})", {}, "cannot unmarshal number 1"},
      {"bad value inside a file",
       R"({"files":[{"fileid":"a"},{"scannerrunid":-1}]})",
       {},
       "FileJSON.scannerrunid"},
      {"malformed inside a file", R"({"files":[{"fileid":"a",}]})", {}, "invalid JSON"},
  };
  RunCases(cases);
}

TEST(DecodeFileChunks, ReusedRecordKeepsNothingFromTheEarlierChunk) {
  // Decoding into the same record reuses its file records: every field of
  // the earlier files must be cleared.
  FileJSON full{.EFLID = {1, 2, 3},
                .FileID = "a",
                .ParentID = "p",
                .VolumeID = "v",
                .LastFullRunID = 1,
                .ScannerRunID = 2,
                .RunID = 3,
                .Name = "/long/path/name.txt",
                .IsDir = true,
                .DeviceID = 4,
                .Inode = 5,
                .NumLink = 6,
                .Mode = FileMode{7},
                .UID = "8",
                .UserName = "u",
                .GID = 9,
                .RDeviceID = 10,
                .Size = 11,
                .BlockSize = 12,
                .Blocks = 13,
                .Type = "file",
                .AccessTime = 14,
                .ModifiedTime = 15,
                .CTime = 16,
                .Action = "Create"};
  const pipeline::fileChunks first{.VolumeID = "42", .ChunkNo = 9, .Files = {full, full, full}};
  pipeline::fileChunks chunk;
  ASSERT_EQ(Decode(pipeline::ToJSON(first), chunk), nullptr);
  ASSERT_EQ(chunk, first);
  ASSERT_EQ(Decode(R"({"files":[{"uid":"7"},{}]})", chunk), nullptr);
  EXPECT_EQ(chunk, (pipeline::fileChunks{.Files = {FileJSON{.UID = "7"}, FileJSON{}}}));
  ASSERT_EQ(Decode(R"({"volumeID":"1"})", chunk), nullptr);
  EXPECT_EQ(chunk, (pipeline::fileChunks{.VolumeID = "1"}));
}

TEST(DecodeRecords, StatusPayloadsAndRefresh) {
  pipeline::ScannerStatus s;
  ASSERT_EQ(Decode(R"({"agentName":"agent-1","volumeID":"42","volumeName":"projects",)"
                   R"("lastScannedTime":10,"runid":3,"scannerrunid":7,"startTime":11,)"
                   R"("endTime":12,"status":"completed","description":"done"})",
                   s),
            nullptr);
  EXPECT_EQ(s, (pipeline::ScannerStatus{.AgentName = "agent-1",
                                        .VolumeID = "42",
                                        .VolumeName = "projects",
                                        .LastScannedTime = 10,
                                        .RunID = 3,
                                        .ScannerRunID = 7,
                                        .StartTime = 11,
                                        .EndTime = 12,
                                        .Status = "completed",
                                        .Description = "done"}));
  EXPECT_NE(Decode(R"({"scannerrunid":-1})", s), nullptr);

  pipeline::VolumeScanStatusUpdate u;
  ASSERT_EQ(Decode(R"({"scannerrunid":7,"endTime":12,"status":"completed"})", u), nullptr);
  EXPECT_EQ(u, (pipeline::VolumeScanStatusUpdate{
                   .ScannerRunID = 7, .EndTime = 12, .Status = "completed"}));
  EXPECT_NE(Decode(R"({"agentName":7})", u), nullptr);

  pipeline::VolMetadataUpdate m;
  ASSERT_EQ(Decode(R"({"volumeID":"vol_42","files":5,"usedSize":6,"runid":2})", m), nullptr);
  EXPECT_EQ(m, (pipeline::VolMetadataUpdate{.ID = "vol_42", .Files = 5, .Size = 6, .RunID = 2}));
}

TEST(DecodeRecords, WrittenRecordsReadBackEqual) {
  const FileJSON file{
      .EFLID = {42, 7, -1},
      .FileID = "42-ff",
      .ParentID = "42-2",
      .VolumeID = "vol_42",
      .LastFullRunID = 4294967295u,
      .ScannerRunID = 1,
      .RunID = 2,
      .Name = std::string("/a \"b\"\\c\n\x01\x1f\x7f/R\xC3\xA9sum\xC3\xA9\xE2\x80\xA8"),
      .IsDir = true,
      .DeviceID = 18446744073709551615u,
      .Inode = 3,
      .NumLink = 4,
      .Mode = FileMode{2147483648u},
      .UID = "0",
      .UserName = "root",
      .GID = 4294967295u,
      .RDeviceID = 5,
      .Size = INT64_MIN,
      .BlockSize = INT64_MAX,
      .Blocks = 6,
      .Type = "dir",
      .AccessTime = 7,
      .ModifiedTime = 8,
      .CTime = 9,
      .Action = "Delete"};
  // The mode goes out as a signed number; reading it back needs the unsigned
  // form, which is what a payload carries. Everything else reads back as is.
  std::string json = pipeline::ToJSON(file);
  const std::string signedMode = R"("filemode":-2147483648)";
  ASSERT_NE(json.find(signedMode), std::string::npos);
  json.replace(json.find(signedMode), signedMode.size(), R"("filemode":2147483648)");
  FileJSON back;
  ASSERT_EQ(Decode(json, back), nullptr) << json;
  EXPECT_EQ(back, file);

  // Every control character and a spread of code points survive the trip.
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
  const pipeline::fileChunks chunk{.VolumeID = all, .ChunkNo = 1, .Files = {FileJSON{.Name = all}}};
  pipeline::fileChunks chunkBack;
  ASSERT_EQ(Decode(pipeline::ToJSON(chunk), chunkBack), nullptr);
  EXPECT_EQ(chunkBack, chunk);

  const volumeInfo vol{.ID = "vol_1", .Files = 3, .IsIncr = true, .ScannerRunID = 9, .RunID = 0};
  volumeInfo volBack;
  ASSERT_EQ(Decode(pipeline::ToJSON(vol), volBack), nullptr);
  EXPECT_EQ(volBack, vol);
}

TEST(DecodeRecords, InvalidUtf8IsWrittenAsValidJSON) {
  FileJSON f{.Name = "a\xFF\xC3"};
  FileJSON back;
  ASSERT_EQ(Decode(pipeline::ToJSON(f), back), nullptr);
  EXPECT_EQ(back.Name, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(DecodeRecords, PaddedInputNeedsNoCopyAndShortBuffersStillWork) {
  std::string buf;
  buf.reserve(128);
  buf = R"({"volumeID":"42","runid":5})";
  volumeInfo v;
  ASSERT_EQ(Decode(pipeline::PaddedJSON::Of(buf), v), nullptr);
  EXPECT_EQ(v, (volumeInfo{.ID = "42", .RunID = 5}));
  // A promise of padding that does not hold: the text is copied first.
  ASSERT_EQ(Decode(pipeline::PaddedJSON{buf, buf.size()}, v), nullptr);
  EXPECT_EQ(v.ID, "42");
  EXPECT_NE(Decode(pipeline::PaddedJSON::Of(std::string(R"({"runid":-5})")), v), nullptr);
}

TEST(DecodeSearchAnswers, LatestFullRun) {
  using pipeline::LatestFullRun;
  const std::vector<Case<LatestFullRun>> cases = {
      {"one hit",
       R"({"aggregations":{"latest":{"hits":{"total":{"value":3,"relation":"eq"},)"
       R"("hits":[{"_index":"insights_volume_summary","_id":"vol_42_7","_score":null,)"
       R"("_source":{"volumeID":"vol_42","volumeName":"projects","serverName":"nas1",)"
       R"("poolName":"pool-a","is_incremental":false,"runid":5,"scannerrunid":7},)"
       R"("sort":[5]}]}}}})",
       [] {
         LatestFullRun r;
         r.Aggregations.Latest.Hits.Total = {3, "eq"};
         r.Aggregations.Latest.Hits.Hits.push_back({volumeInfo{.ID = "vol_42",
                                                               .ServerName = "nas1",
                                                               .Name = "projects",
                                                               .PoolName = "pool-a",
                                                               .ScannerRunID = 7,
                                                               .RunID = 5}});
         return r;
       }()},
      {"no hits",
       R"({"aggregations":{"latest":{"hits":{"total":{"value":0,"relation":"eq"},)"
       R"("hits":[]}}}})",
       [] {
         LatestFullRun r;
         r.Aggregations.Latest.Hits.Total = {0, "eq"};
         return r;
       }()},
      {"filtered away entirely", "{}", {}},
      {"hits not a list",
       R"({"aggregations":{"latest":{"hits":{"hits":{}}}}})",
       {},
       "cannot unmarshal object"},
      {"bad source",
       R"({"aggregations":{"latest":{"hits":{"hits":[{"_source":{"runid":-1}}]}}}})",
       {},
       "volumeInfo.runid"},
  };
  RunCases(cases);
}

TEST(DecodeSearchAnswers, StatReponse) {
  using pipeline::StatReponse;
  const std::vector<Case<StatReponse>> cases = {
      {"counts and sum",
       R"({"hits":{"total":{"value":10000,"relation":"gte"}},)"
       R"("aggregations":{"usedsize":{"value":1.2345678901e10}}})",
       [] {
         StatReponse r;
         r.Hits.Total = {10000, "gte"};
         r.Aggregations.UsedSize.Value = 1.2345678901e10;
         return r;
       }()},
      {"sum of nothing",
       R"({"hits":{"total":{"value":0,"relation":"eq"}},)"
       R"("aggregations":{"usedsize":{"value":0.0}}})",
       [] {
         StatReponse r;
         r.Hits.Total = {0, "eq"};
         return r;
       }()},
      {"total as a bare number", R"({"hits":{"total":5}})", {}, "cannot unmarshal number 5"},
      {"value as a string",
       R"({"aggregations":{"usedsize":{"value":"1"}}})",
       {},
       "of type float64"},
  };
  RunCases(cases);
}

}  // namespace

namespace bounds {

using Outcome = pipeline::ChunkDecode::Outcome;

std::string Records(std::size_t n, std::string_view record = "{}") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s.push_back(',');
    s.append(record);
  }
  return s;
}
std::string Chunk(std::string_view files) {
  return std::string(R"({"volumeID":"7","chunkNo":1,"files":[)") + std::string(files) + "]}";
}

// The bounds of a chunk are checked before its records are built: the
// payload's length, then the elements of "files" (counted, not decoded).
TEST(DecodeChunkBounds, Cases) {
  const std::string huge(3u << 20, 'x');
  const std::string hugeRecord = Chunk(R"({"fileid":"big","fileName":")" + huge + R"("})");
  const std::string fourAtBound = Chunk(Records(4));
  struct Case {
    const char* name;
    std::string json;
    pipeline::ChunkBounds bounds;
    Outcome want;
    std::size_t size;  // records decoded, or the size over the bound
  };
  const std::vector<Case> cases = {
      {"at the record bound", fourAtBound, {4, 1 << 20}, Outcome::kDecoded, 4},
      {"one over the record bound", Chunk(Records(5)), {4, 1 << 20}, Outcome::kTooManyFiles, 5},
      {"far over the record bound",
       Chunk(Records(320000)),
       {10000, 8 << 20},
       Outcome::kTooManyFiles,
       320000},
      // Only the elements of "files" count: arrays nested in a record's
      // unknown keys, and efl_id numbers past the third, are not records.
      {"nested arrays inside records",
       Chunk(Records(2, R"({"fileid":"a","x":[[1,2],[3,[4,5,6]]],"efl_id":[1,2,3,4,5,6]})")),
       {2, 1 << 20},
       Outcome::kDecoded,
       2},
      // Elements that are not records still count (the list is counted
      // before any element is read).
      {"nested arrays as elements", Chunk("[1,2],[3],[]"), {2, 1 << 20}, Outcome::kTooManyFiles, 3},
      {"a huge string in one record, within the byte bound",
       hugeRecord,
       {10, 4u << 20},
       Outcome::kDecoded,
       1},
      {"a huge string in one record, over the byte bound",
       hugeRecord,
       {10, 2u << 20},
       Outcome::kTooLarge,
       hugeRecord.size()},
      {"at the byte bound", fourAtBound, {10, fourAtBound.size()}, Outcome::kDecoded, 4},
      {"one byte over the byte bound",
       fourAtBound,
       {10, fourAtBound.size() - 1},
       Outcome::kTooLarge,
       fourAtBound.size()},
      {"malformed within the bounds", Chunk("{},{"), {10, 1 << 20}, Outcome::kMalformed, 0},
      {"a wrong type within the bounds",
       Chunk(R"({"fileid":7})"),
       {10, 1 << 20},
       Outcome::kMalformed,
       0},
  };
  for (const Case& c : cases) {
    pipeline::fileChunks out;
    std::string padded;
    padded.reserve(c.json.size() + pipeline::kJSONPadding);
    padded.append(c.json);
    const pipeline::ChunkDecode got =
        pipeline::DecodeChunk(pipeline::PaddedJSON::Of(padded), out, c.bounds);
    EXPECT_EQ(got.outcome, c.want) << c.name << ": " << errors::Text(got.err);
    EXPECT_EQ(got.size, c.size) << c.name;
    EXPECT_EQ(got.err == nullptr, c.want == Outcome::kDecoded) << c.name;
    // Refused by a bound: not a single record was built.
    if (c.want == Outcome::kTooManyFiles || c.want == Outcome::kTooLarge) {
      EXPECT_EQ(out.Files.capacity(), 0u) << c.name;
    }
    if (c.want == Outcome::kDecoded) {
      EXPECT_EQ(out.Files.size(), c.size) << c.name;
    }
  }
}

// A chunk within the bounds decodes as Decode does, into a reused record list.
TEST(DecodeChunkBounds, WithinTheBoundsLikeDecode) {
  const std::string json = Chunk(R"({"fileid":"a","volid":"7"},{"fileid":"b","action":"Create"})");
  pipeline::fileChunks viaBounds, plain;
  ASSERT_EQ(Decode(std::string_view(json), plain), nullptr);
  const auto got = pipeline::DecodeChunk({json, 0}, viaBounds, {2, 1 << 20});
  ASSERT_EQ(got.outcome, Outcome::kDecoded) << errors::Text(got.err);
  EXPECT_EQ(viaBounds, plain);
}

}  // namespace bounds
