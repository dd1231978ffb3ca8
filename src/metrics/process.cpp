#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace metrics {
namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "btime" of /proc/stat: when the machine booted, Unix seconds.
double BootTime() {
  const std::string text = ReadFile("/proc/stat");
  const auto at = text.find("\nbtime ");
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + 7, nullptr);
}

std::optional<ProcessFigures> ReadSelf() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  static const double boot = BootTime();
  return ParseProcStat(ReadFile("/proc/self/stat"), ticks, page, boot);
}

double OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor, open while it is read
}

double MaxFds() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(lim.rlim_cur);
}

}  // namespace

std::optional<ProcessFigures> ParseProcStat(std::string_view stat, long ticksPerSecond,
                                            long pageSize, double bootTime) {
  // The command name (field 2) is in parentheses and may hold spaces and
  // parentheses itself: the fields after it start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  std::vector<std::string_view> fields;  // from field 3 (state) on
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Field n (1-based, as proc(5) counts) is fields[n - 3].
  auto field = [&fields](std::size_t n, std::uint64_t& out) {
    if (n - 3 >= fields.size()) return false;
    const std::string_view f = fields[n - 3];
    return std::from_chars(f.data(), f.data() + f.size(), out).ec == std::errc{};
  };
  std::uint64_t utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, start) || !field(23, vsize) ||
      !field(24, rss)) {
    return std::nullopt;
  }
  ProcessFigures p;
  const auto ticks = static_cast<double>(ticksPerSecond);
  p.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  p.startTimeSeconds = bootTime + static_cast<double>(start) / ticks;
  p.virtualBytes = vsize;
  p.residentBytes = rss * static_cast<std::uint64_t>(pageSize);
  return p;
}

std::vector<FuncSeries> RegisterProcessMetrics(MetricSet& set) {
  std::vector<FuncSeries> out;
  out.push_back(set.CounterFunc(Unprefixed("process_cpu_seconds_total"),
                                "Total user and system CPU time spent in seconds.", {},
                                [] { return ReadSelf().value_or(ProcessFigures{}).cpuSeconds; }));
  // Read once: it does not change.
  const double started = ReadSelf().value_or(ProcessFigures{}).startTimeSeconds;
  out.push_back(set.GaugeFunc(Unprefixed("process_start_time_seconds"),
                              "Start time of the process since unix epoch in seconds.", {},
                              [started] { return started; }));
  out.push_back(set.GaugeFunc(
      Unprefixed("process_resident_memory_bytes"), "Resident memory size in bytes.", {},
      [] { return static_cast<double>(ReadSelf().value_or(ProcessFigures{}).residentBytes); }));
  out.push_back(set.GaugeFunc(
      Unprefixed("process_virtual_memory_bytes"), "Virtual memory size in bytes.", {},
      [] { return static_cast<double>(ReadSelf().value_or(ProcessFigures{}).virtualBytes); }));
  out.push_back(set.GaugeFunc(Unprefixed("process_open_fds"), "Number of open file descriptors.",
                              {}, OpenFds));
  out.push_back(set.GaugeFunc(Unprefixed("process_max_fds"),
                              "Maximum number of open file descriptors.", {}, MaxFds));
  return out;
}

}  // namespace metrics
