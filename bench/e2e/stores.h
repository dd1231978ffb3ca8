// What the end-to-end benchmark does to the stores directly: resetting the
// topic, its consumer group and the insight indices, publishing the
// workload, reading back what the search store holds, and the direct bulk
// path that measures the store's own ceiling.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2ebench {

// ---- Kafka ------------------------------------------------------------------

// Deletes the consumer group (its committed offsets with it), deletes the
// topic and creates it again with one partition, then checks that the group
// has no committed offset left. brokers: the plain listener. "" on success,
// else what failed.
std::string ResetTopic(const std::string& brokers, const std::string& topic,
                       const std::string& group);

// Deletes the consumer group only (the service then reads the topic from
// its start again); checks that no committed offset is left.
std::string ResetGroup(const std::string& brokers, const std::string& topic,
                       const std::string& group);

// Publishes events to partition 0 in order (idempotent producer, batched).
class EventProducer {
 public:
  EventProducer(const std::string& brokers, std::string topic);
  ~EventProducer();
  EventProducer(const EventProducer&) = delete;
  EventProducer& operator=(const EventProducer&) = delete;

  // "" when the client could not be made (then Error() says why).
  bool Ok() const;
  const std::string& Error() const { return error_; }

  // Queues one event (waits while the client's queue is full). False on a
  // refusal; Error() says why.
  bool Produce(std::string_view key, std::string_view value);
  // Waits for every delivery; false when one failed (Error() names the first).
  bool Flush(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string topic_;
  std::string error_;
};

// ---- Search store (plain HTTP port) ------------------------------------------

// Deletes the three insight indices (missing ones are fine).
std::string DeleteInsightIndices(const std::string& plainBase);
// Deletes the file index and creates it again with the service's mapping.
std::string RecreateFileIndex(const std::string& plainBase);
// Documents of the file index, after a refresh when asked; nullopt when it
// cannot be read (also while the index does not exist yet). Without one the
// count sees what the store's own periodic refresh has made visible: what a
// reader of the index sees, and no work for the store that the run would
// not have caused.
std::optional<std::size_t> CountFileDocs(const std::string& plainBase, bool refresh = true);
// CountFileDocs calls so far (each a count, and a refresh when asked, that
// the store counts among its own figures).
std::size_t FileDocPolls();

// Bulk requests each node of the store has taken from clients so far (as
// the coordinating node; replica writes between nodes are not counted), by
// node name, from the nodes' usage counters. Empty when the store does not
// answer.
std::map<std::string, long long> BulkRequestsPerNode(const std::string& plainBase);

// "name N, name N" of the requests taken between two readings.
std::string PerNodeText(const std::map<std::string, long long>& before,
                        const std::map<std::string, long long>& after);
// The summary documents' ids and "files" after a refresh (a search answer);
// nullopt when the index cannot be read.
std::optional<std::string> SummaryFiles(const std::string& plainBase, std::size_t maxDocs);

// Milliseconds the store's JVM has spent collecting garbage (young + old);
// nullopt when unreadable.
std::optional<double> StoreGCMillis(const std::string& plainBase);

// Samples the store's write pool every `period` while it lives: bulk
// requests being indexed (active) or waiting (queue), i.e. the concurrency
// the store sees.
class WritePoolSampler {
 public:
  WritePoolSampler(std::string plainBase, std::chrono::milliseconds period);
  ~WritePoolSampler();
  struct Figures {
    double meanInFlight = 0;  // active + queue, averaged over the samples
    long maxInFlight = 0;
    std::size_t samples = 0;
    std::size_t idleSamples = 0;  // samples with a write thread free (active < size)
  };
  // Stops sampling and returns what was seen.
  Figures Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Direct bulk path ---------------------------------------------------------

// Bulk bodies kept in a file, in publishing order.
class Spool {
 public:
  explicit Spool(std::string path);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  bool Ok() const { return fd_ >= 0; }
  bool Append(std::string_view body, std::size_t docs);
  // Reads body i into out.
  bool Read(std::size_t i, std::string& out) const;

  std::size_t Bodies() const { return entries_.size(); }
  std::size_t Docs() const { return docs_; }
  std::size_t Bytes() const { return bytes_; }

 private:
  struct Entry {
    std::size_t offset;
    std::size_t size;
  };
  std::string path_;
  int fd_ = -1;
  std::vector<Entry> entries_;
  std::size_t docs_ = 0;
  std::size_t bytes_ = 0;
};

// The client certificate files the service presents (relative to its
// working directory).
struct TLSFiles {
  std::string ca;
  std::string cert;
  std::string key;
  static TLSFiles In(const std::string& serviceDir);
};

struct DirectResult {
  std::string error;  // the first failure; "" when every request succeeded
  std::size_t requests = 0;
  std::size_t itemErrors = 0;  // items the store refused inside successful answers
  std::size_t refreshes = 0;   // explicit refreshes of the file index
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point lastAnswer{};
};

// How the direct path makes its documents searchable: not at all (the
// store's periodic refresh), each bulk request with ?refresh=wait_for, or a
// POST <file index>/_refresh after every `refreshEvery` bodies (on the
// connection that sent the last of them).
struct DirectMode {
  bool waitFor = false;
  std::size_t refreshEvery = 0;
};

// POSTs the first `bodies` bodies of the spool (all by default) to
// https://<hostPort>/_bulk, over `connections` kept-alive mutual-TLS
// connections, bodies taken in order. hostPort may list several hosts
// (host:port,host:port): the connections are spread over them in turn.
// `halfway`, when given, is called once, on a sending thread, as the middle
// body is taken: it must not block.
DirectResult SendDirect(const Spool& spool, const std::string& hostPort, const TLSFiles& tls,
                        std::size_t connections, std::size_t bodies = SIZE_MAX,
                        DirectMode mode = {}, const std::function<void()>& halfway = {});

}  // namespace e2ebench
