// The consumer lag of the partitions this instance holds, measured from the
// broker: the partition's end (high watermark) and the group's committed
// offset, asked on a client handle of its own every period. It does not
// depend on the consumer: while the consumer is closed (the search store is
// down, the backlog grows) the lag is still measured; while the broker cannot
// be asked, the partition's figures are absent from the exposition rather
// than a false 0.
//
// Exposed per partition held:
//   committed_offset{topic,partition}  the next offset to consume, as the
//                                      group committed it (absent while the
//                                      group has committed none)
//   high_watermark{topic,partition}    the offset the next message gets
//   partition_lag{topic,partition}     messages between the two (from the
//                                      oldest retained one when nothing is
//                                      committed: consumption starts there)
//
// Threads: every call is safe from any thread. Measure blocks for at most
// twice the request time-out and a second; Hold and Release never wait on
// the broker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kafka/kafka.h"
#include "locking/mutex.h"
#include "metrics/metrics.h"

namespace kafka {

// One partition's figures as the broker gave them.
struct LagFigures {
  std::int64_t low = -1, high = -1;
  std::optional<std::int64_t> committed;  // none: the group committed nothing
  // False: the group's coordinator did not answer; the partition's end is
  // known, its committed offset and lag are not.
  bool committedKnown = true;
};

// The questions a round asks of the broker (the client's calls; a fake in
// the unit tests). Each returns false when unanswered.
struct LagQueries {
  // The partition leaders of the topic, asked anew (this also renews what
  // the client knows of them, so the next questions go to a moved leader).
  std::function<bool(std::map<std::int32_t, std::int32_t>& leaders)> leaders;
  std::function<bool(std::int32_t partition, std::int64_t& low, std::int64_t& high)> watermarks;
  // The committed offsets of `parts`: per partition, none when nothing is
  // committed; a partition left out of `out` was not answered.
  std::function<bool(const std::vector<std::int32_t>& parts,
                     std::map<std::int32_t, std::optional<std::int64_t>>& out)>
      committed;
};

// The questions of rounds still unanswered at their deadline, kept from
// round to round by their asker.
struct LagInFlight {
  struct Question;
  std::map<std::int32_t, std::shared_ptr<Question>> leaders;  // a leader's partitions
  std::shared_ptr<Question> committed;                        // the committed offsets
  std::shared_ptr<Question> metadata;                         // the leaders
  ~LagInFlight();
};

// One round, as the monitor asks it of the broker: the figures of each
// partition answered. The leaders are asked first in every round
// (librdkafka 2.0.2 renews them only at its metadata refresh, every 300 s,
// for a handle that subscribes to nothing, and would keep asking a moved
// leader's old broker until then); then each leader's partitions on a
// thread of its own, one after the other (after a failed question the
// leader's other partitions are not asked: they would each wait as long),
// and the committed offsets on another, all waited for until `deadline`. A
// partition whose question fails loses only its own figures; one whose
// committed offset is not answered keeps its end (committedKnown false).
// librdkafka 2.0.2 holds a question to a broker that died or froze well past
// its time-out (its requests wait in the dead broker's queue until the
// broker's connection gives up, minutes later): a question still unanswered
// at the deadline is left to return by itself, its leader's partitions go
// unmeasured this round, and that leader (or the committed offsets) is not
// asked again while the question is out, so no second thread piles up
// behind it. A stop request ends the wait as the deadline does. `queries` makes the calls for one
// thread (they keep what they ask of alive themselves). `stuck`: some question was left out at the
// deadline (the caller builds a new client: the old one's queue to the dead broker holds the next
// questions too).
std::map<std::int32_t, LagFigures> AskLagWithin(const std::function<LagQueries()>& queries,
                                                const std::vector<std::int32_t>& parts,
                                                std::chrono::milliseconds deadline,
                                                LagInFlight& inFlight, bool& failed, bool& stuck,
                                                std::stop_token stop = {});

struct LagSettings {
  std::string topic;
  std::string group;  // whose committed offsets count
  ClientSetup setup;  // the broker settings (readParam) as the consumer's
  std::chrono::milliseconds period{15000};
  std::chrono::milliseconds requestTimeout{3000};  // each question to the broker
  // False: no measuring thread; the owner calls Measure (tests).
  bool background = true;
  metrics::MetricSet* registry = nullptr;  // empty: metrics::Registry()
};

class LagMonitor {
 public:
  // Registers the three families (present with no series until a partition
  // is measured) and, with `background`, starts measuring.
  explicit LagMonitor(LagSettings settings);
  // Stops measuring and removes the series of the partitions held.
  ~LagMonitor();
  LagMonitor(const LagMonitor&) = delete;
  LagMonitor& operator=(const LagMonitor&) = delete;

  // The partitions are now this instance's: measured from the next round,
  // which comes at once.
  void Hold(const std::vector<std::int32_t>& partitions);
  // The partitions left this instance (handed to another member of the
  // group): their series go at once.
  void Release(const std::vector<std::int32_t>& partitions);
  void ReleaseAll();

  // One round on the caller's thread: asks the broker and updates or
  // removes the series. True when every partition held was measured. A stop
  // request ends the round's wait at once (the questions out are left to
  // return by themselves).
  bool Measure(std::stop_token stop = {});

 private:
  struct Client;
  void Run(std::stop_token stop);
  void Drop(std::int32_t partition) AGG_REQUIRES(mu_);
  metrics::Labels LabelsOf(std::int32_t partition) const;

  const LagSettings settings_;
  metrics::MetricSet& registry_;
  locking::Mutex measureMu_ AGG_ACQUIRED_BEFORE(mu_);  // one round at a time
  // Built on the first round; shared with the thread that asks the broker,
  // which may outlive a round (and this object).
  std::shared_ptr<Client> client_ AGG_GUARDED_BY(measureMu_);
  LagInFlight inFlight_ AGG_GUARDED_BY(measureMu_);  // questions earlier rounds left out
  locking::Mutex mu_;
  std::condition_variable_any wake_;
  std::set<std::int32_t> held_ AGG_GUARDED_BY(mu_);
  bool due_ AGG_GUARDED_BY(mu_) = false;  // a round is wanted at once
  std::jthread thread_;                   // last: stopped first
};

}  // namespace kafka
