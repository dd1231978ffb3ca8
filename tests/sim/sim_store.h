// The simulated search store: an search_store::Store that answers the event
// path's real requests (bulk bodies, upserts, update-by-query, searches,
// refreshes) from a model of the three indices, and injects faults.
//
// The model keeps, per index, the documents as last written and the
// documents as searches see them (copied at each refresh: an explicit
// _refresh request, or the store's own periodic one, which a loaded store
// skips now and then). Searches and update-by-query read the searchable
// copy; writes go to the latest one.
//
// Queries are evaluated, not pattern-matched: bool (filter, must, should,
// must_not), term, terms, exists; aggregations top_hits (sorted) and sum;
// update scripts made of "ctx._source.X = params.Y;" assignments.
//
// Faults are decided by the simulation's one random generator: whole
// requests (429, 5xx, time-out, connection reset; an outage fails every
// request), bulk items (429, 5xx, 404, 403 cluster_block_exception, 400
// index_closed_exception), slow requests during which simulated time moves
// on, and "stuck" documents whose every write fails for a while. A file
// whose name starts with "poison" is refused for good (400
// mapper_parsing_exception) like a document the mapping rejects; a create of
// an existing document is answered 409.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "search_store/opensearch.h"
#include "sim_clock.h"

namespace sim {

// A JSON value of a document field, as far as queries look at it.
struct Value {
  enum class Type { kNull, kString, kNumber, kBool, kOther };
  Type type = Type::kNull;
  std::string str;    // kString
  double num = 0;     // kNumber
  bool flag = false;  // kBool
  std::string raw;    // the JSON text, for _source
};

using Doc = std::map<std::string, Value>;
using DocPtr = std::shared_ptr<const Doc>;

struct Index {
  std::map<std::string, DocPtr> latest;
  std::map<std::string, DocPtr> visible;
  // Every write of a request numbered up to this is searchable.
  std::uint64_t visibleSeq = 0;
  void Refresh(std::uint64_t seq) {
    visible = latest;
    visibleSeq = seq;
  }
};

struct FaultRates {
  double wholeRequest = 0.03;  // a request fails as a whole
  double item = 0.05;          // a bulk item fails for a passing reason
  double slow = 0.02;          // a request takes a while (time moves on)
  Ms slowMax{8000};
  double lostAnswer = 0.5;  // a time-out or reset after the work was done
  double skipPeriodicRefresh = 0.3;
  // Item answers the service must treat as passing; each can be left out.
  bool indexClosed = true;   // 400 index_closed_exception
  bool clusterBlock = true;  // 403 cluster_block_exception
  bool notFound = true;      // 404
};

// Who sends the current request; set by the simulation around each attempt
// and refresh.
struct Sender {
  bool event = false;  // false: a refresh or nothing
  std::uint64_t ticket = 0;
  int tenure = -1;  // the simulation's record of the event's consumption
  std::int64_t offset = 0;
  std::stop_token cancel;  // the attempt's token (the request carries its own copy)
};

class SimStore final : public search_store::Store {
 public:
  struct Hooks {
    // Lets `d` of simulated time pass (timers fire re-entrantly).
    std::function<void(Ms)> work;
    // Called as a request starts: what it writes, by whom.
    std::function<void(const Sender&, std::string_view what, bool write)> starting;
    // Called as a request ends without having been cancelled.
    std::function<void(const Sender&, std::string_view what)> ended;
    std::function<Sender()> sender;
  };

  SimStore(std::mt19937_64& rng, SimClock& clock, Hooks hooks, FaultRates rates);

  search_store::ExecResult Exec(search_store::OSRequest& req) override;
  errors::Err Send(search_store::OSRequest& req) override;

  // Faults switched on and off by the simulation.
  bool faults = true;
  bool outage = false;
  std::set<std::string> stuck;  // document ids whose writes fail while listed

  // The store's periodic refresh (the simulation calls it every second):
  // every index but the file index, which refreshes on its own only every
  // so many seconds, as the service creates it.
  void PeriodicRefresh();

  // The file index: refreshes asked for, and the longest a file written
  // stayed unsearchable (from its write to the refresh that showed it).
  std::uint64_t fileRefreshes = 0;
  Ms longestUnsearchable{0};

  const Index& IndexOf(std::string_view name) const;
  std::uint64_t Seq() const { return seq_; }

  // What the recount check reads: per summary document, what the statistics
  // search of the latest recount could see (every write up to that request
  // number was searchable in the file and summary indices) and
  // whether an event wrote the counts after it; per run, the last write of a
  // file of it.
  struct Counts {
    std::uint64_t recountSearch = 0;
    bool eventLast = false;
  };
  std::map<std::string, Counts> counts;                 // by summary document id
  std::map<std::string, std::uint64_t> lastChunkWrite;  // by vol_<volume>_<scanner run>
  // The first write of a full run's summary, by volume ("vol_<volume>").
  std::map<std::string, std::uint64_t> firstFullSummary;
  std::uint64_t requests = 0;

 private:
  struct Answer {
    Answer(int s, std::string b) : status(s), body(std::move(b)) {}
    Answer(int s, std::string b, bool lost, std::string w)
        : status(s), body(std::move(b)), noAnswer(lost), why(std::move(w)) {}
    // Answer::type is set by Refuse.
    int status = 200;
    std::string body;
    std::string type;       // the error type of a refusal
    bool noAnswer = false;  // time-out or reset: nothing came back
    std::string why;        // for noAnswer
  };
  static Answer Refuse(int status, std::string_view type, std::string reason);
  Answer Handle(const std::string& method, const std::string& path, const std::string& body);
  Answer Bulk(const std::string& body);
  Answer Upsert(const std::string& index, const std::string& id, const std::string& body);
  Answer Search(const std::string& index, const std::string& body);
  Answer UpdateByQuery(const std::string& index, const std::string& body);
  Answer Refresh(const std::string& indices);
  std::optional<Answer> WholeFault(const std::string& path, const std::string& id);
  bool Chance(double p);

  std::mt19937_64& rng_;
  SimClock& clock_;
  Hooks hooks_;
  FaultRates rates_;
  std::map<std::string, Index, std::less<>> indices_;
  std::uint64_t seq_ = 0;
  std::uint64_t lastStatsSearch_ = 0;
  std::uint64_t periodicCalls_ = 0;
  // File index writes not yet searchable: request number, when written.
  std::vector<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> unsearchable_;
  void FileIndexRefreshed();
  std::string lastStatsVolume_;
};

// The fields of a JSON object as a document; nullopt when it is not one.
std::optional<Doc> ParseDoc(std::string_view json);
std::string SourceOf(const Doc& doc);

}  // namespace sim
