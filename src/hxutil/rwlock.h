// A reader-writer lock that lets a waiting writer in before new readers, so
// a steady stream of readers never starves a writer. Not reentrant. Hold it
// through WriterLock / ReaderLock so the thread-safety analysis sees the
// hold.
#pragma once

#include <pthread.h>

#include "hxutil/mutex.h"
#include "hxutil/thread_annotations.h"
#include "hxutil/waiting.h"

namespace hxutil {

class CAPABILITY("mutex") RWLock {
 public:
  RWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWLock() { pthread_rwlock_destroy(&lock_); }
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  void unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  // As lock_shared, but on an I/O thread (hxutil/waiting.h) only a free lock
  // is taken, and WouldWait is thrown otherwise. For a lock held long (a
  // vaultcase's, the index's across a scan); never in a destructor.
  void lockSharedUnlessWaiting() ACQUIRE_SHARED() {
    if (!onIoThread()) {
      pthread_rwlock_rdlock(&lock_);
    } else if (pthread_rwlock_tryrdlock(&lock_) != 0) {
      throw WouldWait{};
    }
  }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

using WriterLock = ExclusiveHold<RWLock>;

struct TryOnIoThread {};
inline constexpr TryOnIoThread tryOnIoThread{};

// Holds an RWLock shared for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RWLock& lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
  // Through lockSharedUnlessWaiting.
  ReaderLock(RWLock& lock, TryOnIoThread) ACQUIRE_SHARED(lock) : lock_(lock) {
    lock_.lockSharedUnlessWaiting();
  }
  ~ReaderLock() RELEASE() { lock_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RWLock& lock_;
};

}  // namespace hxutil
