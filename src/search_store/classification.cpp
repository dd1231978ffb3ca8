// The one table of the store's refusals: which come back by themselves,
// which never will, and which say that what a creation wanted holds.
#include <string_view>

#include "search_store/types.h"

namespace search_store {

errors::Kind Classify(int status, std::string_view type, bool create) {
  using errors::Kind;
  // The error type says more than the status: a closed index answers 400, a
  // write block 403 or 429, an index that exists 400.
  if (type == "resource_already_exists_exception") return Kind::kExists;
  if (type == "es_rejected_execution_exception" ||  // queue full: busy
      type == "cluster_block_exception" ||          // read-only (full disk) or blocked
      type == "index_closed_exception" ||           // an operator reopens it
      type == "unavailable_shards_exception" ||     // a shard not yet allocated
      type == "no_shard_available_action_exception" ||
      type == "process_cluster_event_timeout_exception" || type == "circuit_breaking_exception") {
    return Kind::kTransient;
  }
  if (status == 409) {
    // On a create: the document exists, the intended refusal. Otherwise a
    // concurrent update of the same document, which passes.
    return create ? Kind::kExists : Kind::kTransient;
  }
  switch (status / 100) {
    case 0:  // no answer at all
    case 5: return Kind::kTransient;
    case 4:
      switch (status) {
        case 401:  // credentials or blocks an operator can fix
        case 403:
        case 404:  // an index being created or recreated
        case 408:
        case 425:
        case 429: return Kind::kTransient;
        default: return Kind::kPermanent;  // mapping, parse, bad request
      }
    default: return Kind::kPermanent;  // 1xx or 3xx for a write: nothing sensible to retry
  }
}

}  // namespace search_store
