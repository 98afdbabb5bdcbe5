// The directory registry, the identifier file and the vaultcase index scan.
#include "ostrel/store/directories.h"
#include "ostrel/store/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/fs/fs.h"
#include "hxutil/json/value.h"
#include "hxutil/log.h"
#include "ostrel/store/directories_internal.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/service_log.h"
#include "ostrel/encryption/fileio.h"
#include "support/fake_http.h"
#include "support/files.h"
#include "support/handler_call.h"
#include "support/open_files.h"
#include "support/fault_fs.h"
#include "support/service_process.h"
#include "support/service_log_capture.h"
#include "support/vaultcase_calls.h"

namespace ostrel {
namespace {

using hxutil::FsOp;
using testsupport::FaultFs;
using testsupport::ScopedFileSystem;
using testsupport::readVaultcaseID;


using testsupport::slurp;

// Each test starts and ends with an empty directory list, an empty index and a blank
// configuration. These are reset under the writer lock on directoriesLock.
class DirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    hxutil::WriterLock guard(directoriesLock);
    vcDirs.clear();
    replaceVCPaths({});
    config() = hxutil::ConfigFile();
  }

  // Makes <dir>/<name>/metadata2/id holding `id`.
  void makeVaultcase(const std::string& dir, const std::string& name, const std::string& id) {
    ::mkdir(dir.c_str(), 0755);
    // Only the vaultcase directory must be new; the parent's mkdir may fail because an earlier
    // call made it. An ASSERT failure here returns from this helper only, not from the test.
    const std::string vc = dir + "/" + name;
    ASSERT_EQ(::mkdir(vc.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((vc + "/metadata2").c_str(), 0700), 0);
    std::ofstream(vc + "/metadata2/id", std::ios::binary) << id;
  }
  void setDirs(std::vector<std::string> dirs) {
    hxutil::WriterLock guard(directoriesLock);
    vcDirs = std::move(dirs);
  }
  // Returns a copy of vcPaths taken under the lock, so callers may index it freely.
  std::unordered_map<std::string, std::string> index() {
    hxutil::WriterLock guard(directoriesLock);
    return vcPaths;
  }

  testsupport::TempDir tmp_;
};

TEST_F(DirectoriesTest, LoadDirectoriesPrintsTheList) {
  struct Case {
    const char* config;
    std::vector<std::string> dirs;
    const char* printed;
  };
  // "directories" counts only as an array of strings. Null, a single string, or an array holding a
  // non-string all load as an empty list. Strings are kept as given, including empty and spaced
  // ones. The printout joins entries with single spaces inside brackets, so an empty entry shows
  // as a leading space, as in "[ a b /a]".
  const std::vector<Case> cases = {
      {R"({})", {}, "[]"},
      {R"({"directories":null})", {}, "[]"},
      {R"({"directories":"/a"})", {}, "[]"},
      {R"({"directories":["/a",1]})", {}, "[]"},
      {R"({"directories":[]})", {}, "[]"},
      {R"({"directories":["/a","/b"]})", {"/a", "/b"}, "[/a /b]"},
      {R"({"directories":["","a b","/a"]})", {"", "a b", "/a"}, "[ a b /a]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Each case replaces the whole configuration before loadDirectories reads it again. The
    // printed line has two spaces after the colon.
    config() = hxutil::ConfigFile(hxutil::Json::parse(c.config));
    testing::internal::CaptureStdout();
    loadDirectories();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("Directories containing vaultcases:  ") + c.printed + "\n");
    EXPECT_EQ(registeredDirectories(), c.dirs);
  }
}

TEST_F(DirectoriesTest, ReadVaultcaseIdTrimsUnicodeWhiteSpace) {
  struct Case {
    std::string content;
    std::string id;
  };
  // Only leading and trailing runs of Unicode White_Space are trimmed. Characters inside the
  // identifier stay. A lone lead byte, a NUL, or a non-White_Space character at either end stays
  // too.
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"abc\n", "abc"},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"a b\tc", "a b\tc"},  // inside stays
      {"", ""},
      {" \n ", ""},
      {"\xC2\x85" "x" "\xC2\xA0", "x"},                      // U+0085, U+00A0
      {"\xE1\x9A\x80" "x" "\xE2\x80\x80", "x"},              // U+1680, U+2000
      {"\xE2\x80\x8A" "x" "\xE2\x80\xA8" "\xE2\x80\xA9", "x"},  // U+200A, U+2028, U+2029
      {"\xE2\x80\xAF" "x" "\xE2\x81\x9F" "\xE3\x80\x80", "x"},  // U+202F, U+205F, U+3000
      // Not White_Space: U+200B, U+180E, U+FEFF, a bare lead byte, NUL.
      {"\xE2\x80\x8B" "x" "\xE2\x80\x8B", "\xE2\x80\x8B" "x" "\xE2\x80\x8B"},
      {"\xE1\xA0\x8E" "x", "\xE1\xA0\x8E" "x"},
      {"\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},
      {"x\xC2", "x\xC2"},
      {"\xC2 x", "\xC2 x"},
      {std::string("x\0", 2), std::string("x\0", 2)},
      {"ID", "ID"},
  };
  const std::string vc = tmp_.sub("vc");
  ASSERT_EQ(::mkdir(vc.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((vc + "/metadata2").c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // trunc rewrites the one id file for each case, so no earlier content remains.
    std::ofstream(vc + "/metadata2/id", std::ios::binary | std::ios::trunc) << c.content;
    auto [id, err] = readVaultcaseID(vc);
    EXPECT_FALSE(err);
    EXPECT_EQ(id, c.id);
  }
  // A missing vaultcase gives a not-exist error naming the id path it tried to open, with an empty
  // identifier.
  auto [id, err] = readVaultcaseID(tmp_.sub("missing"));
  EXPECT_TRUE(err.isNotExist()) << err.text();
  EXPECT_EQ(err.text(), "open " + tmp_.sub("missing") + "/metadata2/id: no such file or directory");
  EXPECT_EQ(id, "");
}

TEST_F(DirectoriesTest, ScanRulesAndLogLines) {
  const std::string a = tmp_.sub("a"), b = tmp_.sub("b");
  makeVaultcase(a, "one", "id1\n");
  makeVaultcase(a, "dup", "shared");
  makeVaultcase(b, "dup", "shared");
  makeVaultcase(b, ".hidden", "hidden");
  ASSERT_EQ(::mkdir((a + "/plain").c_str(), 0755), 0);           // no metadata2: skipped
  ASSERT_EQ(::mkdir((a + "/noid").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((a + "/noid/metadata2").c_str(), 0700), 0);  // no id: skipped
  std::ofstream(b + "/file") << "x";                               // a plain file entry
  const std::string fileDir = tmp_.sub("regular");
  std::ofstream(fileDir) << "x";                                   // a registered plain file

  // The list mixes an empty entry, a missing directory, a with a trailing slash, and a regular
  // file. Only two log lines result, so the empty and missing entries are skipped silently. So are
  // a/plain and a/noid.
  setDirs({a, "", tmp_.sub("nowhere"), a + "/", b, fileDir});
  testsupport::ServiceLogCapture capture;
  loadVCPaths();
  auto idx = index();
  // Hidden names are indexed. The duplicate "shared" keeps the path of the directory scanned
  // later, b.
  EXPECT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx["id1"], a + "/one");     // the registered "a/" gives the clean path too
  EXPECT_EQ(idx["shared"], b + "/dup");  // met last
  EXPECT_EQ(idx["hidden"], b + "/.hidden");

  auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[SYSTEM] - Failed to read vaultcase ID for directory: " + b + " - open " +
                          b + "/file/metadata2/id: not a directory");
  // Only the prefix is compared; the rest of the line is the system's error text.
  EXPECT_EQ(lines[1].rfind("[SYSTEM] - Failed to list vaultcases in directory: " + fileDir +
                               " - readdirent " + fileDir + ": ",
                           0),
            0u)
      << lines[1];
  // Every directory opened was closed again, the one that failed its listing too.
  EXPECT_EQ(testsupport::openFilesUnder(tmp_.path()), std::vector<std::string>{});
}

