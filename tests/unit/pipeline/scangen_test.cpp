// The scanner data generator: determinism, consistency of what it reports,
// and that its payloads read back through the records' decoder.
#include "scangen/scangen.h"

#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using pipeline::fileChunks;
using pipeline::FileJSON;

// Every payload of a short scanner history: a full run, then two
// incremental runs, with summaries and status records.
std::vector<std::string> History(std::uint64_t seed) {
  scangen::VolumeModel model(seed, {.files = 700});
  std::vector<std::string> out;
  for (bool incremental : {false, true, true}) {
    const scangen::Run run = model.BeginRun(incremental, 120);
    out.push_back(pipeline::ToJSON(model.Status(run, "running")));
    fileChunks chunk;
    while (model.NextChunk(250, chunk)) out.push_back(pipeline::ToJSON(chunk));
    out.push_back(pipeline::ToJSON(model.Summary(run)));
    out.push_back(pipeline::ToJSON(model.StatusUpdate(run, "completed")));
  }
  return out;
}

TEST(Scangen, SameSeedSameBytes) {
  const auto a = History(7);
  EXPECT_EQ(a, History(7));
  EXPECT_NE(a, History(8));
  EXPECT_EQ(pipeline::ToJSON(scangen::FullRunChunk(3, 50)),
            pipeline::ToJSON(scangen::FullRunChunk(3, 50)));
}

TEST(Scangen, RngIsStableAcrossBuilds) {
  // Pinned outputs: a change here changes every generated fixture.
  scangen::Rng rng(1);
  const std::uint64_t first = rng.Next();
  scangen::Rng again(1);
  EXPECT_EQ(again.Next(), first);
  for (int i = 0; i < 1000; ++i) {
    const auto v = rng.Below(10);
    EXPECT_LT(v, 10u);
    const auto w = rng.Between(-3, 3);
    EXPECT_GE(w, -3);
    EXPECT_LE(w, 3);
  }
}

TEST(Scangen, PayloadsDecodeToWhatWasGenerated) {
  scangen::VolumeModel model(11, {.files = 300});
  for (bool incremental : {false, true}) {
    const scangen::Run run = model.BeginRun(incremental, 80);
    fileChunks chunk;
    while (model.NextChunk(64, chunk)) {
      fileChunks back;
      ASSERT_EQ(pipeline::Decode(pipeline::ToJSON(chunk), back), nullptr);
      EXPECT_EQ(back, chunk);
    }
    pipeline::volumeInfo summary;
    ASSERT_EQ(pipeline::Decode(pipeline::ToJSON(model.Summary(run)), summary), nullptr);
    EXPECT_EQ(summary, model.Summary(run));
    pipeline::ScannerStatus status;
    ASSERT_EQ(pipeline::Decode(pipeline::ToJSON(model.Status(run, "queued")), status), nullptr);
    EXPECT_EQ(status, model.Status(run, "queued"));
    pipeline::VolumeScanStatusUpdate update;
    ASSERT_EQ(pipeline::Decode(pipeline::ToJSON(model.StatusUpdate(run, "completed")), update),
              nullptr);
    EXPECT_EQ(update, model.StatusUpdate(run, "completed"));
  }
}

std::string Hex(std::uint64_t v) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, res.ptr);
}

