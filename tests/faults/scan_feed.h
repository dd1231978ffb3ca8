// Faults against the service on the real stack: the scan the tests publish,
// the publisher that sends it and what the file index holds of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace faults {

inline constexpr const char* kFileIndex = "insights_file_info";

// A full run of each volume, as scanner agents publish it (status "running",
// summary, file chunks, status update, status "completed"), the volumes'
// events interleaved. Volume and file ids are unique to this test run and
// fault, so that finding all of them in the index proves they were written
// now.
struct Scan {
  std::vector<std::pair<std::string, std::string>> events;  // key, payload
  std::vector<std::string> eventVolumes;  // each event's volume id (without "vol_")
  std::vector<std::string> fileIDs;
  std::vector<std::string> volumes;  // as indexed: "vol_<id>"
};

// `files` entries (files, directories) per volume, `chunkFiles` files per
// chunk event; `fault` keeps the models and ids of two scans apart.
Scan MakeScan(int fault, std::size_t volumes, std::size_t files, std::size_t chunkFiles);

// Publishes a scan on a thread of its own: the first `burst` events as fast
// as the broker takes them (a backlog for the service), then one event every
// `gap`; each produced and acknowledged by the broker before the next. A
// failed produce is tried again (a broker on its way back); Pause holds the
// publishing between two events. Events go to partition 0, or with
// `partitions` > 0 to their volume's partition of that many (as scanfeed
// --partition-by volume: scanfeed::VolumePartition).
class Publisher {
 public:
  Publisher(const Scan& scan, std::size_t burst, std::chrono::milliseconds gap,
            std::string topic = "InsightsEvents", int partitions = 0)
      : scan_(scan),
        burst_(burst),
        gap_(gap),
        topic_(std::move(topic)),
        partitions_(partitions),
        thread_([this](std::stop_token st) { Run(st); }) {}
  ~Publisher() {
    thread_.request_stop();
    cv_.notify_all();
  }

  std::size_t Published() const { return published_.load(); }

  // Returns once no produce is under way; none starts until Resume.
  void Pause() {
    std::unique_lock lk(mu_);
    paused_ = true;
    cv_.wait(lk, [&] { return !sending_; });
  }
  void Resume() {
    {
      std::lock_guard lk(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }

  // Waits until every event is out; the failure that ended publishing
  // early, else "".
  std::string Wait(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return finished_; })) return "publishing did not finish";
    return error_;
  }

 private:
  void Run(std::stop_token stop);

  const Scan& scan_;
  const std::size_t burst_;
  const std::chrono::milliseconds gap_;
  const std::string topic_;
  const int partitions_;
  std::atomic<std::size_t> published_{0};
  std::mutex mu_;  // guards the fields below
  std::condition_variable_any cv_;
  bool paused_ = false;
  bool sending_ = false;
  bool finished_ = false;
  std::string error_;
  std::jthread thread_;  // last: starts once the fields above exist
};

// Files of the scan's volumes in the file index (made searchable first), as
// the node at `os` (host:port, plain HTTP; "" for OS_PLAIN_URI) answers;
// -1 when it does not answer.
long long CountFiles(const Scan& scan, std::string os = "");

// The scan's file ids that the file index does not hold.
std::vector<std::string> MissingFiles(const Scan& scan, std::string os = "");

}  // namespace faults
