// The threads of a server's connections, one each, owned by the server:
// each is joined, a finished one at the next Start (so the set holds the
// running threads and at most those finished since the last connection),
// the others by JoinAll, which waits for every one to end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "locking/mutex.h"

namespace service {

class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() { JoinAll(); }

  // Runs `fn` on a thread of its own. Throws std::system_error when no
  // thread can be started, as std::thread does.
  void Start(std::function<void()> fn) {
    Join(TakeFinished());
    locking::MutexLock lk(mu_);
    const std::uint64_t id = next_++;
    // The thread files itself as finished under the lock, so not before
    // it is in the set.
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       Finished(id);
                     }));
  }

  // Waits until every thread started has ended and joins them.
  void JoinAll() {
    {
      locking::UniqueLock lk(mu_);
      done_.wait(lk.native(), [&]() AGG_REQUIRES(mu_) { return running_.empty(); });
    }
    Join(TakeFinished());
  }

  // Threads held: running, or finished and not joined yet.
  std::size_t Held() const {
    locking::MutexLock lk(mu_);
    return running_.size() + finished_.size();
  }
  std::size_t Running() const {
    locking::MutexLock lk(mu_);
    return running_.size();
  }

 private:
  void Finished(std::uint64_t id) {
    locking::MutexLock lk(mu_);
    auto it = running_.find(id);
    finished_.push_back(std::move(it->second));
    running_.erase(it);
    done_.notify_all();
  }

  std::vector<std::thread> TakeFinished() {
    locking::MutexLock lk(mu_);
    return std::exchange(finished_, {});
  }

  // Outside the lock: a finished thread still leaves Finished.
  static void Join(std::vector<std::thread> threads) {
    for (std::thread& t : threads) t.join();
  }

  mutable locking::Mutex mu_;
  std::condition_variable done_;
  std::uint64_t next_ AGG_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::thread> running_ AGG_GUARDED_BY(mu_);
  std::vector<std::thread> finished_ AGG_GUARDED_BY(mu_);
};

}  // namespace service
