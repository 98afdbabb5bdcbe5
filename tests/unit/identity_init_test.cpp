// Vaultcase initialisation with the handler called directly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/fs.h"
#include "ostrel/handlers.h"
#include "ostrel/identity.h"
#include "ostrel/layout.h"
#include "ostrel/service_log.h"
#include "ostrel/util/keys.h"
#include "support/fault_fs.h"
#include "support/identity_fixture.h"
#include "support/service_process.h"

namespace {

namespace fsys = std::filesystem;
using hxutil::FsOp;
using namespace testsupport;

TEST_F(IdentityTest, InitCreatesMissingParentsAndWritesTheIdentifierExactly) {
  const std::string vcPath = dir_.sub("a/b/vc");
  auto out = init(vcPath, "vc-01");
  ASSERT_FALSE(out.err) << out.err->message;
  EXPECT_EQ(out.resp.body, "");
  EXPECT_TRUE(out.log.empty());
  for (const auto& d : {dir_.sub("a"), dir_.sub("a/b"), vcPath, vcPath + "/metadata2"}) {
    auto st = statOf(d);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  EXPECT_EQ(slurp(vcPath + "/metadata2/id"), "vc-01");
  auto st = statOf(vcPath + "/metadata2/id");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(fsys::exists(vcPath + "/metadata2/" + ostrel::kIdTempName));

  // A trailing "/" on the header names the same metadata directory.
  auto again = init(vcPath + "/", "other");
  EXPECT_FALSE(again.err);
  EXPECT_EQ(slurp(vcPath + "/metadata2/id"), "vc-01");
}

TEST_F(IdentityTest, InitGivesMetadataTheVaultcaseOwnerButKeepsTheIdentifierOurs) {
  fsys::create_directories(vc());
  ASSERT_EQ(::chown(vc().c_str(), 65534, 65534), 0);
  auto out = init(vc(), "owned");
  ASSERT_FALSE(out.err) << out.err->message;
  auto md = statOf(meta());
  EXPECT_EQ(md.st_uid, 65534u);
  EXPECT_EQ(md.st_gid, 65534u);
  EXPECT_EQ(md.st_mode & 07777, 0700u);
  auto id = statOf(idFile());
  EXPECT_EQ(id.st_uid, ::geteuid());
  EXPECT_EQ(id.st_gid, ::getegid());
  EXPECT_EQ(id.st_mode & 07777, 0600u);
}

TEST_F(IdentityTest, InitOnExistingMetadataSucceedsWithoutWriting) {
  struct Case {
    const char* name;
    std::function<void(IdentityTest&)> setup;
  };
  const std::vector<Case> cases = {
      {"identified", [](IdentityTest& t) { t.makeIdentified("old"); }},
      {"directory without id", [](IdentityTest& t) { fsys::create_directories(t.meta()); }},
      {"regular file",
       [](IdentityTest& t) {
         fsys::create_directories(t.vc());
         writeFile(t.meta(), "not a directory");
       }},
      {"link to a directory",
       [](IdentityTest& t) {
         fsys::create_directories(t.vc());
         fsys::create_directories(t.dir_.sub("elsewhere"));
         fsys::create_directory_symlink(t.dir_.sub("elsewhere"), t.meta());
       }},
  };
  for (const auto& c : cases) {
    fsys::remove_all(vc());
    fsys::remove_all(dir_.sub("elsewhere"));
    c.setup(*this);
    auto out = init(vc(), "new");
    EXPECT_FALSE(out.err) << c.name;
    EXPECT_TRUE(out.log.empty()) << c.name;
    if (std::string(c.name) == "identified") {
      EXPECT_EQ(slurp(idFile()), "old");
    } else {
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(idFile()))) << c.name;
    }
    EXPECT_FALSE(fsys::exists(dir_.sub("elsewhere/id"))) << c.name;
  }
}

TEST_F(IdentityTest, InitOnAVaultcasePathThatIsAFileFailsTheCheck) {
  writeFile(vc(), "file");
  auto out = init(vc(), "tag7");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->code, 500);
  const std::string expected = "Failed to check for existing metadata (" + meta() +
                               ") - stat " + meta() + ": not a directory";
  EXPECT_EQ(out.err->message, expected);
  EXPECT_EQ(out.err->error.text(), "stat " + meta() + ": not a directory");
  ASSERT_EQ(out.log.size(), 1u);
  EXPECT_EQ(out.log[0], "[tag7] - " + expected);
}

