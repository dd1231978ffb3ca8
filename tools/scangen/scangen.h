// scangen: realistic scanner data, generated deterministically from a seed.
//
// A VolumeModel is one scanned volume: a directory tree of files with owners,
// modes, sizes and times, built from the seed. Scanner runs over it produce
// what a scanner agent would publish: the files of the run in chunks
// (fileChunks), the volume summary (volumeInfo) and the run's status
// (ScannerStatus, VolumeScanStatusUpdate). A full run reports every file
// with the action "Create"; an incremental run reports changes since the
// previous run: new files ("Create"), modified ones ("Update") and removed
// ones ("Delete").
//
// The same seed and the same sequence of calls give the same records, and
// therefore the same JSON bytes, on every machine: the generator uses its
// own random number generator and integer arithmetic only.
//
// Not thread-safe: one model per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/records.h"

namespace scangen {

// xoshiro256** seeded through splitmix64: small, fast and identical
// everywhere (unlike the standard library's distributions).
class Rng {
 public:
  explicit Rng(std::uint64_t seed);
  std::uint64_t Next();
  // Uniform in [0, n); n > 0.
  std::uint64_t Below(std::uint64_t n);
  // Uniform in [lo, hi].
  std::int64_t Between(std::int64_t lo, std::int64_t hi);
  // True with the given chance in thousandths.
  bool Chance(unsigned perMille);

 private:
  std::uint64_t s_[4];
};

struct Volume {
  std::string ID;           // numeric text, without the "vol_" prefix events leave out
  std::int64_t Number = 0;  // ID as a number (first element of "efl_id")
  std::string Name;
  std::string ServerName;
  std::string PoolName;
  std::string AgentName;
  std::uint64_t DeviceID = 0;  // st_dev of the volume's files
  std::uint64_t Capacity = 0;  // bytes
};

struct Run {
  std::uint32_t ScannerRunID = 0;
  std::uint32_t RunID = 0;          // the volume's own run counter
  std::uint32_t LastFullRunID = 0;  // RunID of the latest full run (itself for a full run)
  bool Incremental = false;
  std::int64_t StartTime = 0;  // seconds since 1970
  std::int64_t EndTime = 0;
};

struct Options {
  std::size_t files = 10'000;  // entries of the initial tree, directories included
  // Share of an incremental run's changes, in thousandths; the rest are updates.
  unsigned createPerMille = 250;
  unsigned deletePerMille = 150;
};

class VolumeModel {
 public:
  explicit VolumeModel(std::uint64_t seed, Options options = {});

  const Volume& volume() const { return volume_; }
  // Live entries (files, directories and links) of the volume now.
  std::size_t LiveEntries() const;

  // Starts a scanner run. A full run reports every live entry; an
  // incremental run makes `changes` changes to the tree and reports them.
  // Runs follow each other in time; the first run is always full.
  Run BeginRun(bool incremental, std::size_t changes = 0);

  // The next chunk of the current run with at most maxFiles files; false
  // (and out untouched) when the run has reported everything. Chunks are
  // numbered from 1.
  bool NextChunk(std::size_t maxFiles, pipeline::fileChunks& out);

  // What the scanner reports about the volume for a run: the summary (sizes
  // of the live files), and the run's status record.
  pipeline::volumeInfo Summary(const Run& run) const;
  pipeline::ScannerStatus Status(const Run& run, std::string_view status) const;
  pipeline::VolumeScanStatusUpdate StatusUpdate(const Run& run, std::string_view status) const;

 private:
  struct Entry {
    std::string path;
    std::uint32_t parent;  // index of the parent directory; the root is its own parent
    std::uint64_t inode;
    std::int64_t size;
    std::uint32_t mode;
    std::uint32_t owner;  // index into the user table
    std::uint32_t nlink;
    std::int64_t mtime;
    std::int64_t atime;
    std::int64_t ctime;
    bool dir;
    bool deleted;
  };
  struct Change {
    std::uint32_t entry;
    const char* action;
  };

  void BuildTree(std::size_t files);
  std::uint32_t AddEntry(std::uint32_t parent, bool dir, std::int64_t now);
  std::string FileName(bool dir, std::uint32_t& mode, std::int64_t& size);
  void FillFile(const Entry& e, const char* action, pipeline::FileJSON& f) const;
  std::string FileID(std::uint64_t inode) const;

  Rng rng_;
  Options options_;
  Volume volume_;
  std::vector<Entry> entries_;
  std::uint64_t nextInode_ = 0;
  std::int64_t clock_ = 0;  // "now" of the model: the end of the last run
  std::uint32_t nextScannerRunID_ = 0;
  std::uint32_t runs_ = 0;
  std::uint32_t lastFullRunID_ = 0;

  // The current run.
  Run run_;
  std::vector<Change> changes_;  // incremental run: what it reports
  std::size_t cursor_ = 0;       // next entry (full run) or change (incremental) to report
  std::int64_t chunkNo_ = 0;
};

// A chunk of `files` realistic files of one full run, as a scanner sends it:
// the benchmark's and the tests' standard payload.
pipeline::fileChunks FullRunChunk(std::uint64_t seed, std::size_t files);

}  // namespace scangen
