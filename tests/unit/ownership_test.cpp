#include "ostrel/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/protected_dir.h"
#include "support/temp_dir.h"

namespace {

const testsupport::ProtectedMetadataDir protectMetadata;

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
  static struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  testsupport::TempDir tmp_;
  std::string vc_, meta_;
};

TEST_F(FixPermissionsTest, FileAndDirectoryTakeTheVaultcaseOwner) {
  testsupport::writeFile(meta_ + "/orders", "x");
  testsupport::writeFile(meta_ + "/inside", "x");
  ASSERT_FALSE(ostrel::fixPermissions(vc_, meta_ + "/orders"));
  EXPECT_EQ(lstatOf(meta_ + "/orders").st_uid, 65534u);
  EXPECT_EQ(lstatOf(meta_ + "/orders").st_gid, 65533u);

  ASSERT_FALSE(ostrel::fixPermissions(vc_, meta_));
  EXPECT_EQ(lstatOf(meta_).st_uid, 65534u);
  EXPECT_EQ(lstatOf(meta_ + "/inside").st_uid, 0u) << "contents are not descended into";
}

TEST_F(FixPermissionsTest, MissingReferenceLeavesTargetAlone) {
  testsupport::writeFile(meta_ + "/orders", "x");
  hxutil::Error err = ostrel::fixPermissions(tmp_.sub("nope"), meta_ + "/orders");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), ENOENT);
  EXPECT_EQ(err.text(), "stat " + tmp_.sub("nope") + ": no such file or directory");
  EXPECT_EQ(lstatOf(meta_ + "/orders").st_uid, 0u);
}

TEST_F(FixPermissionsTest, PlantedLinksNeverGiveAwayTheirTarget) {
  const std::string victim = tmp_.sub("victim");
  testsupport::writeFile(victim, "x");
  // A link in the metadata directory: only the link itself may change.
  ASSERT_EQ(symlink(victim.c_str(), (meta_ + "/orders").c_str()), 0);
  (void)ostrel::fixPermissions(vc_, meta_ + "/orders");  // only what it touches matters
  EXPECT_EQ(lstatOf(victim).st_uid, 0u);

  // The metadata directory itself replaced by a link: refused.
  const std::string elsewhere = tmp_.sub("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  testsupport::writeFile(elsewhere + "/orders", "x");
  const std::string vc2 = tmp_.sub("vc2");
  ASSERT_EQ(mkdir(vc2.c_str(), 0755), 0);
  ASSERT_EQ(chown(vc2.c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (vc2 + "/metadata2").c_str()), 0);
  hxutil::Error err = ostrel::fixPermissions(vc2, vc2 + "/metadata2/orders");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.code() == ELOOP || err.code() == ENOTDIR) << err.text();
  EXPECT_EQ(lstatOf(elsewhere + "/orders").st_uid, 0u);
}

}  // namespace
