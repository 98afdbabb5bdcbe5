// Vaultcase initialisation, the identifier routes and the "/version" routes,
// with the handlers called directly.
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

#include "hxutil/fs.h"
#include "ostrel/handlers.h"
#include "ostrel/identity.h"
#include "ostrel/layout.h"
#include "ostrel/service_log.h"
#include "ostrel/util/crypto.h"
#include "ostrel/util/fileio.h"
#include "ostrel/util/keys.h"
#include "support/fake_http.h"
#include "support/fault_fs.h"
#include "support/service_process.h"
#include "support/service_log_capture.h"
#include "support/files.h"

namespace {

namespace fsys = std::filesystem;
using hxutil::FsOp;
using testsupport::FaultFs;
using testsupport::ScopedFileSystem;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

using testsupport::slurp;

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

using LogCapture = testsupport::ServiceLogCapture;

// The text of a log line after its date and time.
std::string afterTime(const std::string& line) { return line.size() > 20 ? line.substr(20) : ""; }

using Handler = std::function<hxutil::AppErrorPtr(hxutil::ResponseWriter&, hxutil::Request&,
                                                  hxutil::RouteParams&)>;

struct Outcome {
  hxutil::AppErrorPtr err;
  FakeResponse resp;
  std::vector<std::string> log;  // lines without date and time
};

class IdentityTest : public ::testing::Test {
 public:
  void TearDown() override { ostrel::clearEncryptionKeys(); }

  std::string vc() const { return dir_.sub("vc"); }
  std::string meta() const { return vc() + "/metadata2"; }
  std::string idFile() const { return meta() + "/id"; }
  std::string tmpFile() const { return meta() + "/" + ostrel::kIdTempName; }

  void makeIdentified(const std::string& id) {
    fsys::create_directories(meta());
    spit(idFile(), id);
    ::chmod(idFile().c_str(), 0600);
  }

  Outcome call(const Handler& h, const std::string& method, const std::string& vcPath,
               const std::string& body = "", hxutil::RouteParams params = {},
               hxutil::Error bodyError = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!vcPath.empty()) headers.emplace_back("VaultcasePath", vcPath);
    FakeRequest fr(method, "/", headers, body, bodyError);
    Outcome out;
    LogCapture cap;
    out.err = h(out.resp, fr.req, params);
    for (const auto& l : cap.lines()) out.log.push_back(afterTime(l));
    return out;
  }

  Outcome init(const std::string& vcPath, const std::string& id) {
    return call(ostrel::initializeMetadataHandler, "POST", vcPath, "", {{"id", id}});
  }
  Outcome getId(const std::string& vcPath) { return call(ostrel::getIDForPath, "GET", vcPath); }
  Outcome setId(const std::string& vcPath, const std::string& body) {
    return call(ostrel::setIDForPath, "POST", vcPath, body);
  }

  testsupport::TempDir dir_;
};

