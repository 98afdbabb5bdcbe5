// GET "/list" with the handler called directly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/fs/fs.h"
#include "hxutil/json/json.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/service_log.h"
#include "support/fake_http.h"
#include "support/fault_fs.h"
#include "support/handler_call.h"
#include "support/open_files.h"
#include "support/protected_dir.h"
#include "support/service_process.h"
#include "support/files.h"

namespace {

// A namespace-scope object, so it is built before any test runs and lives for the whole test
// binary; every test below shares it.
const testsupport::ProtectedMetadataDir protectMetadata;

namespace fsys = std::filesystem;
using hxutil::FsOp;
using testsupport::FaultFs;
using testsupport::ScopedFileSystem;
using testsupport::FakeRequest;

using testsupport::HandlerOutcome;
using testsupport::writeFile;

class ListingTest : public ::testing::Test {
 protected:
  // vc() is the vaultcase root inside the per-test temporary directory, and meta() is its
  // "metadata2" child. Tests build entries under meta() but pass vc() in the header, so the
  // handler has to derive the metadata path itself.
  std::string vc() const { return dir_.sub("vc"); }
  std::string meta() const { return vc() + "/metadata2"; }

  // Calls ostrel::listAvailableContexts directly and returns its error, response and log lines
  // together. With withHeader false no header is sent at all, which is a different request from an
  // empty VaultcasePath value; MissingHeader checks that both give the same 400.
  static HandlerOutcome list(const std::string& vcPath, bool withHeader = true) {
    FakeRequest fr("GET", "/list",
                   withHeader ? testsupport::FakeHeaders{{"VaultcasePath", vcPath}}
                              : testsupport::FakeHeaders{});
    return testsupport::callHandler(ostrel::listAvailableContexts, fr);
  }

  // The names of `dir` in the order the system lists them.
  static std::vector<std::string> directoryOrder(const std::string& dir) {
    // Expected lists are built in this order because the handler's body is compared in raw
    // directory order, not sorted. A sorted expectation would fail wherever the file system lists
    // entries in hash or creation order.
    auto [fd, err] = hxutil::posixFileSystem().openDir(dir);
    EXPECT_FALSE(err);
    auto [names, lerr] = hxutil::posixFileSystem().readDirNames(fd, dir);
    EXPECT_FALSE(lerr);
    (void)hxutil::posixFileSystem().close(fd, dir);  // only read from
    return names;
  }

