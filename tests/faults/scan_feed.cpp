#include "scan_feed.h"

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "kafka_producer.h"
#include "pipeline/records.h"
#include "scanfeed/scanfeed.h"
#include "scangen/scangen.h"
#include "search_http.h"
#include "stack_env.h"

namespace faults {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Stack;

Scan MakeScan(int fault, std::size_t volumes, std::size_t files, std::size_t chunkFiles) {
  // The first digits of every volume id: the start's second, so that runs
  // on one stack never share a volume; FAULTS_ID_STAMP replays the ids of
  // an earlier run (the partitions its volumes fell on).
  static const std::int64_t stamp = [] {
    if (const char* s = std::getenv("FAULTS_ID_STAMP"); s != nullptr && *s != '\0') {
      return std::atoll(s) % 100'000'000;
    }
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count() %
                                  100'000'000);
  }();
  Scan scan;
  std::vector<std::vector<std::pair<std::string, std::string>>> perVolume;
  std::vector<std::string> ids;
  for (std::size_t v = 0; v < volumes; ++v) {
    scangen::VolumeModel model(1000 * static_cast<std::uint64_t>(fault) + v + 1,
                               scangen::Options{files});
    const std::int64_t number = stamp * 100'000 + fault * 1000 + static_cast<std::int64_t>(v);
    const std::string id = std::to_string(number);
    const std::string modelPrefix = model.volume().ID + "-";
    auto rebase = [&](std::string& fileID) {
      if (fileID.starts_with(modelPrefix)) fileID = id + "-" + fileID.substr(modelPrefix.size());
    };
    scan.volumes.push_back("vol_" + id);
    ids.push_back(id);

    auto& out = perVolume.emplace_back();
    auto add = [&](const char* key, const auto& record) {
      std::string json;
      pipeline::AppendJSON(json, record);
      out.emplace_back(key, std::move(json));
    };
    const scangen::Run run = model.BeginRun(false);
    pipeline::ScannerStatus running = model.Status(run, "running");
    running.VolumeID = id;
    add("status", running);
    pipeline::volumeInfo summary = model.Summary(run);
    summary.ID = id;
    rebase(summary.FileID);
    add("volumeSummary", summary);
    pipeline::fileChunks chunk;
    while (model.NextChunk(chunkFiles, chunk)) {
      chunk.VolumeID = id;
      for (pipeline::FileJSON& f : chunk.Files) {
        if (!f.VolumeID.empty()) f.VolumeID = id;
        rebase(f.FileID);
        rebase(f.ParentID);
        f.EFLID[0] = number;
        if (!f.FileID.empty()) scan.fileIDs.push_back(f.FileID);
      }
      add("fileInfo", chunk);
    }
    add("statusUpdate", model.StatusUpdate(run, "completed"));
    pipeline::ScannerStatus completed = model.Status(run, "completed");
    completed.VolumeID = id;
    add("status", completed);
  }
  for (std::size_t i = 0;; ++i) {
    bool any = false;
    for (std::size_t v = 0; v < perVolume.size(); ++v) {
      auto& events = perVolume[v];
      if (i < events.size()) {
        scan.events.push_back(std::move(events[i]));
        scan.eventVolumes.push_back(ids[v]);
        any = true;
      }
    }
    if (!any) break;
  }
  return scan;
}

void Publisher::Run(std::stop_token stop) {
  testsupport::Producer producer(Stack("KAFKA_PLAIN_URI"));
  for (std::size_t i = 0; i < scan_.events.size(); ++i) {
    const auto& [key, value] = scan_.events[i];
    const int partition =
        partitions_ > 0 ? scanfeed::VolumePartition(scan_.eventVolumes[i], partitions_) : 0;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, stop, [&] { return !paused_; });
      if (stop.stop_requested()) break;
      sending_ = true;
    }
    std::string err;
    const auto deadline = Clock::now() + 120s;
    while (producer.SendTo(topic_, partition, key, value, &err) < 0 && Clock::now() < deadline &&
           !stop.stop_requested()) {
      std::this_thread::sleep_for(500ms);
    }
    bool failed = Clock::now() >= deadline;
    {
      std::lock_guard lk(mu_);
      sending_ = false;
      if (failed) error_ = "producing failed for 120 s: " + err;
    }
    cv_.notify_all();
    if (failed) break;
    if (++published_ < burst_) continue;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, stop, gap_, [] { return false; });
  }
  std::lock_guard lk(mu_);
  finished_ = true;
  cv_.notify_all();
}

namespace {

std::string Quoted(const std::vector<std::string>& items, std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) s += (i > from ? ",\"" : "\"") + items[i] + "\"";
  return s;
}

}  // namespace

// Files of the scan's volumes in the file index (made searchable first);
// -1 when the store does not answer.
long long CountFiles(const Scan& scan, std::string os) {
  if (os.empty()) os = Stack("OS_PLAIN_URI");
  testsupport::Http("POST", os, std::string(kFileIndex) + "/_refresh");
  auto a = testsupport::Http(
      "POST", os, std::string(kFileIndex) + "/_count",
      R"({"query":{"terms":{"volid":[)" + Quoted(scan.volumes, 0, scan.volumes.size()) + "]}}}");
  if (a.status != 200) return -1;
  simdjson::dom::parser p;
  std::int64_t n = 0;
  if (p.parse(a.body)["count"].get_int64().get(n)) return -1;
  return n;
}

// The scan's file ids that the file index does not hold.
std::vector<std::string> MissingFiles(const Scan& scan, std::string os) {
  std::vector<std::string> missing;
  if (os.empty()) os = Stack("OS_PLAIN_URI");
  constexpr std::size_t kBatch = 1000;
  for (std::size_t from = 0; from < scan.fileIDs.size(); from += kBatch) {
    const std::size_t to = std::min(scan.fileIDs.size(), from + kBatch);
    auto a = testsupport::Http("POST", os, std::string(kFileIndex) + "/_mget?_source=false",
                               R"({"ids":[)" + Quoted(scan.fileIDs, from, to) + "]}");
    simdjson::dom::parser p;
    simdjson::dom::array docs;
    if (a.status != 200 || p.parse(a.body)["docs"].get_array().get(docs)) {
      missing.push_back("(no answer for ids " + std::to_string(from) + ".." + std::to_string(to) +
                        ")");
      continue;
    }
    std::size_t i = from;
    for (auto d : docs) {
      bool found = false;
      if (d["found"].get_bool().get(found) || !found) missing.push_back(scan.fileIDs[i]);
      ++i;
    }
  }
  return missing;
}

}  // namespace faults
