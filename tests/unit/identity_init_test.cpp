// Vaultcase initialisation with the handler called directly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/fs/fs.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/store/identity.h"
#include "ostrel/store/layout.h"
#include "ostrel/service_log.h"
#include "ostrel/encryption/keys.h"
#include "support/fault_fs.h"
#include "support/identity_fixture.h"
#include "support/protected_dir.h"
#include "support/service_process.h"

namespace {

namespace fsys = std::filesystem;
using hxutil::FsOp;
using namespace testsupport;

// The service's no-link policy, as it names its metadata directory at start.
const ProtectedMetadataDir protectMetadata;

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

// The vaultcase directory is handed to uid and gid 65534 before the init, so the checks can tell
// the metadata directory, which takes the vaultcase's owner and group, apart from the identifier
// file, which keeps the effective uid and gid of the test process and mode 0600.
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

// Each setup leaves some entry named "metadata2". A directory, a regular file or a link to a
// directory all count as existing, so the init answers without error or log line and writes
// nothing.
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
  // Both the vaultcase and "elsewhere" are removed first, so one case's leftovers cannot satisfy
  // the next case's checks.
  for (const auto& c : cases) {
    fsys::remove_all(vc());
    fsys::remove_all(dir_.sub("elsewhere"));
    c.setup(*this);
    auto out = init(vc(), "new");
    EXPECT_FALSE(out.err) << c.name;
    EXPECT_TRUE(out.log.empty()) << c.name;
    // Only the identified case has an identifier file, and it must still read "old", not the "new"
    // passed to this init.
    if (std::string(c.name) == "identified") {
      EXPECT_EQ(slurp(idFile()), "old");
    } else {
      // symlink_status makes even a dangling link at the identifier path count as present. For the
      // regular-file case the path runs through a file, so nothing can exist there.
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(idFile()))) << c.name;
    }
    // For the link case this shows the init never wrote through the link into its target.
    EXPECT_FALSE(fsys::exists(dir_.sub("elsewhere/id"))) << c.name;
  }
}

// The vaultcase path is a regular file, so the stat of "<vc>/metadata2" fails with "not a
// directory". The full message wraps that bare text, which err->error keeps on its own. The log
// line carries the tag passed to init as its prefix.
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

// An init either answers 200 with the identifier in place or leaves no
// "metadata2" (unless only the final syncs failed, with the directory whole),
// and nothing under the temporary name either.
TEST_F(IdentityTest, InitFailuresAnswerWithTheirTextsAndLeaveNothingHalfMade) {
  // op and pathPart pick which filesystem call FaultFs fails with EIO. prefix is how the answer's
  // message must begin. metadataStays is set only for failures after the rename into place.
  struct Case {
    const char* name;
    FsOp op;
    std::string pathPart;  // relative to the test directory
    std::string prefix;
    bool metadataStays;
    // Matching calls are counted in order. Take "sync vaultcase parent", whose empty part matches
    // every SyncDir: the syncs run temp directory, vaultcase, then its parent, so nth 3 reaches
    // the parent.
    size_t nth = 1;        // which matching call fails
    bool vcExists = false;  // the vaultcase directory is there before
  };
  const std::string create = "Failed to create metadata directory (";
  const std::string write = "Failed to write vaultcase ID to metadata (";
  // The part "metadata2#new " ends in a space. A rename's path is "from to", so this picks the
  // rename whose source is the temporary directory itself. The identifier's rename has a source
  // inside it, followed by "/".
  const std::vector<Case> cases = {
      {"status", FsOp::Stat, "/vc/metadata2", "Failed to check for existing metadata (", false, 1,
       true},
      {"mkdir vaultcase", FsOp::Mkdir, "/vc", create, false},
      {"leftover check", FsOp::Stat, "/vc/metadata2#new", create, false},
      {"mkdir", FsOp::Mkdir, "/vc/metadata2#new", create, false},
      {"open new metadata", FsOp::OpenDir, "/vc/metadata2#new", create, false},
      {"open temp", FsOp::Open, ostrel::kIdTempName, write, false},
      {"write temp", FsOp::Write, ostrel::kIdTempName, write, false},
      {"fsync temp", FsOp::Fsync, ostrel::kIdTempName, write, false},
      {"rename identifier", FsOp::Rename, ostrel::kIdTempName, write, false},
      {"sync new metadata", FsOp::SyncDir, "/vc/metadata2#new", write, false},
      {"rename into place", FsOp::Rename, "metadata2#new ", create, false},
      {"sync vaultcase", FsOp::SyncDir, "/vc", create, true, 2},
      {"sync vaultcase parent", FsOp::SyncDir, "", create, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(vc());
    if (c.vcExists) fsys::create_directories(vc());
    FaultFs f;
    // A part that starts with "/" is anchored under the test directory. Bare names such as
    // kIdTempName, "metadata2#new " or "" are matched as given.
    std::string part = c.pathPart.empty() || c.pathPart[0] != '/' ? c.pathPart
                                                                   : dir_.path() + c.pathPart;
    f.failOp(c.op, EIO, part, c.nth);
    HandlerOutcome out;
    {
      // `use` goes out of scope before the assertions below, so they read the disk without faults.
      ScopedFileSystem use(f);
      out = init(vc(), "tagged");
    }
    // Without this check, a case whose part no longer matched any call would pass without having
    // tested anything.
    ASSERT_TRUE(f.injected());
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->code, 500);
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(out.err->message.rfind(c.prefix + meta() + ") - ", 0), 0u) << out.err->message;
    EXPECT_NE(out.err->message.find("input/output error"), std::string::npos);
    ASSERT_EQ(out.log.size(), 1u);
    EXPECT_EQ(out.log[0], "[tagged] - " + out.err->message);
    // The metadata directory exists only in the two final-sync cases. There it must already hold
    // the identifier of this init.
    EXPECT_EQ(fsys::exists(meta()), c.metadataStays);
    if (c.metadataStays) {
      EXPECT_EQ(slurp(idFile()), "tagged");
    }
    // Checked with symlink_status, so no leftover of any kind, not even a link, may remain under
    // the temporary name.
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(ostrel::metadataTempDir(vc()))));
  }
  // Once the cause is gone the same init finishes.
  fsys::remove_all(vc());
  // An ENOSPC on the temporary identifier's write fails the first init. The retry without faults
  // must then succeed, and reading back returns "second" quoted as JSON, so the failed attempt
  // left nothing in the way.
  FaultFs f;
  f.failOp(FsOp::Write, ENOSPC, ostrel::kIdTempName);
  {
    ScopedFileSystem use(f);
    auto failed = init(vc(), "first");
    ASSERT_TRUE(failed.err);
    EXPECT_NE(failed.err->message.find("no space left on device"), std::string::npos);
  }
  EXPECT_FALSE(fsys::exists(meta()));
  EXPECT_FALSE(init(vc(), "second").err);
  auto get = getId(vc());
  ASSERT_FALSE(get.err) << get.err->message;
  EXPECT_EQ(get.resp.body, "\"second\"");
}