  testsupport::TempDir dir_;
};

TEST_F(ListingTest, NamesAgainstTheSkipRules) {
  struct Case {
    const char* name;
    bool listed;
  };
  const std::vector<Case> table = {
      {"orders", true},
      {"version", true},
      {"orders.backup", false},
      {"orders.backup2", false},
      {"orders.backup.old", false},
      {"orders.fixme", false},
      {"orders.fixme-2", false},
      {"orders.rollback", false},
      {"x.rollbackish", false},
      {"AppMetadata.db", false},
      {"Metadata.db-journal", false},
      {"metadata.db", true},  // case-sensitive
      {"id", false},
      {"ID", true},
      {"id.txt", true},
      {"conversionLog.txt", false},
      {"conversionLog.txt.1", true},
      {"conversion.log", false},
      {"conversion.log2", true},
      {"finishedConverting", false},
      {"finishedConvertingNow", true},
      {"backup", true},
      {"fixme", true},
      {"id#new.backup", false},  // the identifier's temporary file
  };
  fsys::create_directories(meta());
  for (const auto& c : table) writeFile(meta() + "/" + c.name, "x");

  // A successful listing must answer with JSON and write no log line.
  auto out = list(vc());
  ASSERT_FALSE(out.err) << out.err->message;
  EXPECT_EQ(out.resp.headers.get("Content-Type"), "application/json");
  EXPECT_TRUE(out.log.empty());

  std::vector<std::string> expected;
  // Every name on disk must appear in the table, so a stray file fails the test instead of
  // silently shrinking the expected list.
  for (const auto& name : directoryOrder(meta())) {
    auto it = std::find_if(table.begin(), table.end(), [&](const Case& c) { return name == c.name; });
    ASSERT_NE(it, table.end());
    if (it->listed) expected.push_back(name);
  }
  EXPECT_EQ(out.resp.body, hxutil::encodeStringList(expected));
  // Ten rows are marked listed. Changing a flag in the table means this count must change too,
  // which catches edits that would otherwise go unnoticed.
  EXPECT_EQ(expected.size(), 10u);
}

// Links are judged by what they point to. A link to a file is listed like a plain file, while a
// link to a directory is skipped like a real subdirectory. A dangling link is dropped, and a FIFO
// counts as a listable non-directory.
TEST_F(ListingTest, DirectoriesAndLinks) {
  fsys::create_directories(meta() + "/subdir");
  fsys::create_directories(dir_.sub("outside"));
  writeFile(dir_.sub("target"), "x");
  writeFile(meta() + "/plain", "x");
  fsys::create_symlink(dir_.sub("target"), meta() + "/link-to-file");
  fsys::create_directory_symlink(dir_.sub("outside"), meta() + "/link-to-dir");
  fsys::create_symlink(dir_.sub("nowhere"), meta() + "/dangling");
  ASSERT_EQ(::mkfifo((meta() + "/fifo").c_str(), 0600), 0);

  auto out = list(vc());
  ASSERT_FALSE(out.err);
  std::vector<std::string> expected;
  for (const auto& name : directoryOrder(meta())) {
    if (name == "plain" || name == "link-to-file" || name == "fifo") expected.push_back(name);
  }
  EXPECT_EQ(out.resp.body, hxutil::encodeStringList(expected));
  EXPECT_TRUE(out.log.empty());
}

// An empty listing is "[]" both when the directory is empty and when every entry is skipped or is
// a directory.
TEST_F(ListingTest, EmptyOrAllSkippedGivesAnEmptyArray) {
  fsys::create_directories(meta());
  EXPECT_EQ(list(vc()).resp.body, "[]");
  writeFile(meta() + "/id", "x");
  writeFile(meta() + "/a.backup", "x");
  fsys::create_directories(meta() + "/d");
  auto out = list(vc());
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.resp.body, "[]");
}

TEST_F(ListingTest, NamesAreJsonStrings) {
  fsys::create_directories(meta());
  writeFile(meta() + "/a<b>&c", "x");
  writeFile(meta() + "/bad\xff", "x");
  auto out = list(vc());
  ASSERT_FALSE(out.err);
  std::vector<std::string> expected;
  for (const auto& name : directoryOrder(meta())) {
    expected.push_back(name == "a<b>&c" ? R"("a\u003cb\u003e\u0026c")" : R"("bad\ufffd")");
  }
  // This line assumes exactly two entries, in whatever order directoryOrder returned them.
  EXPECT_EQ(out.resp.body, "[" + expected[0] + "," + expected[1] + "]");
}

// A missing header and an empty one are treated the same. Both give a 400 with the same message,
// and neither is logged, because this is a client error.
TEST_F(ListingTest, MissingHeader) {
  for (bool present : {false, true}) {
    auto out = list("", present);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->code, 400);
    EXPECT_EQ(out.err->message, "Missing 'VaultcasePath' header for request");
    EXPECT_TRUE(out.log.empty());
  }
}

// With or without a trailing slash, the error names meta() with a single slash. err->error carries
// the bare cause, and the one [SYSTEM] log line adds the path.
TEST_F(ListingTest, MissingMetadataDirectory) {
  for (const std::string& vcPath : {vc(), vc() + "/"}) {
    // create_directories does nothing if the directory already exists, so it is safe to repeat on
    // each pass.
    fsys::create_directories(vc());
    auto out = list(vcPath);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->code, 500);
    const std::string cause = "open " + meta() + ": no such file or directory";
    EXPECT_EQ(out.err->message, "Failed to open metadata directory for vaultcase: " + cause);
    EXPECT_EQ(out.err->error.text(), cause);
    ASSERT_EQ(out.log.size(), 1u);
    EXPECT_EQ(out.log[0], "[SYSTEM] - Failed to open metadata directory (" + meta() + "): " + cause);
  }
  // A vaultcase path that does not exist at all.
  auto out = list(dir_.sub("nothing/here"));
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message, "Failed to open metadata directory for vaultcase: open " +
                                  dir_.sub("nothing/here/metadata2") +
                                  ": no such file or directory");
}

