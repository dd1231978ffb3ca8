// Writing the insight records as JSON, and their text form for log lines.
#include "aggrest/records.h"

#include <charconv>
#include <cstring>

#include "analytics/jsontext.h"

namespace aggrest {
namespace {

// Formats into a stack buffer and appends only the characters produced, so the string needs no
// room set aside first. The id text and the FileMode writer use it; the record writers go through
// Sink instead.
template <class I>
void AppendInt(std::string& out, I v) {
  // A 64-bit integer takes at most 20 characters, as -9223372036854775808 does, so to_chars has
  // room and its error code is not looked at.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Room for one number.
constexpr std::size_t kNumberBound = 24;

// Writes into memory reserved beforehand for the worst case, so that no
// step checks for room: literals are fixed-size copies the compiler inlines.
class Sink {
 public:
  // p must have room for everything the callback will write, which is what the bound given to
  // AppendBounded counts.
  explicit Sink(char* p) : p_(p) {}

  // N includes the closing NUL, so N - 1 bytes are copied: Lit("true") has N = 5 and moves p_ by
  // 4.
  template <std::size_t N>
  void Lit(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  // The limit handed to to_chars is kNumberBound bytes from p_, not the true end of the buffer. It
  // holds only while each record's bound counts kNumberBound for every number written.
  template <class I>
  void Int(I v) {
    p_ = std::to_chars(p_, p_ + kNumberBound, v).ptr;
  }
  void Bool(bool v) {
    if (v) {
      Lit("true");
    } else {
      Lit("false");
    }
  }
  // The pointer WriteString returns becomes the next write position; the string's share of the
  // room comes from StringsBound.
  void Str(std::string_view s) { p_ = analytics::json::WriteString(p_, s); }
  char* end() const { return p_; }

 private:
  char* p_;
};

// Grows out by at most `bound` bytes and lets write fill them.
template <class Fn>
void AppendBounded(std::string& out, std::size_t bound, Fn&& write) {
  // Taken before the string grows, because new text starts here and the existing text must stay in
  // front of it.
  const std::size_t old = out.size();
  // Growing may move the storage, so the sink starts from the pointer passed in, and write must
  // not touch out itself. With old = 10 and bound = 100 the callback may fill bytes 10 to 109.
  out.resize_and_overwrite(old + bound, [&](char* buf, std::size_t) {
    Sink sink(buf + old);
    write(sink);
    // The length is counted from the start of the whole string: 10 old bytes and 30 written ones
    // give 40, and the unused rest of the bound is dropped.
    return static_cast<std::size_t>(sink.end() - buf);
  });
}

// The fold over + needs at least one argument to compile. Each string a record writes must be
// listed in its call, or the bound comes out too small.
template <class... S>
std::size_t StringsBound(const S&... s) {
  return (analytics::json::StringBound(s.size()) + ...);
}

// %v of the three-number file id: [1 2 3].
struct EFLIDText {
  // Refers to the caller's array, so the wrapper must not outlive it; the FileJSON text form makes
  // one as a temporary for a single call.
  const std::array<std::int64_t, 3>& ids;
};
void FormatValue(clog::Out& out, const EFLIDText& v, bool) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.ids.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendInt(out, v.ids[i]);
  }
  out.push_back(']');
}

}  // namespace

// Casting a double outside the target's range is undefined in C++, so both ends are cut off first.
// 12.7 gives 12, -3 gives 0 and 1e20 gives UINT64_MAX. updateVolumeSummary uses this for the hit
// total and the size sum.
std::uint64_t ClampToU64(double v) {
  // 2^64 is exact as a double; every double below it converts.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // Written as a negation because v <= 0 is false for NaN, which would then reach the cast.
  if (!(v > 0)) return 0;  // also NaN
  // Equality belongs here: 2^64 is already one more than the largest value that fits.
  if (v >= kTwoTo64) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

void AppendJSONString(std::string& out, std::string_view s) {
  analytics::json::AppendString(out, s);
}

// A mode with bit 31 set comes out negative: 0x80000000 is written as -2147483648. The filemode
// key of FileJSON repeats the same two casts, so the two must change together.
void AppendJSON(std::string& out, FileMode mode) {
  AppendInt(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(mode)));
}

std::string MarshalJSON(FileMode mode) {
  std::string out;
  AppendJSON(out, mode);
  return out;
}

// Keys are written with their quotes, colon and leading comma in one
// literal; every bound below is the literals' length plus kNumberBound per
// number plus analytics::json::StringBound per string, rounded up.

void AppendJSON(std::string& out, const volumeInfo& v) {
  // Here the literals take at most 175 bytes and the seven numbers 7 * 24 = 168, so 343 of the 512
  // can be used. A new key must fit in the rest, and a new string must also join the StringsBound
  // call.
  const std::size_t bound = 512 + StringsBound(v.ID, v.FileID, v.ServerName, v.Name, v.PoolName);
  AppendBounded(out, bound, [&](Sink& w) {
    w.Lit(R"({"volumeID":)");
    w.Str(v.ID);
    w.Lit(R"(,"fileID":)");
    w.Str(v.FileID);
    w.Lit(R"(,"serverName":)");
    w.Str(v.ServerName);
    w.Lit(R"(,"volumeName":)");
    w.Str(v.Name);
    w.Lit(R"(,"poolName":)");
    w.Str(v.PoolName);
    w.Lit(R"(,"files":)");
    w.Int(v.Files);
    w.Lit(R"(,"size":)");
    w.Int(v.Size);
    w.Lit(R"(,"notInUseSize":)");
    w.Int(v.NotInUseSize);
    w.Lit(R"(,"usedSize":)");
    w.Int(v.UsedSize);
    w.Lit(R"(,"lastScannedTime":)");
    w.Int(v.LastScannedTime);
    w.Lit(R"(,"is_incremental":)");
    w.Bool(v.IsIncr);
    w.Lit(R"(,"scannerrunid":)");
    w.Int(v.ScannerRunID);
    // A zero run ID drops the key altogether, while the other numbers of this record are written
    // even when 0.
    if (v.RunID != 0) {
      w.Lit(R"(,"runid":)");
      w.Int(v.RunID);
    }
    w.Lit("}");
  });
}

// With every key present the literals take 278 bytes and the 18 numbers 432, so 710 of the 1024
// can be used besides the strings.
void AppendJSON(std::string& out, const FileJSON& v) {
  const std::size_t bound = 1024 + StringsBound(v.FileID, v.ParentID, v.VolumeID, v.Name, v.UID,
                                                v.UserName, v.Type, v.Action);
  AppendBounded(out, bound, [&](Sink& w) {
    // Written unconditionally and first, so that each later key can start with a comma whichever
    // of them are left out.
    w.Lit(R"({"efl_id":[)");
    w.Int(v.EFLID[0]);
    w.Lit(",");
    w.Int(v.EFLID[1]);
    w.Lit(",");
    w.Int(v.EFLID[2]);
    w.Lit("]");
    // Every other key is left out when empty.
    auto str = [&w]<std::size_t N>(const char(&key)[N], const std::string& s) {
      if (s.empty()) return;
      w.Lit(key);
      w.Str(s);
    };
    // Zero counts as empty, so a file of size 0 has no size key and a reader must take a missing
    // number as 0.
    auto num = [&w]<std::size_t N>(const char(&key)[N], auto n) {
      if (n == 0) return;
      w.Lit(key);
      w.Int(n);
    };
    str(R"(,"fileid":)", v.FileID);
    str(R"(,"parentid":)", v.ParentID);
    str(R"(,"volid":)", v.VolumeID);
    // A zero here leaves the key out, a case VolumeStatsQuery matches by testing for the missing
    // field.
    num(R"(,"lastfullrunid":)", v.LastFullRunID);
    num(R"(,"scannerrunid":)", v.ScannerRunID);
    num(R"(,"runid":)", v.RunID);
    str(R"(,"fileName":)", v.Name);
    // Only directories carry the key, so a reader must take its absence as false, as
    // VolumeStatsQuery does.
    if (v.IsDir) w.Lit(R"(,"isDir":true)");
    num(R"(,"dev":)", v.DeviceID);
    num(R"(,"inode":)", v.Inode);
    num(R"(,"num_link":)", v.NumLink);
    // The mode's bits as a signed 32-bit number, to fit an "integer" field.
    num(R"(,"filemode":)", static_cast<std::int32_t>(static_cast<std::uint32_t>(v.Mode)));
    str(R"(,"uid":)", v.UID);
    str(R"(,"user_name":)", v.UserName);
    num(R"(,"gid":)", v.GID);
    num(R"(,"rdev":)", v.RDeviceID);
    num(R"(,"size":)", v.Size);
    num(R"(,"blksize":)", v.BlockSize);
    num(R"(,"blocks":)", v.Blocks);
    str(R"(,"fileType":)", v.Type);
    num(R"(,"accessTime":)", v.AccessTime);
    num(R"(,"modifiedTime":)", v.ModifiedTime);
    num(R"(,"ctime":)", v.CTime);
    str(R"(,"action":)", v.Action);
    w.Lit("}");
  });
}

// Only the head of the object goes through the sink: 33 bytes of literals and one number make 57,
// within the 64.
void AppendJSON(std::string& out, const fileChunks& v) {
  AppendBounded(out, 64 + StringsBound(v.VolumeID), [&](Sink& w) {
    w.Lit(R"({"volumeID":)");
    w.Str(v.VolumeID);
    w.Lit(R"(,"chunkNo":)");
    w.Int(v.ChunkNo);
    w.Lit(R"(,"files":[)");
  });
  // Runs after AppendBounded has returned, because each nested AppendJSON grows out itself and
  // could move the buffer a sink still points into.
  for (std::size_t i = 0; i < v.Files.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJSON(out, v.Files[i]);
  }
  // With no files the loop adds nothing and the result ends in "files":[]}.
  out.append("]}");
}

// All keys are written even when empty or 0. The literals take 133 bytes and the five numbers 120,
// which fits in 512.
void AppendJSON(std::string& out, const ScannerStatus& v) {
  const std::size_t bound =
      512 + StringsBound(v.AgentName, v.VolumeID, v.VolumeName, v.Status, v.Description);
  AppendBounded(out, bound, [&](Sink& w) {
    w.Lit(R"({"agentName":)");
    w.Str(v.AgentName);
    w.Lit(R"(,"volumeID":)");
    w.Str(v.VolumeID);
    w.Lit(R"(,"volumeName":)");
    w.Str(v.VolumeName);
    w.Lit(R"(,"lastScannedTime":)");
    w.Int(v.LastScannedTime);
    w.Lit(R"(,"runid":)");
    w.Int(v.RunID);
    w.Lit(R"(,"scannerrunid":)");
    w.Int(v.ScannerRunID);
    w.Lit(R"(,"startTime":)");
    w.Int(v.StartTime);
    w.Lit(R"(,"endTime":)");
    w.Int(v.EndTime);
    w.Lit(R"(,"status":)");
    w.Str(v.Status);
    w.Lit(R"(,"description":)");
    w.Str(v.Description);
    w.Lit("}");
  });
}

// The keys are a subset of those of ScannerStatus under the same names, so a renamed key must
// change in both writers.
void AppendJSON(std::string& out, const VolumeScanStatusUpdate& v) {
  const std::size_t bound = 256 + StringsBound(v.AgentName, v.Status, v.Description);
  AppendBounded(out, bound, [&](Sink& w) {
    w.Lit(R"({"agentName":)");
    w.Str(v.AgentName);
    w.Lit(R"(,"scannerrunid":)");
    w.Int(v.ScannerRunID);
    w.Lit(R"(,"endTime":)");
    w.Int(v.EndTime);
    w.Lit(R"(,"status":)");
    w.Str(v.Status);
    w.Lit(R"(,"description":)");
    w.Str(v.Description);
    w.Lit("}");
  });
}

// Unlike the volumeInfo writer, this one keeps runid even when it is 0. updateVolumeSummary uses
// the result as its upsert document.
void AppendJSON(std::string& out, const VolMetadataUpdate& v) {
  const std::size_t bound = 384 + StringsBound(v.ID, v.ServerName, v.Name, v.PoolName);
  AppendBounded(out, bound, [&](Sink& w) {
    w.Lit(R"({"volumeID":)");
    w.Str(v.ID);
    w.Lit(R"(,"serverName":)");
    w.Str(v.ServerName);
    w.Lit(R"(,"volumeName":)");
    w.Str(v.Name);
    w.Lit(R"(,"poolName":)");
    w.Str(v.PoolName);
    w.Lit(R"(,"files":)");
    w.Int(v.Files);
    w.Lit(R"(,"usedSize":)");
    // Size goes out as usedSize, the key that volumeInfo fills from UsedSize; volumeInfo's own
    // size key is not written here.
    w.Int(v.Size);
    w.Lit(R"(,"scannerrunid":)");
    w.Int(v.ScannerRunID);
    w.Lit(R"(,"runid":)");
    w.Int(v.RunID);
    w.Lit("}");
  });
}

// ---- Text form --------------------------------------------------------------

void FormatValue(clog::Out& out, const volumeInfo& v, bool plus) {
  // The text form uses the member names rather than the JSON keys, and passes on RunID even when
  // it is 0.
  clog::RecordWriter w(out, plus);
  w.Field("ID", v.ID)
      .Field("FileID", v.FileID)
      .Field("ServerName", v.ServerName)
      .Field("Name", v.Name)
      .Field("PoolName", v.PoolName)
      .Field("Files", v.Files)
      .Field("Size", v.Size)
      .Field("NotInUseSize", v.NotInUseSize)
      .Field("UsedSize", v.UsedSize)
      .Field("LastScannedTime", v.LastScannedTime)
      .Field("IsIncr", v.IsIncr)
      .Field("ScannerRunID", v.ScannerRunID)
      .Field("RunID", v.RunID);
  w.Close();
}

// Passes on every field, also the empty ones that the JSON form drops. Mode is handed over as a
// FileMode, not as the signed number the JSON carries.
void FormatValue(clog::Out& out, const FileJSON& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("EFLID", EFLIDText{v.EFLID})
      .Field("FileID", v.FileID)
      .Field("ParentID", v.ParentID)
      .Field("VolumeID", v.VolumeID)
      .Field("LastFullRunID", v.LastFullRunID)
      .Field("ScannerRunID", v.ScannerRunID)
      .Field("RunID", v.RunID)
      .Field("Name", v.Name)
      .Field("IsDir", v.IsDir)
      .Field("DeviceID", v.DeviceID)
      .Field("Inode", v.Inode)
      .Field("NumLink", v.NumLink)
      .Field("Mode", v.Mode)
      .Field("UID", v.UID)
      .Field("UserName", v.UserName)
      .Field("GID", v.GID)
      .Field("RDeviceID", v.RDeviceID)
      .Field("Size", v.Size)
      .Field("BlockSize", v.BlockSize)
      .Field("Blocks", v.Blocks)
      .Field("Type", v.Type)
      .Field("AccessTime", v.AccessTime)
      .Field("ModifiedTime", v.ModifiedTime)
      .Field("CTime", v.CTime)
      .Field("Action", v.Action);
  w.Close();
}

// Files is handed over whole, so the length of the log text grows with the chunk.
void FormatValue(clog::Out& out, const fileChunks& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("VolumeID", v.VolumeID).Field("ChunkNo", v.ChunkNo).Field("Files", v.Files);
  w.Close();
}

void FormatValue(clog::Out& out, const ScannerStatus& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("AgentName", v.AgentName)
      .Field("VolumeID", v.VolumeID)
      .Field("VolumeName", v.VolumeName)
      .Field("LastScannedTime", v.LastScannedTime)
      .Field("RunID", v.RunID)
      .Field("ScannerRunID", v.ScannerRunID)
      .Field("StartTime", v.StartTime)
      .Field("EndTime", v.EndTime)
      .Field("Status", v.Status)
      .Field("Description", v.Description);
  w.Close();
}

void FormatValue(clog::Out& out, const VolumeScanStatusUpdate& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("AgentName", v.AgentName)
      .Field("ScannerRunID", v.ScannerRunID)
      .Field("EndTime", v.EndTime)
      .Field("Status", v.Status)
      .Field("Description", v.Description);
  w.Close();
}

// Size keeps its member name here, although the JSON form calls it usedSize.
void FormatValue(clog::Out& out, const VolMetadataUpdate& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("ID", v.ID)
      .Field("ServerName", v.ServerName)
      .Field("Name", v.Name)
      .Field("PoolName", v.PoolName)
      .Field("Files", v.Files)
      .Field("Size", v.Size)
      .Field("ScannerRunID", v.ScannerRunID)
      .Field("RunID", v.RunID);
  w.Close();
}

void FormatValue(clog::Out& out, const TotalStruct& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("Value", v.Value).Field("Relation", v.Relation);
  w.Close();
}

void FormatValue(clog::Out& out, const LatestFullRun::Hit& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("Source", v.Source);
  w.Close();
}

void FormatValue(clog::Out& out, const LatestFullRun::HitList& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("Total", v.Total).Field("Hits", v.Hits);
  w.Close();
}

void FormatValue(clog::Out& out, const LatestFullRun::LatestAgg& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("Hits", v.Hits);
  w.Close();
}

void FormatValue(clog::Out& out, const LatestFullRun::Aggs& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("Latest", v.Latest);
  w.Close();
}

// updateVolumeSummary logs the decoded answer through this. The nesting is the path it then
// follows: Aggregations, Latest, Hits, and the Source of the first hit.
void FormatValue(clog::Out& out, const LatestFullRun& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("Aggregations", v.Aggregations);
  w.Close();
}

void FormatValue(clog::Out& out, const StatReponse::HitList& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("Total", v.Total);
  w.Close();
}

void FormatValue(clog::Out& out, const StatReponse::Sum& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("Value", v.Value);
  w.Close();
}

void FormatValue(clog::Out& out, const StatReponse::Aggs& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("UsedSize", v.UsedSize);
  w.Close();
}

// Holds the two results of VolumeStatsQuery: the hit total is the file count and the UsedSize
// aggregation the sum of the sizes.
void FormatValue(clog::Out& out, const StatReponse& v, bool plus) {
  clog::RecordWriter w(out, plus);
  w.Field("Hits", v.Hits).Field("Aggregations", v.Aggregations);
  w.Close();
}

}  // namespace aggrest
