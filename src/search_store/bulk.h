// A batch of document requests sent as one request to the store's bulk
// endpoint.
//
// Add and Body are thread-safe. Pending lines leave the batch when the body is
// taken, which happens only once a healthy host has been chosen: with no host
// the entries stay for the next flush; after that point a failure loses them
// (they are not put back).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "errors/errors.h"
#include "search_store/opensearch.h"
#include "search_store/types.h"

namespace search_store {

class OSBulkRequest final : public OSRequest {
 public:
  // Appends the request's bulk lines; returns the number of pending entries.
  std::size_t Add(const BulkRequest& req);
  // Takes all pending lines out of the batch, in the order they were added.
  std::string Body() override;
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URI& uri) const override;

  // Number of pending entries.
  std::size_t Pending() const;
  // Pre-sizes the pending buffer for about that many bytes of lines.
  void Reserve(std::size_t bytes);

  // Sends the batch through the given client and hands the decoded answer
  // to ResponseProcessor.
  errors::Err FlushToES(OpenSearch& os);

  // Judges a decoded answer; an error with an empty text counts as none.
  // When unset every answer is accepted.
  std::function<errors::Err(const OSBulkResponse&)> ResponseProcessor;
  // Carried for the owner; the batch does not act on them.
  std::chrono::nanoseconds FlushInterval{};
  int MaxSize = 0;

 private:
  mutable locking::Mutex reqMu;
  std::string requests_ AGG_GUARDED_BY(reqMu);   // pending lines
  std::size_t count_ AGG_GUARDED_BY(reqMu) = 0;  // pending entries
};

}  // namespace search_store
