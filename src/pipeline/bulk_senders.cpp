#include "pipeline/bulk_senders.h"

#include <simdjson.h>

#include <algorithm>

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
  simdjson::dom::parser parser;
  simdjson::dom::object nodes;
  if (parser.parse(res.body).at_pointer("/nodes").get(nodes)) {
    return std::unexpected(
        errors::Plain("the store's node information names no data node with a write pool"));
  }
  std::int64_t threads = 0;
  for (auto [id, node] : nodes) {
    std::int64_t size = 0;
    if (!node.at_pointer("/thread_pool/write/size").get(size) && size > 0) threads += size;
  }
  if (threads <= 0) {
    return std::unexpected(
        errors::Plain("the store's node information names no data node with a write pool"));
  }
  return threads;
}

std::int64_t BulkInFlightFor(std::int64_t writeThreads) {
  return std::clamp<std::int64_t>(2 * writeThreads + 1, 2, kMaxAutoBulkInFlight);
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
