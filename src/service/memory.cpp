#include "service/memory.h"

#include <malloc.h>

#include <condition_variable>
#include <string_view>

#include "locking/mutex.h"

namespace service {
namespace {

// Whether the operator tuned this allocator setting in the environment.
bool OperatorSet(char* (*getenv)(const char*), const char* variable, std::string_view tunable) {
  if (const char* v = getenv(variable); v != nullptr && *v != '\0') return true;
  const char* tunables = getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::string_view(tunables).find(tunable) != std::string_view::npos;
}

}  // namespace

void ConfigureAllocator(const AllocatorLimits& limits, char* (*getenv)(const char*)) {
  if (!OperatorSet(getenv, "MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) {
    mallopt(M_ARENA_MAX, limits.arenas);
  }
  if (!OperatorSet(getenv, "MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(limits.mmapThreshold));
  }
  if (!OperatorSet(getenv, "MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold")) {
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(limits.trimThreshold));
  }
}

Trimmer::Trimmer(std::chrono::milliseconds period)
    : thread_([period](std::stop_token stop) {
        locking::Mutex m;
        std::condition_variable_any cv;
        locking::UniqueLock lk(m);
        for (;;) {
          cv.wait_for(lk, stop, period, [] { return false; });
          if (stop.stop_requested()) return;
          malloc_trim(0);
        }
      }) {}

}  // namespace service