// FaultFs injects the given errno for one operation on one path, and ScopedFileSystem installs it
// only for its block.
TEST_F(DirectoriesTest, ScanFailuresAreLoggedAndSkipped) {
  const std::string a = tmp_.sub("a"), b = tmp_.sub("b");
  makeVaultcase(a, "x", "ida");
  makeVaultcase(b, "y", "idb");
  setDirs({a, b});
  testsupport::ServiceLogCapture capture;
  {
    FaultFs f;
    f.failOp(FsOp::OpenDir, EIO, a);
    ScopedFileSystem use(f);
    // Opening a fails, so only b's vaultcase is indexed.
    loadVCPaths();
  }
  EXPECT_EQ(index(), (std::unordered_map<std::string, std::string>{{"idb", b + "/y"}}));
  {
    FaultFs f;
    f.failOp(FsOp::ReadDirNames, EIO, b);
    f.failOp(FsOp::ReadFile, EACCES, a + "/x/");
    ScopedFileSystem use(f);
    // Listing b fails and reading a's id fails, so this scan finds nothing. Its empty table still
    // replaces the one from the first scan.
    loadVCPaths();
  }
  // Every scan puts its own table in place.
  EXPECT_TRUE(index().empty());
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "[SYSTEM] - Failed to open directory: " + a + " - open " + a +
                    ": input/output error",
                "[SYSTEM] - Failed to read vaultcase ID for directory: " + a + " - read " + a +
                    "/x/metadata2/id: permission denied",
                "[SYSTEM] - Failed to list vaultcases in directory: " + b + " - readdirent " + b +
                    ": input/output error"}));
}

