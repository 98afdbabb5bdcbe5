/*
 * Checks that the ownership call gives an opened file or directory the uid and gid of the
 * vaultcase directory as it was when the handle was opened, and does not recurse into directory
 * contents. It also checks that a vaultcase that does not exist leaves the target unchanged and
 * reports ENOENT. The fixture runs only as root and hands the vaultcase to other ids, so any
 * change of owner is visible.
 */
#include "ostrel/store/ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/store/vaultcase.h"
#include "support/files.h"
#include "support/protected_dir.h"
#include "support/temp_dir.h"

namespace {

const testsupport::ProtectedMetadataDir protectMetadata;

// Closes the descriptor when the test scope ends, so an ASSERT that returns early does not leak
// it; -1 means nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

class FixPermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    vc_ = tmp_.sub("vc");
    meta_ = vc_ + "/metadata2";
    ASSERT_EQ(mkdir(vc_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(meta_.c_str(), 0700), 0);
    // Only vc_ changes owner; meta_ and the files made in it stay uid 0, so any 65534 seen later
    // was set by the call under test.
    ASSERT_EQ(chown(vc_.c_str(), 65534, 65533), 0);
  }
  // Uses lstat so a symlink at the path is reported as itself. EXPECT is used because the function
  // returns a value; a failed lstat yields the zero-filled struct.
  static struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  testsupport::TempDir tmp_;
  std::string vc_, meta_;
};

TEST_F(FixPermissionsTest, TheOpenedFileTakesTheHeldVaultcasesOwner) {
  testsupport::writeFile(meta_ + "/orders", "x");
  testsupport::writeFile(meta_ + "/inside", "x");
  auto vc = ostrel::VaultcaseHandle::open(vc_);
  Fd orders{::open((meta_ + "/orders").c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_FALSE(ostrel::fixPermissions(vc, orders.fd, meta_ + "/orders"));
  EXPECT_EQ(lstatOf(meta_ + "/orders").st_uid, 65534u);
  EXPECT_EQ(lstatOf(meta_ + "/orders").st_gid, 65533u);

  ASSERT_FALSE(ostrel::fixPermissions(vc, vc.metadataFd(), meta_));
  EXPECT_EQ(lstatOf(meta_).st_uid, 65534u);
  EXPECT_EQ(lstatOf(meta_ + "/inside").st_uid, 0u) << "contents are not descended into";

  // The owner is the held directory's: a directory swapped in at the text
  // since does not count.
  ASSERT_EQ(::rename(vc_.c_str(), tmp_.sub("moved").c_str()), 0);
  // The new directory at the old path is root-owned, so the 65534 below can only come from the
  // directory the handle already holds.
  ASSERT_EQ(mkdir(vc_.c_str(), 0755), 0);
  testsupport::writeFile(tmp_.sub("other"), "x");
  Fd other{::open(tmp_.sub("other").c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_FALSE(ostrel::fixPermissions(vc, other.fd, tmp_.sub("other")));
  EXPECT_EQ(lstatOf(tmp_.sub("other")).st_uid, 65534u);
}

TEST_F(FixPermissionsTest, MissingVaultcaseLeavesTargetAlone) {
  testsupport::writeFile(meta_ + "/orders", "x");
  // Opening the handle on an absent path does not fail here; the error appears only at the call
  // below.
  auto vc = ostrel::VaultcaseHandle::open(tmp_.sub("nope"));
  Fd orders{::open((meta_ + "/orders").c_str(), O_RDONLY | O_CLOEXEC)};
  hxutil::Error err = ostrel::fixPermissions(vc, orders.fd, meta_ + "/orders");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), ENOENT);
  EXPECT_EQ(err.text(), "stat " + tmp_.sub("nope") + ": no such file or directory");
  EXPECT_EQ(lstatOf(meta_ + "/orders").st_uid, 0u);
}

}  // namespace
