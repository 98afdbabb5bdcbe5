#include "hxutil/mutex.h"
#include "hxutil/rwlock.h"
#include "hxutil/waiting.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

// Whether another thread could take `mu` just now (released again at once).
bool freeElsewhere(hxutil::Mutex& mu) {
  return std::async(std::launch::async, [&mu] {
           if (!mu.tryLock()) return false;
           mu.unlock();
           return true;
         }).get();
}

// The waiter must let go of the mutex while it waits (else the notifier
// could never set the flag) and hold it again when wait() returns.
TEST(Mutex, WaitReleasesWhileWaitingAndHoldsAgainAfter) {
  hxutil::Mutex mu;
  std::condition_variable cv;
  bool ready = false;

  hxutil::MutexLock hold(mu);
  std::thread notifier([&] {
    hxutil::MutexLock inner(mu);
    ready = true;
    cv.notify_all();
  });
  while (!ready) mu.wait(cv);
  EXPECT_FALSE(freeElsewhere(mu));
  notifier.join();
}

TEST(Mutex, ScopedHoldReleasesAtScopeEnd) {
  hxutil::Mutex mu;
  {
    hxutil::MutexLock hold(mu);
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu));
}

// On an I/O thread only the reader that asks for it gives up on a held lock;
// a plain reader waits, as it must where it runs in a destructor.
TEST(ReaderLockOnIoThread, OnlyTheTryingReaderGivesUp) {
  hxutil::RWLock lock;
  lock.lock();  // a writer holds it
  auto tryOnIo = std::async(std::launch::async, [&] {
    hxutil::setOnIoThread(true);
    bool gaveUp = false;
    try {
      hxutil::ReaderLock r(lock, hxutil::tryOnIoThread);
    } catch (const hxutil::WouldWait&) {
      gaveUp = true;
    }
    hxutil::setOnIoThread(false);
    return gaveUp;
  });
  EXPECT_TRUE(tryOnIo.get());
  auto plainOnIo = std::async(std::launch::async, [&] {
    hxutil::setOnIoThread(true);
    { hxutil::ReaderLock r(lock); }
    hxutil::setOnIoThread(false);
    return true;
  });
  lock.unlock();  // the plain reader gets it once the writer is done
  EXPECT_TRUE(plainOnIo.get());
}

}  // namespace
