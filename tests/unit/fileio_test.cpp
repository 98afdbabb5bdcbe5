#include "ostrel/encryption/fileio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <sstream>

#include <gtest/gtest.h>

#include "ostrel/store/contexts.h"
#include "ostrel/limits.h"
#include "ostrel/options.h"
#include "ostrel/encryption/keys.h"
#include "ostrel/store/vaultcase.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/protected_dir.h"
#include "support/service_log_capture.h"
#include "support/service_process.h"
#include "support/vaultcase_calls.h"

namespace {

const testsupport::ProtectedMetadataDir protectMetadata;

using hxutil::FsOp;
using testsupport::slurp;

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel::clearEncryptionKeys();
    vc_ = tmp_.sub("vc");
    ASSERT_EQ(mkdir(vc_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((vc_ + "/metadata2").c_str(), 0700), 0);
    file_ = vc_ + "/metadata2/orders";
  }
  void TearDown() override { ostrel::clearEncryptionKeys(); }

  // One request's handle, opened under the file system in force and the
  // key registered now.
  ostrel::VaultcaseHandle open() const { return ostrel::VaultcaseHandle::open(vc_); }
  // What a later request reads back.
  hxutil::Result<std::string> readBack(const std::string& path) const {
    auto vc = open();
    return ostrel::readFile(vc, path);
  }

  testsupport::TempDir tmp_;
  std::string vc_, file_;
};

TEST_F(FileIoTest, WithoutKeyBytesPassUnchanged) {
  const std::string data = std::string("[\n\t\"a\xff\"\n]") + std::string(1, '\0');
  auto vc = open();
  ASSERT_FALSE(ostrel::writeAndSync(vc, file_, data, {}));
  EXPECT_EQ(slurp(file_), data);
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto read : {ostrel::readFile(vc, file_), readBack(file_)}) {
    ASSERT_FALSE(read.err) << read.err.text();
    EXPECT_EQ(read.value, data);
  }

  // A shorter replacement leaves nothing of the longer file.
  ASSERT_FALSE(ostrel::writeAndSync(vc, file_, "x", {}));
  EXPECT_EQ(slurp(file_), "x");
  EXPECT_NE(access((file_ + ".tmp").c_str(), F_OK), 0);
}