// A temporary directory that a crash left is removed by the next init, as
// far as it holds what an init writes there. Anything else, or a link or
// file in its place, fails the init and is left as it is.
TEST_F(IdentityTest, InitRemovesOnlyWhatAnEarlierInitLeft) {
  // An init builds the metadata under this temporary path and renames it into place. Each case
  // below plants something there before the init runs.
  const std::string tmp = ostrel::metadataTempDir(vc());
  const std::string elsewhere = dir_.sub("elsewhere");
  struct Case {
    const char* name;
    std::function<void()> leave;
    std::string error;  // after "Failed to create metadata directory (<meta>) - "; "" for 200
  };
  // Only the identifier and its temporary file count as what an init leaves. One extra file,
  // "notes", is enough to refuse the removal.
  const std::vector<Case> cases = {
      {"identifier and its temporary file",
       [&] {
         fsys::create_directories(tmp);
         writeFile(tmp + "/id", "stale");
         writeFile(tmp + "/" + ostrel::kIdTempName, "st");
       },
       ""},
      {"empty directory", [&] { fsys::create_directories(tmp); }, ""},
      {"a file of someone else's",
       [&] {
         fsys::create_directories(tmp);
         writeFile(tmp + "/id", "stale");
         writeFile(tmp + "/notes", "keep me");
       },
       "remove " + tmp + ": holds notes, which the service never writes"},
      {"a link to a directory",
       [&] {
         fsys::create_directories(elsewhere);
         writeFile(elsewhere + "/id", "keep me");
         fsys::create_directory_symlink(elsewhere, tmp);
       },
       "remove " + tmp + ": not a directory"},
      {"a regular file", [&] { writeFile(tmp, "keep me"); },
       "remove " + tmp + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(vc());
    fsys::remove_all(elsewhere);
    fsys::create_directories(vc());
    c.leave();
    auto out = init(vc(), "fresh");
    // In the success cases the leftover is cleared and the temporary path is reused. The rename
    // then takes it away, which is why it no longer exists afterwards.
    if (c.error.empty()) {
      ASSERT_FALSE(out.err) << out.err->message;
      EXPECT_EQ(slurp(idFile()), "fresh");
      EXPECT_FALSE(fsys::exists(tmp));
      continue;
    }
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->code, 500);
    EXPECT_EQ(out.err->message, "Failed to create metadata directory (" + meta() + ") - " + c.error);
    ASSERT_EQ(out.log.size(), 1u);
    // On refusal no metadata is in place, and the planted entry stays exactly as it was: directory
    // contents, link and link target.
    EXPECT_FALSE(fsys::exists(meta()));
    EXPECT_TRUE(fsys::exists(fsys::symlink_status(tmp)));
    if (fsys::is_directory(fsys::symlink_status(tmp))) {
      EXPECT_EQ(slurp(tmp + "/notes"), "keep me");
      EXPECT_EQ(slurp(tmp + "/id"), "stale");
    }
    if (fsys::exists(elsewhere)) {
      EXPECT_EQ(slurp(elsewhere + "/id"), "keep me");
    }
  }
}

