#include "pipeline/bulk_senders.h"

#include <simdjson.h>

#include <algorithm>
#include <limits>

#include "logging/logging.h"

namespace pipeline {
namespace {

// GET _nodes/data:true/thread_pool, only the write pools' sizes.
class WritePoolsRequest final : public search_store::OSRequest {
 public:
  std::string Body() override { return {}; }
  std::string_view Method() const override { return "GET"; }
  void SetURIPath(search_store::URI& uri) const override {
    uri.Path = "_nodes/data:true/thread_pool";
    uri.RawQuery = "filter_path=nodes.*.thread_pool.write.size";
  }
};

}  // namespace

std::expected<std::int64_t, errors::Err> StoreWriteThreads(search_store::Store& store) {
  WritePoolsRequest req;
  req.QuietFailures = true;
  auto res = store.Exec(req);
  if (res.err) return std::unexpected(res.err);
  return WriteThreadsOf(res.body);
}

std::expected<std::int64_t, errors::Err> WriteThreadsOf(std::string_view answer) {
  simdjson::dom::parser parser;
  simdjson::dom::object nodes;
  if (parser.parse(answer.data(), answer.size()).at_pointer("/nodes").get(nodes)) {
    return std::unexpected(
        errors::Plain("the store's node information names no data node with a write pool"));
  }
  std::int64_t threads = 0;
  for (auto [id, node] : nodes) {
    std::int64_t size = 0;
    if (node.at_pointer("/thread_pool/write/size").get(size) || size <= 0) continue;
    // The figures come from the store as they are: a sum past the largest
    // count stays there instead of wrapping round to a negative one.
    threads = size > std::numeric_limits<std::int64_t>::max() - threads
                  ? std::numeric_limits<std::int64_t>::max()
                  : threads + size;
  }
  if (threads <= 0) {
    return std::unexpected(
        errors::Plain("the store's node information names no data node with a write pool"));
  }
  return threads;
}

std::int64_t BulkInFlightFor(std::int64_t writeThreads) {
  // Bounded before doubling, so that no count of threads overflows.
  const std::int64_t threads = std::clamp<std::int64_t>(writeThreads, 0, kMaxAutoBulkInFlight);
  return std::clamp<std::int64_t>(2 * threads + 1, 2, kMaxAutoBulkInFlight);
}

void SizeBulkSenders(pool::WorkerPool& senders, search_store::Store& store) {
  const logging::LogFields lf{logging::mod::AGGREST, logging::op::INIT};
  auto threads = StoreWriteThreads(store);
  if (!threads) {
    lf.Debugf("The store's write threads are not known: %v", threads.error());
    return;
  }
  const std::int64_t before = senders.RunLimit();
  senders.SetRunLimit(BulkInFlightFor(*threads));
  if (const std::int64_t now = senders.RunLimit(); now != before) {
    lf.Infof("Bulk requests in flight: %d (the search store has %d write threads)", now, *threads);
  }
}

}  // namespace pipeline
