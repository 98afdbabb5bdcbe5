#include "ostrel/vaultcase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;

enum class Expect { Wait, NoWait };

// Locks `second` on another thread while `first` is held; reports whether
// the second lock was still waiting when `first` was released. A lock that
// truly waits is never granted, so the window only has to be long enough
// for a free lock to be granted on a loaded machine: short when a wait is
// expected, generous when none is.
bool secondWaitsForFirst(const std::string& first, const std::string& second, Expect expect,
                         ostrel::LockMode firstMode = ostrel::LockMode::Exclusive,
                         ostrel::LockMode secondMode = ostrel::LockMode::Exclusive) {
  auto lock = [](const std::string& path, ostrel::LockMode mode) {
    if (mode == ostrel::LockMode::Shared) {
      ostrel::lockVaultcaseShared(path);
    } else {
      ostrel::lockVaultcase(path);
    }
  };
  lock(first, firstMode);
  std::atomic<bool> acquired{false};
  auto other = std::async(std::launch::async, [&] {
    lock(second, secondMode);
    acquired = true;
    ostrel::unlockVaultcase(second);
  });
  const auto window = expect == Expect::Wait ? 300ms : 20000ms;
  bool finishedWhileHeld = other.wait_for(window) == std::future_status::ready;
  ostrel::unlockVaultcase(first);
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(acquired);
  return !finishedWhileHeld;
}

TEST(VaultcaseLockTest, OnePathIsSerialised) {
  EXPECT_TRUE(secondWaitsForFirst("/lk/a/b", "/lk/a/b", Expect::Wait));
}

TEST(VaultcaseLockTest, SpellingsOfOneDirectoryShareTheLock) {
  EXPECT_TRUE(secondWaitsForFirst("/lk/c/d", "/lk/c/d/", Expect::Wait));
  EXPECT_TRUE(secondWaitsForFirst("/lk/e//f", "/lk/e/./f", Expect::Wait));
}

TEST(VaultcaseLockTest, ReadersShareAndWritersExcludeThem) {
  using ostrel::LockMode;
  EXPECT_FALSE(secondWaitsForFirst("/lk/r/1", "/lk/r/1/", Expect::NoWait, LockMode::Shared,
                                   LockMode::Shared));
  EXPECT_TRUE(secondWaitsForFirst("/lk/r/2", "/lk/r/2", Expect::Wait, LockMode::Shared,
                                  LockMode::Exclusive));
  EXPECT_TRUE(secondWaitsForFirst("/lk/r/3", "/lk/r/3", Expect::Wait, LockMode::Exclusive,
                                  LockMode::Shared));
}

TEST(VaultcaseLockTest, WaitingWriterGoesBeforeNewReaders) {
  ostrel::lockVaultcaseShared("/lk/w");
  std::atomic<bool> writerAsking{false};
  auto writer = std::async(std::launch::async, [&] {
    writerAsking = true;
    ostrel::lockVaultcase("/lk/w");
    std::this_thread::sleep_for(100ms);
    ostrel::unlockVaultcase("/lk/w");
  });
  while (!writerAsking) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);  // the writer is queued behind the reader
  auto reader = std::async(std::launch::async, [&] {
    ostrel::lockVaultcaseShared("/lk/w");
    ostrel::unlockVaultcase("/lk/w");
  });
  // The new reader must not slip in while the writer waits.
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
  ostrel::unlockVaultcase("/lk/w");
  EXPECT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.wait_for(10s), std::future_status::ready);
}

TEST(VaultcaseLockTest, DifferentPathsDoNotWait) {
  EXPECT_FALSE(secondWaitsForFirst("/lk/g/h", "/lk/g/i", Expect::NoWait));
}

TEST(VaultcaseLockTest, UnlockWithoutLockIsHarmless) {
  ostrel::unlockVaultcase("/lk/never/locked");
  ostrel::VaultcaseLock held("/lk/scoped");
}

