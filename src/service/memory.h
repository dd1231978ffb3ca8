// How the process's allocator keeps its memory.
//
// glibc gives each thread that allocates under contention an arena of its
// own (up to 8 per core), and an arena keeps what its thread freed. The
// service runs up to 32 bulk senders beside its workers and the Kafka
// client's threads; each sender parses and builds chunks of hundreds of KiB,
// so with the defaults every sender thread ended up holding an arena of
// 5-12 MiB, and the large buffers of a chunk (payload copies, bulk bodies,
// answers), once glibc's moving mmap threshold had risen past them, came
// from those arenas too and stayed there after the chunk was done.
// ConfigureAllocator bounds the arenas and pins the thresholds so that large
// buffers are mapped and returned when freed; a Trimmer gives the free pages
// inside the arenas back now and then.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace service {

// What ConfigureAllocator sets.
struct AllocatorLimits {
  // Arenas shared by every thread (glibc's default: 8 per core).
  int arenas = 4;
  // Blocks from this size on are mapped on their own and unmapped when
  // freed; a fixed value also stops glibc from raising it after each free
  // of a mapped block.
  std::size_t mmapThreshold = 128 << 10;
  // Free memory at the top of an arena beyond this is given back at once.
  std::size_t trimThreshold = 1 << 20;
};

// Applies `limits` to the process's allocator; call first in main, before
// any thread exists. An operator's own MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_ or GLIBC_TUNABLES wins: the value it sets is left
// alone. `getenv` reads the environment.
void ConfigureAllocator(const AllocatorLimits& limits, char* (*getenv)(const char*));

// Gives the free pages of every arena back to the system every `period`
// (malloc_trim), on a thread of its own, until destroyed.
class Trimmer {
 public:
  explicit Trimmer(std::chrono::milliseconds period = std::chrono::seconds(10));

 private:
  std::jthread thread_;
};

}  // namespace service