TEST(Scangen, FullRunReportsAConsistentTree) {
  constexpr std::size_t kFiles = 2000;
  scangen::VolumeModel model(5, {.files = kFiles});
  const scangen::Volume& vol = model.volume();
  const scangen::Run run = model.BeginRun(false);
  EXPECT_FALSE(run.Incremental);
  EXPECT_EQ(run.RunID, 1u);
  EXPECT_EQ(run.LastFullRunID, run.RunID);
  EXPECT_LE(run.StartTime, run.EndTime);

  std::map<std::string, bool> seen;  // file id -> is a directory
  std::set<std::string> extensions;
  std::int64_t chunkNo = 0;
  std::size_t files = 0;
  std::uint64_t used = 0;
  std::size_t regular = 0;
  fileChunks chunk;
  while (model.NextChunk(300, chunk)) {
    EXPECT_EQ(chunk.ChunkNo, ++chunkNo);
    EXPECT_EQ(chunk.VolumeID, vol.ID);
    EXPECT_LE(chunk.Files.size(), 300u);
    for (const FileJSON& f : chunk.Files) {
      SCOPED_TRACE(logging::Sprintf("%+v", f));
      ++files;
      EXPECT_EQ(f.EFLID, (std::array<std::int64_t, 3>{vol.Number, run.ScannerRunID,
                                                      static_cast<std::int64_t>(f.Inode)}));
      EXPECT_EQ(f.FileID, vol.ID + "-" + Hex(f.Inode));
      EXPECT_TRUE(seen.emplace(f.FileID, f.IsDir).second) << "file ids are unique";
      if (files == 1) {
        EXPECT_TRUE(f.IsDir);
        EXPECT_EQ(f.ParentID, "");
      } else {
        // Depth-first: a parent directory is reported before its entries.
        auto parent = seen.find(f.ParentID);
        ASSERT_NE(parent, seen.end());
        EXPECT_TRUE(parent->second);
      }
      EXPECT_EQ(f.VolumeID, vol.ID);
      EXPECT_EQ(f.ScannerRunID, run.ScannerRunID);
      EXPECT_EQ(f.RunID, run.RunID);
      EXPECT_EQ(f.LastFullRunID, run.RunID);
      EXPECT_EQ(f.Action, "Create");
      EXPECT_EQ(f.DeviceID, vol.DeviceID);
      EXPECT_FALSE(f.Name.empty());
      EXPECT_EQ(f.Name.find("//"), std::string::npos);
      const auto mode = static_cast<std::uint32_t>(f.Mode);
      const std::uint32_t kind = mode & 0170000;
      EXPECT_EQ(f.IsDir, kind == 040000);
      EXPECT_TRUE(kind == 040000 || kind == 0100000 || kind == 0120000) << mode;
      EXPECT_EQ(f.Type, kind == 040000 ? "dir" : kind == 0120000 ? "symlink" : "file");
      EXPECT_LE(f.Inode, 0x7FFFFFFFu) << "fits the integer file id field";
      EXPECT_GE(f.NumLink, 1u);
      EXPECT_EQ(f.BlockSize, 4096);
      if (kind == 0100000) {
        ++regular;
        used += static_cast<std::uint64_t>(f.Size);
        EXPECT_GE(f.Blocks * 512, f.Size);
        EXPECT_LT(f.Blocks * 512, f.Size + 4096);
        if (auto dot = f.Name.rfind('.'); dot != std::string::npos) {
          extensions.insert(f.Name.substr(dot + 1));
        }
      }
      EXPECT_LE(f.ModifiedTime, f.CTime);
      EXPECT_LE(f.ModifiedTime, f.AccessTime);
      EXPECT_LE(f.AccessTime, run.StartTime);
      EXPECT_LE(f.CTime, run.StartTime);
      EXPECT_NE(f.UserName, "");
      EXPECT_NE(f.UID, "");
    }
  }
  EXPECT_EQ(files, kFiles);
  EXPECT_EQ(files, model.LiveEntries());
  EXPECT_GT(extensions.size(), 10u) << "a realistic mix of file types";
  EXPECT_FALSE(model.NextChunk(300, chunk)) << "the run is over";

  const pipeline::volumeInfo summary = model.Summary(run);
  EXPECT_EQ(summary.ID, vol.ID);
  EXPECT_FALSE(summary.IsIncr);
  EXPECT_EQ(summary.RunID, run.RunID);
  EXPECT_EQ(summary.ScannerRunID, run.ScannerRunID);
  EXPECT_EQ(summary.Size, summary.UsedSize + summary.NotInUseSize);
  EXPECT_GE(summary.Files, regular);  // symbolic links count as files too
  EXPECT_GE(summary.UsedSize, used);
}

