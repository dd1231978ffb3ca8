// How many bulk requests of file chunks the service keeps in flight.
//
// File chunks are sent by a pool of their own (the bulk senders), so that
// the requests in flight do not depend on what the other workers are doing
// (statuses, summaries, recounts). Its run limit is the number in flight:
// set by AGGREGATOR_BULK_IN_FLIGHT, or, by default, sized to the search
// store's write threads: each data node's write pool works one shard
// request per thread, and a second request waiting per thread keeps it busy
// while the answer to the first travels back and the next chunk is made
// ready; one more covers the moment a chunk is decoded. So 2 × write
// threads + 1, from 2 to kMaxAutoBulkInFlight, read again at every health
// check so that a node lost or added changes it.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "errors/errors.h"
#include "pool/pool.h"
#include "search_store/opensearch.h"

namespace pipeline {

// The most bulk requests in flight the store's size gives without a setting
// (and the threads of the bulk senders then).
inline constexpr std::int64_t kMaxAutoBulkInFlight = 32;
// Bounds of AGGREGATOR_BULK_IN_FLIGHT.
inline constexpr std::int64_t kMaxBulkInFlight = 256;

// The write threads of the store's data nodes together, from the nodes'
// thread pool information; an error when the store does not answer or the
// answer names no write pool.
std::expected<std::int64_t, errors::Err> StoreWriteThreads(search_store::Store& store);

// The same from the store's answer to GET _nodes/data:true/thread_pool
// (filtered to the write pools' sizes).
std::expected<std::int64_t, errors::Err> WriteThreadsOf(std::string_view answer);

// The requests in flight for a store of `writeThreads` write threads.
std::int64_t BulkInFlightFor(std::int64_t writeThreads);

// Sets the run limit of `senders` from the store's write threads, logging a
// change; leaves it as it is when the store cannot tell (logged at debug).
void SizeBulkSenders(pool::WorkerPool& senders, search_store::Store& store);

}  // namespace pipeline