TEST_F(IdentityTest, EveryRouteAnswersAMissingOrEmptyHeaderWith400AndNoLogLine) {
  const std::vector<std::pair<const char*, Handler>> handlers = {
      {"init", ostrel::initializeMetadataHandler},
      {"set version", ostrel::setVersionByPathHandler},
      {"get version", ostrel::getVersionByPathHandler},
      {"get id", ostrel::getIDForPath},
      {"set id", ostrel::setIDForPath},
  };
  for (const auto& [name, h] : handlers) {
    for (bool present : {false, true}) {
      FakeRequest fr("POST", "/", present ? std::vector<std::pair<std::string, std::string>>{
                                                {"VaultcasePath", ""}}
                                          : std::vector<std::pair<std::string, std::string>>{},
                     "\"x\"");
      FakeResponse resp;
      hxutil::RouteParams params{{"id", "x"}};
      LogCapture cap;
      auto err = h(resp, fr.req, params);
      ASSERT_TRUE(err) << name;
      EXPECT_EQ(err->code, 400) << name;
      EXPECT_EQ(err->message, "Missing 'VaultcasePath' header for request") << name;
      EXPECT_FALSE(err->error) << name;
      EXPECT_EQ(cap.text(), "") << name;
      EXPECT_EQ(fr.body.consumed(), 0u) << name;
    }
  }
}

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
         spit(t.meta(), "not a directory");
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
  spit(vc(), "file");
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
  };
  const std::vector<Case> cases = {
      {"status", FsOp::Stat, "/vc/metadata2", "Failed to check for existing metadata (", false},
      {"mkdir", FsOp::MkdirAll, "/vc/metadata2", "Failed to create metadata directory (", false},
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
    FaultFs f;
    std::string part = c.pathPart.empty() || c.pathPart[0] != '/' ? c.pathPart
                                                                   : dir_.path() + c.pathPart;
    f.failOp(c.op, EIO, part, c.nth);
    Outcome out;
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
  Outcome out;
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
    std::vector<std::string> synced;    // before the identifier's rename
  };
  const std::string deep = dir_.sub("a/b/vc");
  const std::vector<Case> cases = {
      {"vaultcase exists", vc(), {vc()}, {vc() + "/metadata2", vc()}},
      {"vaultcase new", vc(), {}, {vc() + "/metadata2", vc(), dir_.path()}},
      {"parents new",
       deep,
       {dir_.sub("a")},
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
      if (call.op == FsOp::MkdirAll) seen.push_back("mkdir " + call.path);
      if (call.op == FsOp::SyncDir) seen.push_back("sync " + call.path);
      if (call.op == FsOp::Rename) seen.push_back("rename");
    }
    std::vector<std::string> expected = {"mkdir " + c.vcPath + "/metadata2"};
    for (const auto& d : c.synced) expected.push_back("sync " + d);
    expected.push_back("rename");
    expected.push_back("sync " + c.vcPath + "/metadata2");
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(IdentityTest, GetIdInEachState) {
  // No metadata.
  auto none = getId(vc());
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->code, 500);
  const std::string noneText = "Failed to read ID for vaultcase at " + vc() + ": open " +
                               idFile() + ": no such file or directory";
  EXPECT_EQ(none.err->message, noneText);
  ASSERT_EQ(none.log.size(), 1u);
  EXPECT_EQ(none.log[0], "[SYSTEM] - " + noneText);

  // "metadata2" is a regular file.
  fsys::create_directories(vc());
  spit(meta(), "x");
  auto file = getId(vc());
  ASSERT_TRUE(file.err);
  EXPECT_EQ(file.err->code, 500);
  EXPECT_EQ(file.err->message, "Failed to read ID for vaultcase at " + vc() + ": open " +
                                   idFile() + ": not a directory");

  // Metadata without an identifier.
  fsys::remove(meta());
  fsys::create_directories(meta());
  auto empty = getId(vc());
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->code, 500);

  // Identified.
  spit(idFile(), "abc");
  auto ok = getId(vc());
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.resp.body, "\"abc\"");
  EXPECT_EQ(ok.resp.headers.get("Content-Type"), "application/json");
  EXPECT_TRUE(ok.log.empty());
}

TEST_F(IdentityTest, GetIdReturnsTheWholeFileAsAJsonString) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", R"("")"},
      {"  padded\t\n", R"("  padded\t\n")"},
      {"a\r\nb", R"("a\r\nb")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {std::string("c\x01\x1f\x7f", 4), "\"c\\u0001\\u001f\x7f\""},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  fsys::create_directories(meta());
  for (const auto& [content, json] : table) {
    spit(idFile(), content);
    auto out = getId(vc());
    ASSERT_FALSE(out.err) << json;
    EXPECT_EQ(out.resp.body, json);
  }
}

// An identifier file planted as a FIFO or grown past any identifier the
// service writes fails the request instead of hanging it or filling memory.
TEST_F(IdentityTest, GetIdRefusesHostileIdentifierFiles) {
  fsys::create_directories(meta());
  spit(idFile(), std::string(ostrel::kMaxIdFileSize + 1, 'x'));
  auto big = getId(vc());
  ASSERT_TRUE(big.err);
  EXPECT_EQ(big.err->code, 500);
  EXPECT_EQ(big.err->message,
            "Failed to read ID for vaultcase at " + vc() + ": read " + idFile() + ": file too large");

  fsys::remove(idFile());
  ASSERT_EQ(::mkfifo(idFile().c_str(), 0600), 0);
  auto fifo = getId(vc());
  ASSERT_TRUE(fifo.err);
  EXPECT_EQ(fifo.err->message, "Failed to read ID for vaultcase at " + vc() + ": read " +
                                   idFile() + ": not a regular file");
}