// A vaultcase owner who points "metadata2" elsewhere (or plants a FIFO
// there) gets the open failure, not a listing of another directory or a hang.
TEST_F(ListingTest, MetadataDirectoryThatIsNoDirectoryIsRefused) {
  // Both plants must fail at the open step and must not list "private". The link gives ELOOP, so
  // the open refuses to follow a final link, and the FIFO gives ENOTDIR.
  fsys::create_directories(vc());
  fsys::create_directories(dir_.sub("private"));
  writeFile(dir_.sub("private/secret"), "x");
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"link", [&] { fsys::create_directory_symlink(dir_.sub("private"), meta()); },
       "open " + meta() + ": too many levels of symbolic links"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(meta().c_str(), 0600), 0); },
       "open " + meta() + ": not a directory"},
  };
  for (const Case& c : cases) {
    // Removes the previous case's plant. On a link, fs::remove deletes the link and not its
    // target; on the first pass nothing exists and it just returns false.
    fsys::remove(meta());
    c.plant();
    auto out = list(vc());
    ASSERT_TRUE(out.err) << c.what;
    EXPECT_EQ(out.err->code, 500);
    EXPECT_EQ(out.err->message, "Failed to open metadata directory for vaultcase: " + c.cause);
    EXPECT_EQ(out.log, std::vector<std::string>{"[SYSTEM] - Failed to open metadata directory (" +
                                                meta() + "): " + c.cause});
    EXPECT_EQ(out.resp.body, "");
  }
}

TEST_F(ListingTest, TrailingSlashListsTheSameDirectory) {
  fsys::create_directories(meta());
  writeFile(meta() + "/ctx", "x");
  EXPECT_EQ(list(vc() + "/").resp.body, R"(["ctx"])");
}

// The fault makes only the directory read fail, with EIO. ScopedFileSystem installs it just for
// the handler call, and f.injected() proves the fault actually fired, so the test cannot pass
// without it. The error then carries the "list" prefix and a "readdirent" cause rather than the
// open-failure texts.
TEST_F(ListingTest, DirectoryThatCannotBeListed) {
  fsys::create_directories(meta());
  writeFile(meta() + "/ctx", "x");
  FaultFs f;
  f.failOp(FsOp::ReadDirNames, EIO, meta());
  HandlerOutcome out;
  {
    ScopedFileSystem use(f);
    out = list(vc());
  }
  ASSERT_TRUE(f.injected());
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->code, 500);
  const std::string cause = "readdirent " + meta() + ": input/output error";
  EXPECT_EQ(out.err->message, "Failed to list metadata contexts for vaultcase: " + cause);
  ASSERT_EQ(out.log.size(), 1u);
  EXPECT_EQ(out.log[0],
            "[SYSTEM] - Failed to list contexts for metadata directory (" + meta() + "): " + cause);
  EXPECT_EQ(out.resp.body, "");
  // The directory was closed all the same.
  EXPECT_EQ(testsupport::openFilesUnder(vc()), std::vector<std::string>{});

  // A "metadata2" that is a regular file opens but cannot be listed.
  fsys::remove_all(meta());
  // A regular file named metadata2 gets past the open step but fails at listing. Only the message
  // prefix (rfind at 0 acts as a starts-with check) and "not a directory" are pinned, not the
  // exact cause.
  writeFile(meta(), "x");
  auto file = list(vc());
  ASSERT_TRUE(file.err);
  EXPECT_EQ(file.err->message.rfind("Failed to list metadata contexts for vaultcase: ", 0), 0u)
      << file.err->message;
  EXPECT_NE(file.err->message.find("not a directory"), std::string::npos);
}

// A stat failure on one entry drops just that entry. Unlike failures on the directory itself, it
// produces no error and no log line.
TEST_F(ListingTest, EntryThatCannotBeExaminedIsSkippedSilently) {
  fsys::create_directories(meta());
  writeFile(meta() + "/good", "x");
  writeFile(meta() + "/flaky", "x");
  FaultFs f;
  f.failOp(FsOp::Stat, EIO, "/flaky");
  HandlerOutcome out;
  {
    ScopedFileSystem use(f);
    out = list(vc());
  }
  ASSERT_TRUE(f.injected());
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.resp.body, R"(["good"])");
  EXPECT_TRUE(out.log.empty());
}

}  // namespace
