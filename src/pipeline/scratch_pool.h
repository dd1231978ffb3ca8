// Scratch objects that threads borrow for one short step and give back:
// the decoder's parsers and the chunk handler's records. A step that runs
// on many threads (every bulk sender decodes its own chunk) then keeps as
// many as ran at the same moment, a few, rather than one per thread, each
// grown to the largest input that thread ever saw.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "locking/mutex.h"

namespace pipeline {

// Thread-safe. `keep`: idle objects kept for the next borrower; one given
// back beyond them, or one `small` says grew too large, is freed.
template <class T>
class ScratchPool {
 public:
  ScratchPool(std::size_t keep, std::function<bool(const T&)> small)
      : keep_(keep), small_(std::move(small)) {}

  // A borrowed object, given back when the lease ends.
  class Lease {
   public:
    Lease(ScratchPool& pool, std::unique_ptr<T> obj) : pool_(pool), obj_(std::move(obj)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.Give(std::move(obj_)); }
    T& operator*() const { return *obj_; }
    T* operator->() const { return obj_.get(); }

   private:
    ScratchPool& pool_;
    std::unique_ptr<T> obj_;
  };

  Lease Take() {
    std::unique_ptr<T> obj;
    {
      locking::MutexLock lk(mu_);
      if (!idle_.empty()) {
        obj = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!obj) obj = std::make_unique<T>();
    return Lease(*this, std::move(obj));
  }

  std::size_t Idle() const {
    locking::MutexLock lk(mu_);
    return idle_.size();
  }

 private:
  void Give(std::unique_ptr<T> obj) {
    if (small_ && !small_(*obj)) return;
    {
      locking::MutexLock lk(mu_);
      if (idle_.size() < keep_) {
        idle_.push_back(std::move(obj));
        return;
      }
    }
    // Freed outside the lock.
  }

  const std::size_t keep_;
  const std::function<bool(const T&)> small_;
  mutable locking::Mutex mu_;
  std::vector<std::unique_ptr<T>> idle_ AGG_GUARDED_BY(mu_);
};

}  // namespace pipeline