TEST_F(IdentityTest, SetIdBodies) {
  struct Case {
    std::string body;
    bool ok;
    std::string stored;  // when ok
  };
  const std::vector<Case> cases = {
      {R"("new-id")", true, "new-id"},
      {" \n\"  spaced \" \t", true, "  spaced "},
      {R"("with\nline")", true, "with\nline"},
      {R"("caf\u00e9")", true, "caf\xc3\xa9"},
      {"\"bad\xff\"", true, "bad\xef\xbf\xbd"},
      {"null", true, ""},
      {R"("")", true, ""},
      {"42", false, ""},
      {"true", false, ""},
      {"[\"a\"]", false, ""},
      {"{}", false, ""},
      {"", false, ""},
      {R"("a" "b")", false, ""},
  };
  for (const auto& c : cases) {
    makeIdentified("old");
    auto out = setId(vc(), c.body);
    if (c.ok) {
      ASSERT_FALSE(out.err) << c.body << ": " << out.err->message;
      EXPECT_EQ(slurp(idFile()), c.stored) << c.body;
      EXPECT_TRUE(out.log.empty()) << c.body;
      EXPECT_EQ(out.resp.body, "");
    } else {
      ASSERT_TRUE(out.err) << c.body;
      EXPECT_EQ(out.err->code, 500) << c.body;
      EXPECT_EQ(out.err->message, "Failed to parse request body: " + out.err->error.text());
      EXPECT_FALSE(out.err->error.text().empty()) << c.body;
      ASSERT_EQ(out.log.size(), 1u) << c.body;
      EXPECT_EQ(out.log[0], "[SYSTEM] - " + out.err->message);
      EXPECT_EQ(slurp(idFile()), "old") << c.body;
    }
    EXPECT_FALSE(fsys::exists(tmpFile())) << c.body;
  }
  // An empty body fails as the JSON reader words it.
  makeIdentified("old");
  EXPECT_EQ(setId(vc(), "").err->message,
            "Failed to parse request body: unexpected end of JSON input");
  // A body that cannot be read is a parse failure too.
  auto broken = call(ostrel::setIDForPath, "POST", vc(), "\"par", {},
                     hxutil::Error::msg("unexpected EOF"));
  ASSERT_TRUE(broken.err);
  EXPECT_EQ(broken.err->message, "Failed to parse request body: unexpected EOF");
  EXPECT_EQ(slurp(idFile()), "old");
}

TEST_F(IdentityTest, SetIdWithoutAWritableMetadataDirectoryFailsSilently) {
  // No metadata at all: nothing is created.
  auto none = setId(vc(), R"("x")");
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->code, 500);
  EXPECT_EQ(none.err->message.rfind("Failed to update ID: ", 0), 0u);
  EXPECT_NE(none.err->message.find("no such file or directory"), std::string::npos);
  EXPECT_TRUE(none.log.empty());
  EXPECT_FALSE(fsys::exists(vc()));

  // "metadata2" is a regular file.
  fsys::create_directories(vc());
  spit(meta(), "x");
  auto file = setId(vc(), R"("x")");
  ASSERT_TRUE(file.err);
  EXPECT_EQ(file.err->message, "Failed to update ID: lstat " + idFile() + ": not a directory");
  EXPECT_TRUE(file.log.empty());
  EXPECT_EQ(slurp(meta()), "x");
}

