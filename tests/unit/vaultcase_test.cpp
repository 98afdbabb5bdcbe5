#include "ostrel/store/vaultcase.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_http.h"
#include "support/files.h"
#include "support/protected_dir.h"
#include "support/service_process.h"

namespace {

const testsupport::ProtectedMetadataDir protectMetadata;

using namespace std::chrono_literals;

// Whether thread `tid` of this process is asleep in a futex wait, which is
// where a thread blocked on a lock sits. Read three times a millisecond
// apart, so that a brief wait elsewhere (an allocator's or a sanitizer's
// own lock) is not taken for it.
bool blockedOnLock(pid_t tid) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(1ms);
    std::ifstream statFile(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') {
      return false;
    }
    std::ifstream syscallFile(dir + "/syscall");
    long nr = -1;
    if (!(syscallFile >> nr) || nr != SYS_futex) return false;
  }
  return true;
}

// Another thread that takes the lock of `path`, reports whether it holds
// it, and releases it when told.
class LockTaker {
 public:
  LockTaker(std::string path, ostrel::LockMode mode) {
    worker_ = std::async(std::launch::async, [this, path = std::move(path), mode] {
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      auto vc = ostrel::VaultcaseHandle::open(path);
      // Announced last before the lock call: a wait observed after this
      // point is inside the lock call, or after it once the lock is held.
      aboutToLock_ = true;
      ostrel::VaultcaseLock lock(vc, mode);
      acquired_ = true;
      std::unique_lock<std::mutex> guard(mu_);
      cv_.wait(guard, [this] { return release_; });
    });
  }
  ~LockTaker() { finish(); }

