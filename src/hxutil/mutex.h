// A plain mutex the thread-safety analysis can see, with its scoped hold.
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

// Holds a Mutex for its lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace hxutil
