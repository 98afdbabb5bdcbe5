// A plain mutex the thread-safety analysis can see, and the scoped hold.
// std::lock_guard and std::unique_lock carry no annotations, so locks that
// guard annotated data go through these instead.
#pragma once

#include <condition_variable>
#include <mutex>

#include "hxutil/thread_annotations.h"

namespace hxutil {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Releases the mutex while waiting for a notification on `cv`, and holds
  // it again on return. Wakes spuriously too: wait in a loop on a condition.
  void wait(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock<std::mutex> held(mu_, std::adopt_lock);
    cv.wait(held);
    held.release();  // still locked; the caller's hold goes on
  }

 private:
  std::mutex mu_;
};

// Holds a lock (Mutex, RWLock) exclusively for its lifetime.
template <class Lockable>
class SCOPED_CAPABILITY ExclusiveHold {
 public:
  explicit ExclusiveHold(Lockable& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~ExclusiveHold() RELEASE() { lock_.unlock(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  Lockable& lock_;
};

using MutexLock = ExclusiveHold<Mutex>;

}  // namespace hxutil