TEST_F(FileIoTest, ExistingFileKeepsItsModeWhenAsked) {
  std::ofstream(file_) << "old";
  ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
  auto vc = open();
  ASSERT_FALSE(
      ostrel::writeAndSync(vc, file_, "new", {.keep = hxutil::KeepOwnerAndMode::FromTarget}));
  EXPECT_EQ(slurp(file_), "new");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A temporary file left by an interrupted replacement is made afresh (the
// O_EXCL create finds it, removes it and creates the file again): a
// leftover's mode and a leftover link do not carry over, and one that
// cannot be removed fails with the removal's error and leaves the target.
TEST_F(FileIoTest, ReplaceStartsOverALeftoverTemporaryFile) {
  const std::string tmp = file_ + "#new.backup";
  const std::string outside = tmp_.sub("outside");
  struct Case {
    const char* what;
    std::function<void()> leave;
    std::string error;  // empty: the replacement succeeds
  };
  const std::vector<Case> cases = {
      {"nothing left", [] {}, ""},
      {"a file with another mode",
       [&] {
         std::ofstream(tmp) << "half a list";
         ASSERT_EQ(chmod(tmp.c_str(), 0666), 0);
       },
       ""},
      {"a link", [&] { ASSERT_EQ(symlink(outside.c_str(), tmp.c_str()), 0); }, ""},
      {"a directory that is not empty",
       [&] {
         ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
         std::ofstream(tmp + "/x") << "x";
       },
       "remove " + tmp + ": directory not empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(tmp);
    std::ofstream(file_, std::ios::trunc) << "old";
    c.leave();
    auto vc = open();
    hxutil::ReplaceResult r =
        ostrel::writeAndSync(vc, file_, "new", {.tmpPath = tmp, .syncDir = false});
    EXPECT_EQ(r.err.text(), c.error);
    EXPECT_EQ(slurp(file_), c.error.empty() ? "new" : "old");
    if (c.error.empty()) {
      struct stat st {};
      ASSERT_EQ(lstat(file_.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    }
  }
  EXPECT_NE(access(outside.c_str(), F_OK), 0);
}

TEST_F(FileIoTest, UnderAKeyFilesAreSealed) {
  ostrel::setEncryptionKey(vc_, std::string(32, 'k'));
  const std::string data = "[\n\t\"secret\"\n]";
  auto vc = open();
  ASSERT_FALSE(ostrel::writeAndSync(vc, file_, data, {}));
  std::string first = slurp(file_);
  EXPECT_EQ(first.size(), data.size() + 28);
  EXPECT_EQ(first.find("secret"), std::string::npos);
  ASSERT_FALSE(ostrel::writeAndSync(vc, file_, data, {}));
  EXPECT_NE(slurp(file_), first) << "fresh nonce per write";
  auto [read, err] = readBack(file_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(read, data);

  // A plain file (even a short one) does not authenticate.
  std::ofstream(vc_ + "/metadata2/id") << "abc";
  EXPECT_EQ(readBack(vc_ + "/metadata2/id").err.text(), "cipher: message authentication failed");
  // A missing file is still reported as missing.
  auto missing = readBack(vc_ + "/metadata2/none");
  EXPECT_TRUE(missing.err.isNotExist()) << missing.err.text();
  EXPECT_EQ(missing.err.text(), "open " + vc_ + "/metadata2/none: no such file or directory");
}

TEST_F(FileIoTest, CipherFailureLeavesTheFileUntouched) {
  std::ofstream(file_) << "before";
  ostrel::setEncryptionKey(vc_, std::string(7, 'k'));
  auto vc = open();
  hxutil::ReplaceResult r = ostrel::writeAndSync(vc, file_, "after", {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "crypto/aes: invalid key size 7");
  EXPECT_EQ(r.failedAt, hxutil::ReplaceStep::Prepare);
  ostrel::clearEncryptionKeys();
  EXPECT_EQ(slurp(file_), "before");
  EXPECT_NE(access((file_ + ".tmp").c_str(), F_OK), 0);
}

TEST_F(FileIoTest, FileSystemFailuresComeBackUnchanged) {
  const std::string tmp = file_ + ".tmp";
  struct Case {
    FsOp op;
    const char* where;  // a part of the failed call's path
    int err;
    std::string text;
    std::string left;  // what the target holds afterwards
  };
  const std::vector<Case> cases = {
      {FsOp::Open, "orders", ENOSPC, "open " + tmp + ": no space left on device", "old"},
      {FsOp::Write, "orders", EIO, "write " + tmp + ": input/output error", "old"},
      {FsOp::Fsync, "orders", EIO, "sync " + tmp + ": input/output error", "old"},
      {FsOp::Rename, "orders", EIO, "rename " + tmp + " " + file_ + ": input/output error", "old"},
      {FsOp::SyncDir, "metadata2", EIO, "sync " + vc_ + "/metadata2: input/output error", "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file_, std::ios::trunc) << "old";
    testsupport::FaultFs f;
    f.failOp(c.op, c.err, c.where);
    testsupport::ScopedFileSystem use(f);
    auto vc = open();
    hxutil::Error err = ostrel::writeAndSync(vc, file_, "data", {}).err;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), c.err);
    EXPECT_EQ(err.text(), c.text);
    EXPECT_EQ(slurp(file_), c.left);
  }
  testsupport::FaultFs f;
  f.shortWrite(0, "orders");
  testsupport::ScopedFileSystem use(f);
  auto vc = open();
  EXPECT_EQ(ostrel::writeAndSync(vc, file_, "data", {}).err.text(),
            "Failed to write all bytes of context to file");
}

TEST_F(FileIoTest, PartialWritesAreContinued) {
  testsupport::FaultFs f;
  f.shortWrite(3, "orders", 1, true);
  testsupport::ScopedFileSystem use(f);
  auto vc = open();
  ASSERT_FALSE(ostrel::writeAndSync(vc, file_, "0123456789", {}));
  EXPECT_EQ(slurp(file_), "0123456789");
}

// Every context reader is capped without naming a cap: a FIFO or a file
// larger than any update could write is a read failure that is logged, and
// the load falls back to the next file.
TEST_F(FileIoTest, HostileContextFilesFallBackToTheBackups) {
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  const std::string backup = file_ + ".backup";
  ASSERT_EQ(ostrel::options().keepHistory, 1);
  const uint64_t cap = ostrel::contextFileCap();
  std::ofstream(backup).close();
  ASSERT_EQ(::truncate(backup.c_str(), static_cast<off_t>(cap + 1)), 0);
  std::ofstream(file_ + ".backup2", std::ios::binary) << "[\n\t\"kept\"\n]";

  testsupport::ServiceLogCapture capture;
  auto [list, err] = testsupport::loadContext(vc_, "orders");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(list, ostrel::RevisionList{"kept"});
  const std::string prefix = "[SYSTEM] - " + vc_ + " - Failed to read context '";
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                prefix + "orders': read " + file_ + ": not a regular file",
                prefix + "orders.backup': read " + backup + ": file too large"}));
}

// The largest context file an update can write: per revision the largest
// body with each byte written as six (\u00xx, \ufffd), a tab, two quotes, a
// comma and a line feed; per file the brackets, a line feed and the cipher
// envelope's nonce and tag.
TEST_F(FileIoTest, ContextFileCapFollowsKeepHistory) {
  ASSERT_EQ(ostrel::kMaxContextBody, 64u << 20);
  struct Case {
    int64_t keepHistory;
    uint64_t cap;
  };
  for (const Case& c : {Case{1, 402653220}, Case{2, 805306409},
                        Case{int64_t{1} << 40, hxutil::FileSystem::kNoSizeLimit}}) {
    ostrel::options().keepHistory = c.keepHistory;
    EXPECT_EQ(ostrel::contextFileCap(), c.cap) << c.keepHistory;
  }
  ostrel::options().keepHistory = 1;
}

}  // namespace
