// Mutexes that clang's -Wthread-safety can follow (scripts/thread-safety-check).
//
// A member written `T x_ AGG_GUARDED_BY(mu_);` may only be touched with mu_ held; a function
// marked AGG_REQUIRES(mu_) may only be called with it held. GCC ignores the attributes, so the
// types below cost nothing over the std ones they wrap.
//
// Waiting on a condition: UniqueLock is released and taken again by the wait.
//   - std::condition_variable: cv_.wait(lk.native(), pred);
//   - std::condition_variable_any (for a stop token): cv_.wait(lk, stop, pred).
// The analysis does not know that a predicate runs under the lock: say so on the lambda,
// `[&]() AGG_REQUIRES(mu_) { return ready_; }`.
// The library's folder, target and namespace are `locking`, not `sync`: POSIX declares a
// function of that name in <unistd.h>. The macros carry the project's prefix AGG_, as every
// macro of the tree does.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define AGG_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AGG_THREAD_ANNOTATION(x)
#endif

#define AGG_CAPABILITY(x) AGG_THREAD_ANNOTATION(capability(x))
#define AGG_SCOPED_CAPABILITY AGG_THREAD_ANNOTATION(scoped_lockable)
#define AGG_GUARDED_BY(x) AGG_THREAD_ANNOTATION(guarded_by(x))
#define AGG_PT_GUARDED_BY(x) AGG_THREAD_ANNOTATION(pt_guarded_by(x))
#define AGG_ACQUIRED_BEFORE(...) AGG_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define AGG_ACQUIRED_AFTER(...) AGG_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define AGG_REQUIRES(...) AGG_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define AGG_REQUIRES_SHARED(...) AGG_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define AGG_EXCLUDES(...) AGG_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define AGG_ACQUIRE(...) AGG_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define AGG_ACQUIRE_SHARED(...) AGG_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define AGG_RELEASE(...) AGG_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define AGG_RELEASE_SHARED(...) AGG_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define AGG_RELEASE_GENERIC(...) AGG_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define AGG_TRY_ACQUIRE(...) AGG_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define AGG_ASSERT_CAPABILITY(x) AGG_THREAD_ANNOTATION(assert_capability(x))
#define AGG_RETURN_CAPABILITY(x) AGG_THREAD_ANNOTATION(lock_returned(x))
#define AGG_NO_THREAD_SAFETY_ANALYSIS AGG_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace locking {

// std::mutex as a capability. lock/unlock/try_lock keep it usable with the std lock types
// (which the analysis does not follow: prefer MutexLock and UniqueLock).
class AGG_CAPABILITY("mutex") Mutex {
 public:
  void lock() AGG_ACQUIRE() { mu_.lock(); }
  void unlock() AGG_RELEASE() { mu_.unlock(); }
  bool try_lock() AGG_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the caller holds the mutex where it cannot see it (a condition variable's
  // predicate). Checks nothing at run time.
  void AssertHeld() const AGG_ASSERT_CAPABILITY(this) {}

  std::mutex& native() AGG_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class AGG_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) AGG_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a mutex the caller already locked (after a successful try_lock).
  MutexLock(Mutex& mu, std::adopt_lock_t) AGG_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() AGG_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex for its scope, may release and take it again in between, and can be waited on:
// a std::condition_variable waits on native(), a std::condition_variable_any on the lock itself.
class AGG_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) AGG_ACQUIRE(mu) : lk_(mu.native()) {}
  ~UniqueLock() AGG_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() AGG_ACQUIRE() { lk_.lock(); }
  void unlock() AGG_RELEASE() { lk_.unlock(); }

  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// std::shared_mutex as a capability, with its two scoped locks.
class AGG_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() AGG_ACQUIRE() { mu_.lock(); }
  void unlock() AGG_RELEASE() { mu_.unlock(); }
  void lock_shared() AGG_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() AGG_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class AGG_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) AGG_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() AGG_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class AGG_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) AGG_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() AGG_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace locking
