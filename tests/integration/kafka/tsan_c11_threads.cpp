// Linked into the tests only in ThreadSanitizer builds.
//
// librdkafka starts its threads with C11 thrd_create. GCC 12's
// ThreadSanitizer intercepts pthread_create but not thrd_create (glibc
// implements it without going through pthread_create), so the client's
// threads run without the sanitizer's thread state and crash in its
// allocator. Defining the three C11 thread calls here, over pthreads,
// makes the dynamic linker bind librdkafka's calls to them: its threads
// become known to the sanitizer. Its own code is not instrumented, so only
// the service's accesses are checked.
#include <pthread.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>

namespace {

struct Start {
  thrd_start_t fn;
  void* arg;
};

void* Trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(s.fn(s.arg)));
}

}  // namespace

extern "C" int thrd_create(thrd_t* thr, thrd_start_t fn, void* arg) {
  auto* s = new Start{fn, arg};
  const int rc = pthread_create(thr, nullptr, Trampoline, s);
  if (rc != 0) {
    delete s;
    return rc == EAGAIN ? thrd_nomem : thrd_error;
  }
  return thrd_success;
}

extern "C" int thrd_join(thrd_t thr, int* res) {
  void* out = nullptr;
  if (pthread_join(thr, &out) != 0) return thrd_error;
  if (res != nullptr) *res = static_cast<int>(reinterpret_cast<std::intptr_t>(out));
  return thrd_success;
}

extern "C" int thrd_detach(thrd_t thr) {
  return pthread_detach(thr) == 0 ? thrd_success : thrd_error;
}

// The client's own memory traffic (its allocations, frees and copies, made
// under locks and reference counts the sanitizer cannot see) is not
// checked; races in the service's code, also on the client's threads, are.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:librdkafka.so.1\n"; }