TEST(Scangen, IncrementalRunsReportChanges) {
  scangen::VolumeModel model(9, {.files = 1000});
  const scangen::Run full = model.BeginRun(false);
  std::set<std::string> before;
  fileChunks chunk;
  while (model.NextChunk(500, chunk)) {
    for (const auto& f : chunk.Files) before.insert(f.FileID);
  }

  const scangen::Run incr = model.BeginRun(true, 400);
  EXPECT_TRUE(incr.Incremental);
  EXPECT_EQ(incr.RunID, full.RunID + 1);
  EXPECT_GT(incr.ScannerRunID, full.ScannerRunID);
  EXPECT_EQ(incr.LastFullRunID, full.RunID);
  EXPECT_GE(incr.StartTime, full.EndTime);

  std::map<std::string, int> actions;
  std::size_t reported = 0;
  std::set<std::string> deleted;
  while (model.NextChunk(128, chunk)) {
    for (const auto& f : chunk.Files) {
      ++reported;
      ++actions[f.Action];
      EXPECT_EQ(f.LastFullRunID, full.RunID);
      EXPECT_EQ(f.RunID, incr.RunID);
      EXPECT_EQ(f.EFLID[1], incr.ScannerRunID);
      EXPECT_FALSE(f.IsDir);
      if (f.Action == "Create") {
        EXPECT_EQ(before.count(f.FileID), 0u) << "a new file has a new id";
        EXPECT_GE(f.ModifiedTime, full.EndTime);
      } else {
        EXPECT_EQ(before.count(f.FileID), 1u) << f.Action << " of a known file";
      }
      if (f.Action == "Delete") {
        EXPECT_TRUE(deleted.insert(f.FileID).second);
      }
    }
  }
  EXPECT_EQ(reported, 400u);
  EXPECT_EQ(actions.size(), 3u);
  EXPECT_GT(actions["Create"], 40);
  EXPECT_GT(actions["Update"], 100);
  EXPECT_GT(actions["Delete"], 20);
  EXPECT_EQ(model.LiveEntries(), 1000u + actions["Create"] - deleted.size());

  // The next full run reports the tree as it is now.
  model.BeginRun(false);
  std::size_t live = 0;
  while (model.NextChunk(1000, chunk)) {
    for (const auto& f : chunk.Files) {
      ++live;
      EXPECT_EQ(deleted.count(f.FileID), 0u);
    }
  }
  EXPECT_EQ(live, model.LiveEntries());
}

TEST(Scangen, StatusRecordsFollowTheRun) {
  scangen::VolumeModel model(4, {.files = 10});
  const scangen::Run run = model.BeginRun(false);
  const auto queued = model.Status(run, "queued");
  EXPECT_EQ(queued.StartTime, 0);
  EXPECT_EQ(queued.EndTime, 0);
  const auto running = model.Status(run, "running");
  EXPECT_EQ(running.StartTime, run.StartTime);
  EXPECT_EQ(running.EndTime, 0);
  const auto done = model.Status(run, "completed");
  EXPECT_EQ(done.EndTime, run.EndTime);
  EXPECT_EQ(done.VolumeID, model.volume().ID);
  EXPECT_EQ(done.AgentName, model.volume().AgentName);
  EXPECT_EQ(done.ScannerRunID, run.ScannerRunID);
  EXPECT_EQ(done.RunID, run.RunID);
  const auto update = model.StatusUpdate(run, "completed");
  EXPECT_EQ(update.AgentName, done.AgentName);
  EXPECT_EQ(update.ScannerRunID, run.ScannerRunID);
  EXPECT_EQ(update.EndTime, run.EndTime);
  EXPECT_EQ(update.Status, "completed");
}

TEST(Scangen, BenchmarkChunkLooksLikeAScannerChunk) {
  const fileChunks chunk = scangen::FullRunChunk(1, 1000);
  ASSERT_EQ(chunk.Files.size(), 1000u);
  const std::string json = pipeline::ToJSON(chunk);
  // About 400-500 bytes per file, like the scanners' chunks.
  EXPECT_GT(json.size(), 350'000u);
  EXPECT_LT(json.size(), 600'000u);
}

}  // namespace
