#include "hxutil/mutex.h"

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

}  // namespace
