// The allocator limits, each proven in a fresh process (a death test of the
// threadsafe style runs the statement in a new execution of this binary), so
// that no arena or threshold of an earlier test counts.
#include "service/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

char* NoEnvironment(const char*) { return nullptr; }

// Where the blocks go, so that the compiler cannot leave out an allocation.
void* volatile g_block = nullptr;

char* OperatorArenas(const char* name) {
  static char eight[] = "8";
  return std::strcmp(name, "MALLOC_ARENA_MAX") == 0 ? eight : nullptr;
}

// Arenas the allocator has, from malloc_info's <heap nr=...> entries.
int Arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  std::free(text);
  return n;
}

// 16 threads allocating at once; each new thread takes a new arena while
// the limit allows.
int ArenasAfterSixteenThreads() {
  constexpr int kThreads = 16;
  std::barrier all(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&all] {
      all.arrive_and_wait();
      std::vector<std::string> keep;
      for (int j = 0; j < 1000; ++j) keep.emplace_back(100, 'x');
      all.arrive_and_wait();
    });
  }
  threads.clear();
  return Arenas();
}

class Allocator : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator replaces glibc's";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(Allocator, ThreadsShareTheBoundedArenas) {
  EXPECT_EXIT(
      {
        service::ConfigureAllocator({.arenas = 2}, NoEnvironment);
        const int n = ArenasAfterSixteenThreads();
        std::fprintf(stderr, "arenas: %d\n", n);
        std::exit(n <= 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "arenas: [12]\n");
}

TEST_F(Allocator, AnOperatorsArenaSettingIsLeftAlone) {
  EXPECT_EXIT(
      {
        service::ConfigureAllocator({.arenas = 2}, OperatorArenas);
        const int n = ArenasAfterSixteenThreads();
        std::fprintf(stderr, "arenas: %d\n", n);
        std::exit(n > 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "arenas: ");
}

// glibc raises its mmap threshold to the size of each mapped block freed:
// after one 4 MiB buffer, buffers of a chunk's size would come from the
// arena and stay there. With a fixed threshold they are still mapped.
TEST_F(Allocator, LargeBuffersStayMappedAfterALargerOneWasFreed) {
  EXPECT_EXIT(
      {
        service::ConfigureAllocator({}, NoEnvironment);
        g_block = std::malloc(4 << 20);
        std::free(g_block);
        const auto before = mallinfo2().hblks;
        g_block = std::malloc(512 << 10);
        const auto mapped = mallinfo2().hblks - before;
        std::free(g_block);
        std::fprintf(stderr, "mapped: %zu\n", mapped);
        std::exit(mapped == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "mapped: 1\n");
}

}  // namespace