TEST_F(IdentityTest, SetIdKeepsAnExistingFilesModeAndOwnerAndMakesNewOnes0600) {
  makeIdentified("old");
  ASSERT_EQ(::chmod(idFile().c_str(), 0640), 0);
  ASSERT_EQ(::chown(idFile().c_str(), 65534, 65534), 0);
  ASSERT_FALSE(setId(vc(), R"("kept")").err);
  auto st = statOf(idFile());
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(slurp(idFile()), "kept");

  // A missing file is created 0600 with the service's owner, even over a
  // leftover temporary file with other bits.
  fsys::remove(idFile());
  spit(tmpFile(), "stale leftover");
  ASSERT_EQ(::chmod(tmpFile().c_str(), 0666), 0);
  ASSERT_FALSE(setId(vc(), R"("fresh")").err);
  st = statOf(idFile());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(slurp(idFile()), "fresh");
  EXPECT_FALSE(fsys::exists(tmpFile()));

  // A planted link is replaced, never written through.
  const std::string target = dir_.sub("target");
  spit(target, "untouched");
  fsys::remove(idFile());
  fsys::create_symlink(target, idFile());
  ASSERT_FALSE(setId(vc(), R"("unlinked")").err);
  EXPECT_FALSE(fsys::is_symlink(idFile()));
  EXPECT_EQ(slurp(idFile()), "unlinked");
  EXPECT_EQ(slurp(target), "untouched");
}

// Fails each file operation of an identifier write in turn, once and for
// good: the old identifier stays whole (or the new one is in place when only
// the final directory sync failed), and no temporary file is left.
TEST_F(IdentityTest, IdentifierWriteIsNeverTornUnderFaults) {
  for (bool persistent : {false, true}) {
    // That some fault kept the old identifier shows the write went through
    // the seam at all, rather than around it.
    bool oldKept = false;
    for (size_t k = 1;; ++k) {
      makeIdentified("old-identifier");
      FaultFs f;
      f.failNth(k, EIO, persistent);
      Outcome out;
      {
        ScopedFileSystem use(f);
        out = setId(vc(), R"("new-identifier")");
      }
      if (!f.injected()) {
        ASSERT_FALSE(out.err) << k;
        EXPECT_EQ(slurp(idFile()), "new-identifier");
        EXPECT_FALSE(fsys::exists(tmpFile()));
        EXPECT_TRUE(oldKept);
        break;
      }
      if (!out.err) {
        // A failed close after the data was forced to disk is no failure.
        const auto calls = f.calls();
        auto injectedCall = std::find_if(calls.begin(), calls.end(),
                                         [](const FaultFs::Call& c) { return c.injected; });
        ASSERT_NE(injectedCall, calls.end());
        EXPECT_EQ(injectedCall->op, FsOp::Close) << k;
        EXPECT_EQ(slurp(idFile()), "new-identifier");
        EXPECT_FALSE(fsys::exists(tmpFile())) << k;
        continue;
      }
      EXPECT_EQ(out.err->message.rfind("Failed to update ID: ", 0), 0u);
      const std::string now = slurp(idFile());
      EXPECT_TRUE(now == "old-identifier" || now == "new-identifier") << k << ": " << now;
      oldKept = oldKept || now == "old-identifier";
      if (now == "new-identifier") {
        // Only a failure after the rename may leave the new identifier.
        EXPECT_EQ(f.calls().back().op, FsOp::SyncDir) << k;
      }
      // A persistent fault may also defeat the clean-up; the leftover is
      // harmless (listing skips it, the next write replaces it).
      if (!persistent) {
        EXPECT_FALSE(fsys::exists(tmpFile())) << k;
      }
      EXPECT_TRUE(out.log.empty());
    }
  }

  // A write that stops making progress.
  makeIdentified("old-identifier");
  FaultFs f;
  f.shortWrite(3, ostrel::kIdTempName, 1, true);
  Outcome out;
  {
    ScopedFileSystem use(f);
    out = setId(vc(), R"("new-identifier")");
  }
  // Either the later writes finished the job, or the write failed whole.
  if (out.err) {
    EXPECT_EQ(slurp(idFile()), "old-identifier");
  } else {
    EXPECT_EQ(slurp(idFile()), "new-identifier");
  }
  EXPECT_FALSE(fsys::exists(tmpFile()));

  makeIdentified("old-identifier");
  FaultFs stuck;
  stuck.shortWrite(0, ostrel::kIdTempName, 1, true);
  {
    ScopedFileSystem use(stuck);
    out = setId(vc(), R"("new-identifier")");
  }
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message, "Failed to update ID: Failed to write all bytes of context to file");
  EXPECT_EQ(slurp(idFile()), "old-identifier");
  EXPECT_FALSE(fsys::exists(tmpFile()));
}