// An "id" that is a FIFO, a huge sparse file or just too long fails its own
// entry: the scan neither blocks under directoriesLock nor gives up its table.
TEST_F(DirectoriesTest, HostileIdFilesFailOnlyTheirEntry) {
  // An id of exactly kMaxIdFileSize bytes is accepted and one byte more is refused. The 2^40-byte
  // sparse file is refused on size. The FIFO is refused as not a regular file.
  const std::string a = tmp_.sub("a");
  makeVaultcase(a, "good", "idgood");
  makeVaultcase(a, "longest", std::string(kMaxIdFileSize, 'x'));  // as large as a sealed id gets
  makeVaultcase(a, "fifo", "");
  makeVaultcase(a, "sparse", "");
  makeVaultcase(a, "long", std::string(kMaxIdFileSize + 1, 'x'));
  const std::string fifo = a + "/fifo/metadata2/id";
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = a + "/sparse/metadata2/id";
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 40), 0);
  const std::string tooLong = a + "/long/metadata2/id";

  setDirs({a});
  testsupport::ServiceLogCapture capture;
  // The index is empty, so this lookup runs the scan. Only "good" and "longest" come out of it.
  auto [path, err] = locateVCMetadata("idgood");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(path, a + "/good");
  EXPECT_EQ(index().size(), 2u);
  EXPECT_EQ(index()[std::string(kMaxIdFileSize, 'x')], a + "/longest");

  auto lines = capture.messages();
  // Sorted because the directory listing gives no fixed order.
  std::sort(lines.begin(), lines.end());
  const std::string prefix = "[SYSTEM] - Failed to read vaultcase ID for directory: " + a + " - read ";
  EXPECT_EQ(lines, (std::vector<std::string>{prefix + fifo + ": not a regular file",
                                             prefix + tooLong + ": file too large",
                                             prefix + sparse + ": file too large"}));
}

// Scans show in the log: the plain file among the vaultcases gives one line
// at each.
TEST_F(DirectoriesTest, LocateRescansOnceOnAMiss) {
  // a/file makes every scan log exactly one line, so the log size counts scans.
  const std::string a = tmp_.sub("a");
  makeVaultcase(a, "x", "idx");
  testsupport::writeFile(a + "/file", "x");
  setDirs({a});
  testsupport::ServiceLogCapture capture;
  auto scans = [&] { return capture.messages().size(); };

  auto [p1, e1] = locateVCMetadata("idx");  // empty index: one scan finds it
  EXPECT_FALSE(e1);
  EXPECT_EQ(p1, a + "/x");
  EXPECT_EQ(scans(), 1u);

  // A hit is answered from the index without a scan: a vaultcase given a
  // new identifier keeps answering to the old one.
  testsupport::writeFile(a + "/x/metadata2/id", "renumbered");
  auto [p2, e2] = locateVCMetadata("idx");
  EXPECT_FALSE(e2);
  EXPECT_EQ(p2, a + "/x");
  EXPECT_EQ(scans(), 1u);

  // Identifiers are matched with case, so "IDX" misses and triggers a rescan.
  auto [p3, e3] = locateVCMetadata("IDX");  // matched with case: a miss, one scan
  EXPECT_EQ(e3.text(), "Unable to locate vaultcase: IDX");
  EXPECT_EQ(p3, "");
  EXPECT_EQ(scans(), 2u);
  // The identifier that scan dropped is gone, though this thread found it
  // last: a miss, one scan.
  auto [p5, e5] = locateVCMetadata("idx");
  EXPECT_EQ(e5.text(), "Unable to locate vaultcase: idx");
  EXPECT_EQ(scans(), 3u);
  // The new index has the new identifier: a hit.
  EXPECT_EQ(locateVCMetadata("renumbered").value, a + "/x");
  EXPECT_EQ(scans(), 3u);
  (void)locateVCMetadata("IDX");  // misses are not remembered
  EXPECT_EQ(scans(), 4u);

  // A vaultcase made after the last scan is found by the rescan that its miss triggers.
  makeVaultcase(a, "new", "idnew");  // created after the last scan
  auto [p4, e4] = locateVCMetadata("idnew");
  EXPECT_FALSE(e4);
  EXPECT_EQ(p4, a + "/new");
  EXPECT_EQ(scans(), 5u);
  for (const std::string& line : capture.messages()) {
    EXPECT_EQ(line, "[SYSTEM] - Failed to read vaultcase ID for directory: " + a + " - open " + a +
                        "/file/metadata2/id: not a directory");
  }
  // Many scans leave no directory open.
  EXPECT_EQ(testsupport::openFilesUnder(tmp_.path()), std::vector<std::string>{});
}

