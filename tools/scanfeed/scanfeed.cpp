#include "scanfeed/scanfeed.h"

#include <set>

namespace scanfeed {

// One volume's runs, turned into events lazily (chunks are produced as they
// are asked for, so a large scan never sits in memory).
struct Feed::VolumeState {
  scangen::VolumeModel model;
  std::size_t runsLeft;
  std::size_t changes;
  std::size_t chunkSize;
  bool inRun = false;
  bool incremental = false;
  scangen::Run run;
  int stage = 0;  // 0 status running, 1 summary, 2 chunks, 3 update, 4 status completed
  pipeline::fileChunks chunk;

  VolumeState(std::uint64_t seed, const Plan& p)
      : model(seed, scangen::Options{p.files}),
        runsLeft(1 + p.incremental),
        changes(p.changes),
        chunkSize(p.chunkSize) {}

  bool Next(Event& out) {
    for (;;) {
      if (!inRun) {
        if (runsLeft == 0) return false;
        run = model.BeginRun(incremental, incremental ? changes : 0);
        incremental = true;
        --runsLeft;
        inRun = true;
        stage = 0;
      }
      out.value.clear();
      out.volume = model.volume().ID;
      switch (stage) {
        case 0:
          out.key = "status";
          pipeline::AppendJSON(out.value, model.Status(run, "running"));
          stage = 1;
          return true;
        case 1:
          out.key = "volumeSummary";
          pipeline::AppendJSON(out.value, model.Summary(run));
          stage = 2;
          return true;
        case 2:
          if (model.NextChunk(chunkSize, chunk)) {
            out.key = "fileInfo";
            pipeline::AppendJSON(out.value, chunk);
            return true;
          }
          stage = 3;
          continue;
        case 3:
          out.key = "statusUpdate";
          pipeline::AppendJSON(out.value, model.StatusUpdate(run, "completed"));
          stage = 4;
          return true;
        default:
          out.key = "status";
          pipeline::AppendJSON(out.value, model.Status(run, "completed"));
          inRun = false;
          return true;
      }
    }
  }
};

std::uint32_t Fnv1a32(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::int32_t VolumePartition(std::string_view volumeID, std::int32_t partitions) {
  if (partitions <= 1) return 0;
  return static_cast<std::int32_t>(Fnv1a32(volumeID) % static_cast<std::uint32_t>(partitions));
}

Feed::Feed(const Plan& plan) : plan_(plan) {
  // Count ahead with a model of the same seeds (cheap next to producing).
  // Seeds whose volume id is already taken are skipped: every volume of a
  // scan is a different one.
  std::set<std::string> ids;
  std::uint64_t seed = plan.seed * 1000003ULL + plan.firstVolume;
  for (std::size_t v = 0; v < plan.volumes; ++v, ++seed) {
    while (!ids.insert(scangen::VolumeModel(seed, scangen::Options{16}).volume().ID).second) {
      ++seed;
    }
    VolumeState probe(seed, plan);
    Event e;
    while (probe.Next(e)) {
      ++total_;
      if (e.key == "fileInfo") files_ += probe.chunk.Files.size();
    }
    volumes_.push_back(std::make_unique<VolumeState>(seed, plan));
  }
}

Feed::~Feed() = default;

bool Feed::Next(Event& out) {
  while (!volumes_.empty()) {
    if (current_ >= volumes_.size()) current_ = 0;
    if (volumes_[current_]->Next(out)) {
      if (plan_.interleave) ++current_;
      return true;
    }
    volumes_.erase(volumes_.begin() + static_cast<std::ptrdiff_t>(current_));
  }
  return false;
}

}  // namespace scanfeed
