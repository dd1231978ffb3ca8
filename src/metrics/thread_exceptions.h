// The count of exceptions caught where a thread of the service begins (a
// pool worker, the consumer's intake, the consumption gate): the thread
// logged the exception and went on instead of ending the process.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace metrics {

// The kinds of thread that count their exceptions; each series is there
// from the start.
inline constexpr std::array<std::string_view, 4> kServiceThreads = {"pool", "intake", "gate",
                                                                    "producer"};

inline metrics::Counter& ThreadExceptionsOf(MetricSet& set, std::string_view thread) {
  return set.Counter("thread_exceptions_total",
                     "Exceptions caught at the edge of a thread, which went on",
                     {{"thread", std::string(thread)}});
}

// `thread_exceptions_total{thread}`; `thread` names the kind of thread
// (kServiceThreads).
inline metrics::Counter& ThreadExceptions(std::string_view thread) {
  return ThreadExceptionsOf(Registry(), thread);
}

}  // namespace metrics