// The directory routes, called directly: log lines, the saved file, and a
// failed save that keeps the change in memory.
TEST_F(DirectoriesTest, DirectoryRoutes) {
  // HALVEX_HOME points hxutil::init at the temporary home, and the text init prints is discarded.
  // The routes save the list into home/config/ostrel.json and keep the configuration's other keys.
  const std::string home = tmp_.sub("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ::setenv("HALVEX_HOME", home.c_str(), 1);
  testing::internal::CaptureStdout();
  hxutil::init();
  testing::internal::GetCapturedStdout();
  const std::string file = home + "/config/ostrel.json";
  config() = hxutil::ConfigFile(hxutil::Json::parse(R"({"other":1.5})"));

  testsupport::ServiceLogCapture capture;
  // Posts body to the handler and returns only its error, with log lines going to capture.
  auto call = [&](const testsupport::Handler& handler, const std::string& body) {
    testsupport::FakeRequest r("POST", "/directories/x", {}, body);
    return testsupport::callHandler(handler, r, {}, &capture).err;
  };

  EXPECT_EQ(call(addDirectory, R"({"Path":"/a"})"), nullptr);
  EXPECT_EQ(slurp(file), R"({"directories":["/a"],"other":1.5})");
  // The body key is read as "Path" or "path". Duplicates are kept, and a "null" body adds an empty
  // entry.
  EXPECT_EQ(call(addDirectory, R"({"path":"/a"})"), nullptr);
  EXPECT_EQ(call(addDirectory, "null"), nullptr);
  EXPECT_EQ(registeredDirectories(), (std::vector<std::string>{"/a", "/a", ""}));
  // Removing deletes every matching entry, so both "/a" go and only "" is left. An unknown path
  // changes nothing but is still logged, and "{}" removes the empty entry.
  EXPECT_EQ(call(removeDirectory, R"({"Path":"/a"})"), nullptr);
  EXPECT_EQ(slurp(file), R"({"directories":[""],"other":1.5})");
  EXPECT_EQ(call(removeDirectory, R"({"Path":"/none"})"), nullptr);
  EXPECT_EQ(call(removeDirectory, R"({})"), nullptr);
  EXPECT_EQ(slurp(file), R"({"directories":[],"other":1.5})");

  auto bad = call(addDirectory, "not json");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->code, 400);
  EXPECT_EQ(bad->message.rfind("Failed to parse request body: ", 0), 0u);
  EXPECT_TRUE(registeredDirectories().empty());

  std::string failedMessage;
  {
    FaultFs f;
    // Once the rename of the configuration fails, the route answers 500. The new entry still stays
    // in memory, and the file keeps its old text until the next successful save writes "/b" and
    // "/c" together.
    f.failOp(FsOp::Rename, EIO, "ostrel.json");
    ScopedFileSystem use(f);
    auto failed = call(addDirectory, R"({"Path":"/b"})");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->code, 500);
    failedMessage = failed->message;
    EXPECT_EQ(failedMessage.rfind("Failed to save updated directories: rename ", 0), 0u);
  }
  EXPECT_EQ(registeredDirectories(), std::vector<std::string>{"/b"});
  EXPECT_EQ(slurp(file), R"({"directories":[],"other":1.5})");
  EXPECT_EQ(call(addDirectory, R"({"Path":"/c"})"), nullptr);
  EXPECT_EQ(slurp(file), R"({"directories":["/b","/c"],"other":1.5})");

  auto lines = capture.messages();
  // Each successful call logs two lines, giving twelve. Each failed call logs only its error
  // message, with no "added" or list line.
  ASSERT_EQ(lines.size(), 16u);
  const std::vector<std::string> head = {
      "[SYSTEM] - Directory added: /a",
      "[SYSTEM] - Current directory list: [/a]",
      "[SYSTEM] - Directory added: /a",
      "[SYSTEM] - Current directory list: [/a /a]",
      "[SYSTEM] - Directory added: ",
      "[SYSTEM] - Current directory list: [/a /a ]",
      "[SYSTEM] - Directory removed: /a",
      "[SYSTEM] - Current directory list: []",
      "[SYSTEM] - Directory removed: /none",
      "[SYSTEM] - Current directory list: []",
      "[SYSTEM] - Directory removed: ",
      "[SYSTEM] - Current directory list: []",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 12), head);
  EXPECT_EQ(lines[12], "[SYSTEM] - " + bad->message);
  EXPECT_EQ(lines[13], "[SYSTEM] - " + failedMessage);
  EXPECT_EQ(lines[14], "[SYSTEM] - Directory added: /c");
  EXPECT_EQ(lines[15], "[SYSTEM] - Current directory list: [/b /c]");
}

}  // namespace
}  // namespace ostrel