  bool acquired() const { return acquired_; }
  // Waits until the thread holds the lock or is blocked waiting for it;
  // true when it holds it. Only a wait that began after the announcement
  // counts: the thread is observed only once that is seen.
  bool acquiresWithoutWaiting() {
    while (!aboutToLock_) std::this_thread::yield();
    for (;;) {
      if (acquired_) return true;
      if (blockedOnLock(tid_)) return acquired_;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Waits until the thread holds the lock (bounded, so a lock that is
  // never granted fails the test instead of hanging it).
  bool acquiresEventually() {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
      if (acquired_) return true;
    }
    return false;
  }
  // Releases the lock (once taken) and ends the thread.
  void finish() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      release_ = true;
    }
    cv_.notify_all();
    if (worker_.valid()) worker_.get();
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> aboutToLock_{false};
  std::atomic<bool> acquired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
  std::future<void> worker_;
};

// Whether a lock of `second` on another thread waits while `first` is held.
bool secondWaitsForFirst(const std::string& first, const std::string& second,
                         ostrel::LockMode firstMode = ostrel::LockMode::Exclusive,
                         ostrel::LockMode secondMode = ostrel::LockMode::Exclusive) {
  auto firstVc = ostrel::VaultcaseHandle::open(first);
  auto held = std::make_unique<ostrel::VaultcaseLock>(firstVc, firstMode);
  LockTaker other(second, secondMode);
  const bool waited = !other.acquiresWithoutWaiting();
  held.reset();
  EXPECT_TRUE(other.acquiresEventually());
  return waited;
}

TEST(VaultcaseLockTest, OnePathIsSerialised) {
  EXPECT_TRUE(secondWaitsForFirst("/lk/a/b", "/lk/a/b"));
}

TEST(VaultcaseLockTest, SpellingsOfOneDirectoryShareTheLock) {
  // Missing directories: the cleaned texts decide.
  EXPECT_TRUE(secondWaitsForFirst("/lk/c/d", "/lk/c/d/"));
  EXPECT_TRUE(secondWaitsForFirst("/lk/e//f", "/lk/e/./f"));

  // An existing directory: one lock however it is reached.
  testsupport::TempDir tmp;
  const std::string vc = tmp.sub("vc");
  ASSERT_EQ(mkdir(vc.c_str(), 0755), 0);
  ASSERT_EQ(symlink(vc.c_str(), tmp.sub("link").c_str()), 0);
  const std::string relative =
      std::filesystem::relative(vc, std::filesystem::current_path()).string();
  ASSERT_EQ(relative.front() == '/', false);
  for (const std::string& other : {tmp.sub("link"), tmp.sub("link/"), relative}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(ostrel::identityOfPath(other) == ostrel::identityOfPath(vc));
    EXPECT_TRUE(secondWaitsForFirst(vc, other));
    EXPECT_TRUE(secondWaitsForFirst(other, vc));
  }
}

TEST(VaultcaseLockTest, LockTakenBeforeTheDirectoryExistsIsReleasedUnderItsKey) {
  testsupport::TempDir tmp;
  const std::string vc = tmp.sub("vc");
  {
    auto handle = ostrel::VaultcaseHandle::open(vc);
    ostrel::VaultcaseLock lock(handle);
    EXPECT_FALSE(lock.id().byInode);
    ASSERT_EQ(mkdir(vc.c_str(), 0755), 0);  // as POST "/:id/init" does
  }
  // Gone again, the text names the same lock: it must have been released.
  ASSERT_EQ(rmdir(vc.c_str()), 0);
  LockTaker again(vc, ostrel::LockMode::Exclusive);
  EXPECT_TRUE(again.acquiresEventually());
}

TEST(VaultcaseLockTest, ReadersShareAndWritersExcludeThem) {
  using ostrel::LockMode;
  EXPECT_FALSE(secondWaitsForFirst("/lk/r/1", "/lk/r/1/", LockMode::Shared, LockMode::Shared));
  EXPECT_TRUE(secondWaitsForFirst("/lk/r/2", "/lk/r/2", LockMode::Shared, LockMode::Exclusive));
  EXPECT_TRUE(secondWaitsForFirst("/lk/r/3", "/lk/r/3", LockMode::Exclusive, LockMode::Shared));
}

TEST(VaultcaseLockTest, WaitingWriterGoesBeforeNewReaders) {
  auto w = ostrel::VaultcaseHandle::open("/lk/w");
  auto firstReader = std::make_unique<ostrel::VaultcaseLock>(w, ostrel::LockMode::Shared);
  LockTaker writer("/lk/w", ostrel::LockMode::Exclusive);
  ASSERT_FALSE(writer.acquiresWithoutWaiting());
  // The writer is queued behind the reader: a new reader must queue too.
  LockTaker reader("/lk/w", ostrel::LockMode::Shared);
  EXPECT_FALSE(reader.acquiresWithoutWaiting());

  firstReader.reset();
  EXPECT_TRUE(writer.acquiresEventually());
  EXPECT_FALSE(reader.acquired());  // the writer holds it
  writer.finish();
  EXPECT_TRUE(reader.acquiresEventually());
}

TEST(VaultcaseLockTest, DifferentPathsDoNotWait) {
  EXPECT_FALSE(secondWaitsForFirst("/lk/g/h", "/lk/g/i"));
}

TEST(VaultcaseLockTest, UnlockWithoutLockReleasesNothing) {
  // Held by this test: a stray release of a vaultcase that was never locked
  // must not let a second taker in.
  testsupport::TempDir tmp;
  const std::string never = tmp.sub("never-locked");  // a text no run has locked
  auto heldVc = ostrel::VaultcaseHandle::open("/lk/held");
  auto held = std::make_unique<ostrel::VaultcaseLock>(heldVc);
  ostrel::unlockVaultcase(ostrel::identityOfPath(never));
  LockTaker other("/lk/held", ostrel::LockMode::Exclusive);
  EXPECT_FALSE(other.acquiresWithoutWaiting());
  held.reset();
  EXPECT_TRUE(other.acquiresEventually());
  // And the stray release left nothing behind: the vaultcase locks both ways.
  EXPECT_TRUE(secondWaitsForFirst(never, never));
  EXPECT_FALSE(
      secondWaitsForFirst(never, never, ostrel::LockMode::Shared, ostrel::LockMode::Shared));
}

TEST(VaultcaseLockTest, ManyThreadsExcludeEachOther) {
  int inside = 0, maxInside = 0, total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto vc = ostrel::VaultcaseHandle::open(t % 2 == 0 ? "/lk/many" : "/lk/many/");
        ostrel::VaultcaseLock lock(vc);
        ++inside;
        maxInside = std::max(maxInside, inside);
        ++total;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(total, 4000);
}

// Readers on many threads at once, writers among them: a writer is never
// inside with a reader or another writer, and every reader gets in.
TEST(VaultcaseLockTest, ReadersAndWritersNeverOverlap) {
  std::atomic<int> readers{0}, writers{0}, overlaps{0}, reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const bool writer = t % 4 == 0;
      for (int i = 0; i < 2000; ++i) {
        auto vc = ostrel::VaultcaseHandle::open("/lk/mixed");
        ostrel::VaultcaseLock lock(vc, writer ? ostrel::LockMode::Exclusive : ostrel::LockMode::Shared);
        if (writer) {
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++overlaps;
          writers.fetch_sub(1);
        } else {
          readers.fetch_add(1);
          if (writers.load() != 0) ++overlaps;
          readers.fetch_sub(1);
          ++reads;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(reads.load(), 6 * 2000);
}

}  // namespace
