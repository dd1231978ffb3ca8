// Writing the insight records: key order, omission rules, file modes,
// string escaping, and the text form of log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "pipeline/records.h"

namespace {

using pipeline::FileJSON;
using pipeline::FileMode;
using pipeline::ToJSON;

FileJSON FullFile() {
  FileJSON f;
  f.EFLID = {42, 7, 1234567};
  f.FileID = "42-12d687";
  f.ParentID = "42-2";
  f.VolumeID = "vol_42";
  f.LastFullRunID = 3;
  f.ScannerRunID = 7;
  f.RunID = 4;
  f.Name = "/mnt/data/report.pdf";
  f.IsDir = true;
  f.DeviceID = 2049;
  f.Inode = 1234567;
  f.NumLink = 2;
  f.Mode = FileMode{0100644};
  f.UID = "1001";
  f.UserName = "asmith";
  f.GID = 1000;
  f.RDeviceID = 5;
  f.Size = 123456;
  f.BlockSize = 4096;
  f.Blocks = 248;
  f.Type = "file";
  f.AccessTime = 1700000003;
  f.ModifiedTime = 1700000001;
  f.CTime = 1700000002;
  f.Action = "Update";
  return f;
}

TEST(WriteFileJSON, AllKeysInDeclarationOrder) {
  EXPECT_EQ(ToJSON(FullFile()),
            R"({"efl_id":[42,7,1234567],"fileid":"42-12d687","parentid":"42-2","volid":"vol_42",)"
            R"("lastfullrunid":3,"scannerrunid":7,"runid":4,"fileName":"/mnt/data/report.pdf",)"
            R"("isDir":true,"dev":2049,"inode":1234567,"num_link":2,"filemode":33188,)"
            R"("uid":"1001","user_name":"asmith","gid":1000,"rdev":5,"size":123456,)"
            R"("blksize":4096,"blocks":248,"fileType":"file","accessTime":1700000003,)"
            R"("modifiedTime":1700000001,"ctime":1700000002,"action":"Update"})");
}

TEST(WriteFileJSON, EmptyFieldsAreLeftOutExceptTheFileID) {
  EXPECT_EQ(ToJSON(FileJSON{}), R"({"efl_id":[0,0,0]})");

  // A plain file of a full run without last full run id: no "isDir" and no
  // "lastfullrunid" keys (the statistics query depends on their absence).
  FileJSON f;
  f.EFLID = {-1, 0, 9};
  f.FileID = "x";
  f.Size = -5;
  f.Action = "Create";
  EXPECT_EQ(ToJSON(f), R"({"efl_id":[-1,0,9],"fileid":"x","size":-5,"action":"Create"})");
}

TEST(WriteFileJSON, FileModeIsWrittenAsSigned32Bit) {
  struct Case {
    std::uint32_t mode;
    std::string want;  // the record's JSON after the file id list
  };
  const Case cases[] = {
      {0, ""},  // omitted
      {1, R"(,"filemode":1)"},
      {0100644, R"(,"filemode":33188)"},
      {040755, R"(,"filemode":16877)"},
      {2147483647, R"(,"filemode":2147483647)"},
      {2147483648u, R"(,"filemode":-2147483648)"},
      {4294967295u, R"(,"filemode":-1)"},
      {0x80000000u | 0100644, R"(,"filemode":-2147450460)"},
  };
  for (const Case& c : cases) {
    FileJSON f;
    f.Mode = FileMode{c.mode};
    EXPECT_EQ(ToJSON(f), R"({"efl_id":[0,0,0])" + c.want + "}") << c.mode;
  }
  EXPECT_EQ(pipeline::MarshalJSON(FileMode{0}), "0");
  EXPECT_EQ(pipeline::MarshalJSON(FileMode{4294967294u}), "-2");
}

TEST(WriteVolumeInfo, OnlyRunIDIsLeftOutWhenZero) {
  EXPECT_EQ(ToJSON(pipeline::volumeInfo{}),
            R"({"volumeID":"","fileID":"","serverName":"","volumeName":"","poolName":"",)"
            R"("files":0,"size":0,"notInUseSize":0,"usedSize":0,"lastScannedTime":0,)"
            R"("is_incremental":false,"scannerrunid":0})");
  pipeline::volumeInfo v{.ID = "vol_42",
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
  EXPECT_EQ(ToJSON(v),
            R"({"volumeID":"vol_42","fileID":"42-2","serverName":"nas1","volumeName":"projects",)"
            R"("poolName":"pool-a","files":18446744073709551615,"size":2,"notInUseSize":3,)"
            R"("usedSize":4,"lastScannedTime":-5,"is_incremental":true,)"
            R"("scannerrunid":4294967295,"runid":1})");
}

TEST(WriteRecords, StatusRecordsAndRefreshLeaveNothingOut) {
  EXPECT_EQ(ToJSON(pipeline::ScannerStatus{}),
            R"({"agentName":"","volumeID":"","volumeName":"","lastScannedTime":0,"runid":0,)"
            R"("scannerrunid":0,"startTime":0,"endTime":0,"status":"","description":""})");
  EXPECT_EQ(ToJSON(pipeline::VolMetadataUpdate{}),
            R"({"volumeID":"","serverName":"","volumeName":"","poolName":"","files":0,)"
            R"("usedSize":0,"scannerrunid":0,"runid":0})");
  EXPECT_EQ(ToJSON(pipeline::VolumeScanStatusUpdate{}),
            R"({"agentName":"","scannerrunid":0,"endTime":0,"status":"","description":""})");

  pipeline::ScannerStatus s{.AgentName = "agent-1",
                            .VolumeID = "vol_42",
                            .VolumeName = "projects",
                            .LastScannedTime = 10,
                            .RunID = 3,
                            .ScannerRunID = 7,
                            .StartTime = 11,
                            .EndTime = 12,
                            .Status = "completed",
                            .Description = "done"};
  EXPECT_EQ(ToJSON(s),
            R"({"agentName":"agent-1","volumeID":"vol_42","volumeName":"projects",)"
            R"("lastScannedTime":10,"runid":3,"scannerrunid":7,"startTime":11,"endTime":12,)"
            R"("status":"completed","description":"done"})");
  pipeline::VolMetadataUpdate u{.ID = "vol_42",
                                .ServerName = "nas1",
                                .Name = "projects",
                                .PoolName = "pool-a",
                                .Files = 5,
                                .Size = 6,
                                .ScannerRunID = 7,
                                .RunID = 0};
  EXPECT_EQ(ToJSON(u), R"({"volumeID":"vol_42","serverName":"nas1","volumeName":"projects",)"
                       R"("poolName":"pool-a","files":5,"usedSize":6,"scannerrunid":7,"runid":0})");
}

TEST(WriteRecords, ChunkListsItsFiles) {
  pipeline::fileChunks c{.VolumeID = "42", .ChunkNo = 3, .Files = {}};
  EXPECT_EQ(ToJSON(c), R"({"volumeID":"42","chunkNo":3,"files":[]})");
  c.Files.resize(2);
  c.Files[1].FileID = "b";
  EXPECT_EQ(ToJSON(c), R"({"volumeID":"42","chunkNo":3,"files":[{"efl_id":[0,0,0]},)"
                       R"({"efl_id":[0,0,0],"fileid":"b"}]})");
}

TEST(WriteRecords, AppendsToTheCallersBuffer) {
  std::string out = "{\"doc\" : ";
  pipeline::AppendJSON(out, FileJSON{});
  out += '}';
  EXPECT_EQ(out, R"({"doc" : {"efl_id":[0,0,0]}})");
}

TEST(WriteString, Escaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  const std::string plain16 = "abcdefghijklmnop";
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "report.pdf", "report.pdf"},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"short escapes", "\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {"other control characters", std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"DEL stays", "\x7f", "\x7f"},
      {"slash stays", "a/b", "a/b"},
      {"html characters stay", "<&>", "<&>"},
      {"two-byte UTF-8 kept", "R\xC3\xA9sum\xC3\xA9", "R\xC3\xA9sum\xC3\xA9"},
      {"three-byte UTF-8 kept", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"four-byte UTF-8 kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
      {"invalid byte",
       "a\xFF"
       "b",
       R"(a\ufffdb)"},
      {"lone continuation byte", "\x80", R"(\ufffd)"},
      {"truncated sequence, one per byte", "\xE2\x82", R"(\ufffd\ufffd)"},
      {"overlong form", "\xC0\xAF", R"(\ufffd\ufffd)"},
      {"encoded surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      // The writer scans 16 bytes at a time: specials at and around the
      // block boundaries, and multi-byte characters across them.
      {"long plain", plain16 + plain16 + "xyz", plain16 + plain16 + "xyz"},
      {"quote at 15", plain16.substr(0, 15) + "\"" + plain16,
       plain16.substr(0, 15) + "\\\"" + plain16},
      {"quote at 16", plain16 + "\"" + plain16, plain16 + "\\\"" + plain16},
      {"newline at 17", plain16 + "a\n" + plain16, plain16 + "a\\n" + plain16},
      {"UTF-8 across a block", plain16.substr(0, 15) + "\xC3\xA9" + plain16,
       plain16.substr(0, 15) + "\xC3\xA9" + plain16},
      {"invalid byte in a block", plain16 + "\xFF" + plain16, plain16 + "\\ufffd" + plain16},
      {"all specials", std::string(20, '"'),
       [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "\\\"";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    pipeline::AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x\"" + c.want + "\"") << c.name;
  }
}

TEST(FormatValue, RecordsPrintLikeLogLinesExpect) {
  FileJSON f;
  f.EFLID = {1, 2, 3};
  f.VolumeID = "vol_42";
  f.Mode = FileMode{4294967295u};
  f.Action = "Delete";
  EXPECT_EQ(logging::Sprintf("%v", f),
            "{[1 2 3]   vol_42 0 0 0  false 0 0 0 4294967295   0 0 0 0 0  0 0 0 Delete}");
  EXPECT_EQ(logging::Sprintf("%+v", f),
            "{EFLID:[1 2 3] FileID: ParentID: VolumeID:vol_42 LastFullRunID:0 ScannerRunID:0 "
            "RunID:0 Name: IsDir:false DeviceID:0 Inode:0 NumLink:0 Mode:4294967295 UID: "
            "UserName: GID:0 RDeviceID:0 Size:0 BlockSize:0 Blocks:0 Type: AccessTime:0 "
            "ModifiedTime:0 CTime:0 Action:Delete}");

  pipeline::LatestFullRun run;
  run.Aggregations.Latest.Hits.Total = {1, "eq"};
  run.Aggregations.Latest.Hits.Hits.push_back({pipeline::volumeInfo{.ID = "vol_42", .RunID = 3}});
  EXPECT_EQ(logging::Sprintf("Run is %v", run),
            "Run is {{{{{1 eq} [{{vol_42     0 0 0 0 0 false 0 3}}]}}}}");

  pipeline::StatReponse stat;
  stat.Hits.Total = {2.5, "gte"};
  stat.Aggregations.UsedSize.Value = 1e21;
  EXPECT_EQ(logging::Sprintf("%+v", stat),
            "{Hits:{Total:{Value:2.5 Relation:gte}} Aggregations:{UsedSize:{Value:1e+21}}}");

  pipeline::fileChunks chunk{.VolumeID = "42", .ChunkNo = 1, .Files = {FileJSON{}}};
  EXPECT_EQ(logging::Sprintf("%v", chunk),
            "{42 1 [{[0 0 0]    0 0 0  false 0 0 0 0   0 0 0 0 0  0 0 0 }]}");
}

// The store's counts and sums are doubles; a sum at or above 2^64 (a store
// that is misconfigured or answers nonsense) was converted to u64 directly,
// which is undefined behaviour. They are clamped first.
TEST(ClampToU64, StoreNumbersBecomeCountsWithoutOverflow) {
  const struct {
    double in;
    std::uint64_t want;
  } cases[] = {
      {0, 0},
      {-1, 0},
      {-1e300, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {0.99, 0},
      {41.7, 41},
      {9007199254740993.0, 9007199254740992u},          // nearest double
      {18446744073709549568.0, 18446744073709549568u},  // largest double below 2^64
      {18446744073709551616.0, UINT64_MAX},             // 2^64
      {1e300, UINT64_MAX},
      {std::numeric_limits<double>::infinity(), UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::ClampToU64(c.in), c.want) << c.in;
}

}  // namespace