TEST_F(IdentityTest, IdentifierUnderARegisteredKey) {
  const std::string key(32, 'k');
  ostrel::setEncryptionKey(vc(), key);

  ASSERT_FALSE(init(vc(), "secret-id").err);
  std::string stored = slurp(idFile());
  EXPECT_EQ(stored.size(), std::string("secret-id").size() + 28);
  EXPECT_EQ(stored.find("secret-id"), std::string::npos);
  auto opened = ostrel::openEnvelope(key, stored);
  ASSERT_FALSE(opened.err);
  EXPECT_EQ(opened.value, "secret-id");

  ASSERT_FALSE(setId(vc(), R"(" spaced ")").err);
  stored = slurp(idFile());
  EXPECT_EQ(stored.size(), 8u + 28u);
  auto out = getId(vc());
  ASSERT_FALSE(out.err) << out.err->message;
  EXPECT_EQ(out.resp.body, R"(" spaced ")");

  // null under a key: an envelope with no plaintext.
  ASSERT_FALSE(setId(vc(), "null").err);
  EXPECT_EQ(slurp(idFile()).size(), 28u);
  EXPECT_EQ(getId(vc()).resp.body, R"("")");

  // A plain identifier read under the key fails to authenticate.
  spit(idFile(), "plain");
  auto bad = getId(vc());
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->code, 500);
  EXPECT_EQ(bad.err->message,
            "Failed to read ID for vaultcase at " + vc() + ": " + ostrel::kAuthFailedText);
  auto version = call(ostrel::getVersionByPathHandler, "GET", vc());
  ASSERT_TRUE(version.err);
  EXPECT_EQ(version.err->message,
            "Failed to read vaultcase at: " + vc() + " - " + ostrel::kAuthFailedText);
}

TEST_F(IdentityTest, VersionRoutesWithoutAReadableIdentifier) {
  fsys::create_directories(meta());
  spit(meta() + "/version", "[\n\t\"1.0\"\n]");
  for (const auto& [method, h] :
       std::vector<std::pair<std::string, Handler>>{{"POST", ostrel::setVersionByPathHandler},
                                                    {"GET", ostrel::getVersionByPathHandler}}) {
    auto out = call(h, method, vc(), "2.0");
    ASSERT_TRUE(out.err) << method;
    EXPECT_EQ(out.err->code, 500);
    const std::string cause = "open " + idFile() + ": no such file or directory";
    EXPECT_EQ(out.err->message, "Failed to read vaultcase at: " + vc() + " - " + cause);
    EXPECT_EQ(out.err->error.text(), cause);
    ASSERT_EQ(out.log.size(), 1u) << method;
    EXPECT_EQ(out.log[0], "[SYSTEM] - Failed to read ID for vaultcase at:  " + vc() + " - " + cause);
    EXPECT_EQ(out.resp.body, "");
  }
  EXPECT_EQ(slurp(meta() + "/version"), "[\n\t\"1.0\"\n]");
}

TEST_F(IdentityTest, VersionRoutesWorkOnTheVersionContextTaggedWithTheIdentifier) {
  makeIdentified("  vc-7\n");

  auto missing = call(ostrel::getVersionByPathHandler, "GET", vc());
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->code, 404);
  EXPECT_EQ(missing.err->message, "No data found for context 'version'");
  ASSERT_EQ(missing.log.size(), 1u);
  EXPECT_EQ(missing.log[0], "[vc-7] - No data found for context 'version'");

  const std::string body = "{\"v\": \"2.1 caf\xc3\xa9\"}";
  hxutil::RouteParams params;
  auto set = call(ostrel::setVersionByPathHandler, "POST", vc(), body);
  ASSERT_FALSE(set.err) << set.err->message;
  ASSERT_FALSE(set.log.empty());
  EXPECT_EQ(set.log[0], "[vc-7] - Updating context: version");
  EXPECT_TRUE(fsys::exists(meta() + "/version"));

  auto get = call(ostrel::getVersionByPathHandler, "GET", vc());
  ASSERT_FALSE(get.err) << get.err->message;
  EXPECT_EQ(get.resp.body, body);
  EXPECT_EQ(get.resp.headers.get("Content-Type"), "application/json");
  EXPECT_TRUE(get.log.empty());
}

}  // namespace