TEST_F(IdentityTest, InitFailuresAnswerWithTheirTextsAndLeaveNoTemporaryFile) {
  struct Case {
    const char* name;
    FsOp op;
    std::string pathPart;  // relative to the test directory
    std::string prefix;    // "" when the request still succeeds
    bool metadataStays;
    size_t nth = 1;        // which matching call fails
    bool vcExists = false;  // the vaultcase directory is there before
  };
  const std::vector<Case> cases = {
      {"status", FsOp::Stat, "/vc/metadata2", "Failed to check for existing metadata (", false, 1,
       true},
      {"mkdir", FsOp::Mkdir, "/vc/metadata2", "Failed to create metadata directory (", false},
      {"mkdir vaultcase", FsOp::Mkdir, "/vc", "Failed to create metadata directory (", false},
      {"sync new metadata", FsOp::SyncDir, "/vc/metadata2", "Failed to create metadata directory (",
       true},
      {"sync vaultcase", FsOp::SyncDir, "/vc", "Failed to create metadata directory (", true, 2},
      {"sync vaultcase parent", FsOp::SyncDir, "", "Failed to create metadata directory (", true,
       3},
      {"open temp", FsOp::Open, ostrel::kIdTempName, "Failed to write vaultcase ID to metadata (",
       true},
      {"write temp", FsOp::Write, ostrel::kIdTempName,
       "Failed to write vaultcase ID to metadata (", true},
      {"fsync temp", FsOp::Fsync, ostrel::kIdTempName,
       "Failed to write vaultcase ID to metadata (", true},
      {"rename", FsOp::Rename, ostrel::kIdTempName, "Failed to write vaultcase ID to metadata (",
       true},
      {"sync metadata", FsOp::SyncDir, "/vc/metadata2",
       "Failed to write vaultcase ID to metadata (", true, 2},
  };
  for (const auto& c : cases) {
    fsys::remove_all(vc());
    if (c.vcExists) fsys::create_directories(vc());
    FaultFs f;
    std::string part = c.pathPart.empty() || c.pathPart[0] != '/' ? c.pathPart
                                                                   : dir_.path() + c.pathPart;
    f.failOp(c.op, EIO, part, c.nth);
    HandlerOutcome out;
    {
      ScopedFileSystem use(f);
      out = init(vc(), "tagged");
    }
    ASSERT_TRUE(f.injected()) << c.name;
    ASSERT_TRUE(out.err) << c.name;
    EXPECT_EQ(out.err->code, 500) << c.name;
    EXPECT_EQ(out.err->message.rfind(c.prefix + meta() + ") - ", 0), 0u)
        << c.name << ": " << out.err->message;
    EXPECT_NE(out.err->message.find("input/output error"), std::string::npos) << c.name;
    ASSERT_EQ(out.log.size(), 1u) << c.name;
    EXPECT_EQ(out.log[0], "[tagged] - " + out.err->message) << c.name;
    EXPECT_EQ(fsys::exists(meta()), c.metadataStays) << c.name;
    EXPECT_FALSE(fsys::exists(tmpFile())) << c.name;
    if (std::string(c.name) != "sync metadata") {
      EXPECT_FALSE(fsys::exists(idFile())) << c.name;
    }
  }
  // After a failed identifier write the metadata directory stays without an
  // identifier, and a repeated init does not repair it.
  fsys::remove_all(vc());
  FaultFs f;
  f.failOp(FsOp::Open, ENOSPC, ostrel::kIdTempName);
  {
    ScopedFileSystem use(f);
    ASSERT_TRUE(init(vc(), "first").err);
  }
  EXPECT_FALSE(init(vc(), "second").err);
  EXPECT_FALSE(fsys::exists(idFile()));
  auto get = getId(vc());
  ASSERT_TRUE(get.err);
  EXPECT_EQ(get.err->code, 500);
}

TEST_F(IdentityTest, InitOwnershipFailureIsOnlyLogged) {
  FaultFs f;
  f.failOp(FsOp::Chown, EPERM, "metadata2");
  HandlerOutcome out;
  {
    ScopedFileSystem use(f);
    out = init(vc(), "x1");
  }
  ASSERT_FALSE(out.err) << out.err->message;
  ASSERT_EQ(out.log.size(), 1u);
  EXPECT_EQ(out.log[0], "[x1] - Failed to update ownership of new metadata directory (" + meta() +
                            ") - chown " + meta() + ": operation not permitted");
  EXPECT_EQ(slurp(idFile()), "x1");
}

// Every directory the init creates, and the existing one above the topmost,
// is forced to disk before the identifier is written into it.
TEST_F(IdentityTest, InitForcesTheNewEntriesToDiskBeforeAnswering) {
  struct Case {
    const char* name;
    std::string vcPath;
    std::vector<std::string> existing;  // made before the init
    std::vector<std::string> made;      // top first
    std::vector<std::string> synced;    // before the identifier's rename
  };
  const std::string deep = dir_.sub("a/b/vc");
  const std::vector<Case> cases = {
      {"vaultcase exists", vc(), {vc()}, {}, {vc() + "/metadata2", vc()}},
      {"vaultcase new", vc(), {}, {vc()}, {vc() + "/metadata2", vc(), dir_.path()}},
      {"parents new",
       deep,
       {dir_.sub("a")},
       {dir_.sub("a/b"), deep},
       {deep + "/metadata2", deep, dir_.sub("a/b"), dir_.sub("a")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(dir_.sub("a"));
    fsys::remove_all(vc());
    for (const auto& d : c.existing) fsys::create_directories(d);
    FaultFs f;
    {
      ScopedFileSystem use(f);
      ASSERT_FALSE(init(c.vcPath, "durable").err);
    }
    std::vector<std::string> seen;
    for (const auto& call : f.calls()) {
      if (call.op == FsOp::Mkdir) seen.push_back("mkdir " + call.path);
      if (call.op == FsOp::SyncDir) seen.push_back("sync " + call.path);
      if (call.op == FsOp::Rename) seen.push_back("rename");
    }
    std::vector<std::string> expected;
    for (const auto& d : c.made) expected.push_back("mkdir " + d);
    expected.push_back("mkdir " + c.vcPath + "/metadata2");
    for (const auto& d : c.synced) expected.push_back("sync " + d);
    expected.push_back("rename");
    expected.push_back("sync " + c.vcPath + "/metadata2");
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
