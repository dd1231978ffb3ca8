// The standard process figures (CPU time, memory, file descriptors, start
// time), read from /proc at each exposition under their usual unprefixed
// names, so that dashboards and rules written for any exporter read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"

namespace metrics {

struct ProcessFigures {
  double cpuSeconds = 0;        // user + system
  double startTimeSeconds = 0;  // Unix time
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
};

// Parses the text of /proc/self/stat, given the clock ticks per second, the
// page size and the boot time (Unix seconds, "btime" of /proc/stat); nothing
// when the text is not one.
std::optional<ProcessFigures> ParseProcStat(std::string_view stat, long ticksPerSecond,
                                            long pageSize, double bootTime);

// Registers process_cpu_seconds_total, process_start_time_seconds,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds and process_max_fds on `set`, exposed while the handles
// returned live (they read nothing but /proc and the clock).
[[nodiscard]] std::vector<FuncSeries> RegisterProcessMetrics(MetricSet& set);

}  // namespace metrics