TEST(VaultcaseLockTest, ManyThreadsExcludeEachOther) {
  int inside = 0, maxInside = 0, total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        ostrel::VaultcaseLock lock(t % 2 == 0 ? "/lk/many" : "/lk/many/");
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

class FixPermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    vc_ = tmp_.sub("vc");
    meta_ = vc_ + "/metadata2";
    ASSERT_EQ(mkdir(vc_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(meta_.c_str(), 0700), 0);
    ASSERT_EQ(chown(vc_.c_str(), 65534, 65533), 0);
  }
  static void touch(const std::string& path) { std::ofstream(path) << "x"; }
  static struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  testsupport::TempDir tmp_;
  std::string vc_, meta_;
};

TEST_F(FixPermissionsTest, FileAndDirectoryTakeTheVaultcaseOwner) {
  touch(meta_ + "/orders");
  touch(meta_ + "/inside");
  ASSERT_FALSE(ostrel::fixPermissions(vc_, meta_ + "/orders"));
  EXPECT_EQ(lstatOf(meta_ + "/orders").st_uid, 65534u);
  EXPECT_EQ(lstatOf(meta_ + "/orders").st_gid, 65533u);

  ASSERT_FALSE(ostrel::fixPermissions(vc_, meta_));
  EXPECT_EQ(lstatOf(meta_).st_uid, 65534u);
  EXPECT_EQ(lstatOf(meta_ + "/inside").st_uid, 0u) << "contents are not descended into";
}

TEST_F(FixPermissionsTest, MissingReferenceLeavesTargetAlone) {
  touch(meta_ + "/orders");
  hxutil::Error err = ostrel::fixPermissions(tmp_.sub("nope"), meta_ + "/orders");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), ENOENT);
  EXPECT_EQ(err.text(), "stat " + tmp_.sub("nope") + ": no such file or directory");
  EXPECT_EQ(lstatOf(meta_ + "/orders").st_uid, 0u);
}

TEST_F(FixPermissionsTest, PlantedLinksNeverGiveAwayTheirTarget) {
  const std::string victim = tmp_.sub("victim");
  touch(victim);
  // A link in the metadata directory: only the link itself may change.
  ASSERT_EQ(symlink(victim.c_str(), (meta_ + "/orders").c_str()), 0);
  ostrel::fixPermissions(vc_, meta_ + "/orders");
  EXPECT_EQ(lstatOf(victim).st_uid, 0u);

  // The metadata directory itself replaced by a link: refused.
  const std::string elsewhere = tmp_.sub("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  touch(elsewhere + "/orders");
  const std::string vc2 = tmp_.sub("vc2");
  ASSERT_EQ(mkdir(vc2.c_str(), 0755), 0);
  ASSERT_EQ(chown(vc2.c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (vc2 + "/metadata2").c_str()), 0);
  hxutil::Error err = ostrel::fixPermissions(vc2, vc2 + "/metadata2/orders");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.code() == ELOOP || err.code() == ENOTDIR) << err.text();
  EXPECT_EQ(lstatOf(elsewhere + "/orders").st_uid, 0u);
}

class NoBody : public hxutil::BodyReader {
 public:
  hxutil::Result<size_t> read(char*, size_t) override { return {0, {}}; }
  void close() override {}
};

TEST(VaultcasePathHeaderTest, AbsentOrEmptyIsA400) {
  NoBody body;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
    std::string path;
  };
  const std::vector<Case> cases = {
      {{}, false, ""},
      {{{"VaultcasePath", ""}}, false, ""},
      {{{"Other", "/srv/vc"}}, false, ""},
      {{{"vaultcasepath", " /srv/vc/ "}}, true, " /srv/vc/ "},
      {{{"VaultcasePath", "/a"}, {"VaultcasePath", "/b"}}, true, "/a"},
  };
  for (const auto& c : cases) {
    hxutil::Request req;
    req.body = &body;
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    std::string vcPath = "unchanged";
    hxutil::AppErrorPtr err = ostrel::requireVaultcasePath(req, vcPath);
    if (c.ok) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(vcPath, c.path);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->code, 400);
      EXPECT_EQ(err->message, "Missing 'VaultcasePath' header for request");
      EXPECT_FALSE(err->error);
      EXPECT_EQ(vcPath, "unchanged");
    }
  }
}

}  // namespace
