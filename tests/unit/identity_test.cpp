// The identifier routes with the handlers called directly, and the refusal
// every identity and version route shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/fs/fs.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/store/identity.h"
#include "ostrel/store/layout.h"
#include "ostrel/service_log.h"
#include "ostrel/encryption/crypto.h"
#include "ostrel/encryption/fileio.h"
#include "ostrel/encryption/keys.h"
#include "support/fault_fs.h"
#include "support/fault_matrix.h"
#include "support/identity_fixture.h"
#include "support/protected_dir.h"
#include "support/service_process.h"

namespace {

const testsupport::ProtectedMetadataDir protectMetadata;

namespace fsys = std::filesystem;
using hxutil::FsOp;
using namespace testsupport;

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
      FakeRequest fr("POST", "/", present ? FakeHeaders{{"VaultcasePath", ""}} : FakeHeaders{},
                     "\"x\"");
      auto out = testsupport::callHandler(h, fr, {{"id", "x"}});
      const auto& err = out.err;
      ASSERT_TRUE(err) << name;
      EXPECT_EQ(err->code, 400) << name;
      EXPECT_EQ(err->message, "Missing 'VaultcasePath' header for request") << name;
      EXPECT_FALSE(err->error) << name;
      EXPECT_TRUE(out.log.empty()) << name;
      EXPECT_EQ(fr.body.consumed(), 0u) << name;
    }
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
  writeFile(meta(), "x");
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
  writeFile(idFile(), "abc");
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
    writeFile(idFile(), content);
    auto out = getId(vc());
    ASSERT_FALSE(out.err) << json;
    EXPECT_EQ(out.resp.body, json);
  }
}

// An identifier file planted as a FIFO or grown past any identifier the
// service writes fails the request instead of hanging it or filling memory.
TEST_F(IdentityTest, GetIdRefusesHostileIdentifierFiles) {
  fsys::create_directories(meta());
  writeFile(idFile(), std::string(ostrel::kMaxIdFileSize + 1, 'x'));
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
  writeFile(meta(), "x");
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
  writeFile(tmpFile(), "stale leftover");
  ASSERT_EQ(::chmod(tmpFile().c_str(), 0666), 0);
  ASSERT_FALSE(setId(vc(), R"("fresh")").err);
  st = statOf(idFile());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(slurp(idFile()), "fresh");
  EXPECT_FALSE(fsys::exists(tmpFile()));

  // A planted link is replaced, never written through.
  const std::string target = dir_.sub("target");
  writeFile(target, "untouched");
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
  // That some fault of each mode kept the old identifier shows the write
  // went through the seam at all, rather than around it.
  bool oldKept = false;
  HandlerOutcome out;
  testsupport::FaultCase c;
  c.name = "identifier write";
  c.modes = {testsupport::FaultMode::Transient, testsupport::FaultMode::Persistent};
  // A persistent fault leaves the temporary file; each later run clears it
  // first.
  c.maxExtraCalls = 2;
  c.setup = [&] { makeIdentified("old-identifier"); };
  c.act = [&] {
    out = setId(vc(), R"("new-identifier")");
    return testsupport::faultOutcomeOf(out.err);
  };
  c.check = [&](const testsupport::FaultRun& r) {
    if (!r.injected) {
      ASSERT_FALSE(out.err);
      EXPECT_EQ(slurp(idFile()), "new-identifier");
      EXPECT_FALSE(fsys::exists(tmpFile()));
      if (r.closing()) {
        EXPECT_TRUE(oldKept);
        oldKept = false;
      }
      return;
    }
    if (!out.err) {
      // A failed close after the data was forced to disk is no failure.
      EXPECT_EQ(r.injectedCall()->op, FsOp::Close);
      EXPECT_EQ(slurp(idFile()), "new-identifier");
      EXPECT_FALSE(fsys::exists(tmpFile()));
      return;
    }
    EXPECT_EQ(out.err->message.rfind("Failed to update ID: ", 0), 0u);
    const std::string now = slurp(idFile());
    EXPECT_TRUE(now == "old-identifier" || now == "new-identifier") << now;
    oldKept = oldKept || now == "old-identifier";
    if (now == "new-identifier") {
      // Only a failure after the rename may leave the new identifier.
      EXPECT_EQ(r.calls.back().op, FsOp::SyncDir);
    }
    // A persistent fault may also defeat the clean-up; the leftover is
    // harmless (listing skips it, the next write replaces it).
    if (r.transient()) {
      EXPECT_FALSE(fsys::exists(tmpFile()));
    }
    EXPECT_TRUE(out.log.empty());
  };
  testsupport::runFaultMatrix(c);

  // A write that stops making progress.
  makeIdentified("old-identifier");
  FaultFs f;
  f.shortWrite(3, ostrel::kIdTempName, 1, true);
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
  writeFile(idFile(), "plain");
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

}  // namespace
