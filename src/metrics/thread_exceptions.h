// The count of exceptions caught where a thread of the service begins (a
// pool worker, the consumer's intake, the consumption gate): the thread
// logged the exception and went on instead of ending the process.
#pragma once

#include <string_view>

#include "metrics/metrics.h"

namespace metrics {

// `thread_exceptions_total{thread}`; `thread` names the kind of thread
// ("pool", "intake", "gate", ...).
inline metrics::Counter& ThreadExceptions(std::string_view thread) {
  return Registry().Counter("thread_exceptions_total",
                            "Exceptions caught at the edge of a thread, which went on",
                            {{"thread", std::string(thread)}});
}

}  // namespace metrics