// A leftover directory swapped for a link between the look at it and its
// opening is never followed: nothing is removed through the link, and the
// init fails.
TEST_F(IdentityTest, InitFollowsNoLinkSwappedInForTheLeftoverItRemoves) {
  const std::string tmp = ostrel::metadataTempDir(vc());
  const std::string elsewhere = dir_.sub("elsewhere");
  fsys::create_directories(tmp);
  writeFile(tmp + "/id", "stale");
  fsys::create_directories(elsewhere);
  writeFile(elsewhere + "/id", "keep me");
  FaultFs f;
  // The hook runs at the OpenDir of the temporary directory. It puts a link in place of the
  // leftover after the init has already looked at it as a directory.
  f.onCall(FsOp::OpenDir, "metadata2#new", [&] {
    fsys::remove_all(tmp);
    fsys::create_directory_symlink(elsewhere, tmp);
  });
  HandlerOutcome out;
  {
    ScopedFileSystem use(f);
    out = init(vc(), "swapped");
  }
  ASSERT_TRUE(out.err);
  // The expected text is the ELOOP message, the one an open that refuses to follow a final link
  // reports. The link's target keeps its "id".
  EXPECT_EQ(out.err->message, "Failed to create metadata directory (" + meta() + ") - open " + tmp +
                                  ": too many levels of symbolic links");
  EXPECT_EQ(slurp(elsewhere + "/id"), "keep me");
  EXPECT_TRUE(fsys::is_symlink(tmp));
  EXPECT_FALSE(fsys::exists(meta()));
}

// The Chown fault matches the temporary metadata directory. The init still answers without error
// and writes the identifier, but logs one line naming that directory.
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
                            ") - chown " + ostrel::metadataTempDir(vc()) +
                            ": operation not permitted");
  EXPECT_EQ(slurp(idFile()), "x1");
}

// The metadata directory is on disk whole, identifier included, before it
// is renamed into place; the vaultcase directory that then holds it, every
// directory the init created and the existing one above the topmost of
// them are forced to disk before the answer.
TEST_F(IdentityTest, InitForcesTheNewEntriesToDiskBeforeAnswering) {
  // made lists the directories the init must create, top first. synced lists the directories it
  // must sync after the rename into place, vaultcase first and then upwards.
  struct Case {
    const char* name;
    std::string vcPath;
    std::vector<std::string> existing;  // made before the init
    std::vector<std::string> made;      // top first
    std::vector<std::string> synced;    // after the rename into place
  };
  // For "parents new", "a" exists, so the init makes "a/b" and then the vaultcase. Afterwards it
  // syncs the vaultcase, "a/b", and then "a", the existing directory above the topmost one it
  // made.
  const std::string deep = dir_.sub("a/b/vc");
  const std::vector<Case> cases = {
      {"vaultcase exists", vc(), {vc()}, {}, {vc()}},
      {"vaultcase new", vc(), {}, {vc()}, {vc(), dir_.path()}},
      {"parents new",
       deep,
       {dir_.sub("a")},
       {dir_.sub("a/b"), deep},
       {deep, dir_.sub("a/b"), dir_.sub("a")}},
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
    // Only mkdir, fsync, directory sync and rename are kept. Stats, opens, writes and chowns are
    // left out, so the exact order of the steps that make the result durable can be compared.
    for (const auto& call : f.calls()) {
      if (call.op == FsOp::Mkdir) seen.push_back("mkdir " + call.path);
      if (call.op == FsOp::Fsync) seen.push_back("fsync " + call.path);
      if (call.op == FsOp::SyncDir) seen.push_back("sync " + call.path);
      if (call.op == FsOp::Rename) seen.push_back("rename " + call.path);
    }
    const std::string tmp = ostrel::metadataTempDir(c.vcPath);
    const std::string idTemp = tmp + "/" + ostrel::kIdTempName;
    std::vector<std::string> expected;
    for (const auto& d : c.made) expected.push_back("mkdir " + d);
    // Every case shares this middle sequence: make the temporary directory, fsync the temporary
    // identifier, rename it to "id", sync the temporary directory, then rename that directory to
    // "metadata2".
    for (const std::string& call :
         {"mkdir " + tmp, "fsync " + idTemp, "rename " + idTemp + " " + tmp + "/id", "sync " + tmp,
          "rename " + tmp + " " + c.vcPath + "/metadata2"}) {
      expected.push_back(call);
    }
    for (const auto& d : c.synced) expected.push_back("sync " + d);
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
