// The vaultcase a request opens once: what it holds, and what a vaultcase
// owner racing the service's own names (or planting links beside them) can
// and cannot make root do. Races are staged between two calls of the seam.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/waiting.h"
#include "ostrel/limits.h"
#include "ostrel/store/contexts.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/store/layout.h"
#include "ostrel/options.h"
#include "ostrel/store/transactions.h"
#include "ostrel/store/vaultcase.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/handler_call.h"
#include "support/open_files.h"
#include "support/protected_dir.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fsys = std::filesystem;
using hxutil::FsOp;
using testsupport::callHandler;
using testsupport::FaultFs;
using testsupport::FakeRequest;
using testsupport::HandlerOutcome;
using testsupport::ScopedFileSystem;
using testsupport::slurp;
using testsupport::writeFile;

const testsupport::ProtectedMetadataDir protectMetadata;

constexpr uid_t kOwner = 65534;

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every entry of a directory: name -> kind and content.
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(dir, ec)) {
    const auto st = e.symlink_status();
    std::string kind = fsys::is_symlink(st)     ? "link"
                       : fsys::is_directory(st) ? "dir"
                       : fsys::is_regular_file(st)
                           ? "file:" + slurp(e.path().string())
                           : "other";
    out[e.path().filename().string()] = kind;
  }
  return out;
}

void makeSocket(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

class VaultcaseHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::toolkitHome();  // the transaction journal goes there
    options().keepHistory = 1;
    clearTransactionsForTests();
  }
  void TearDown() override { clearTransactionsForTests(); }

  static void clearTransactionsForTests() {
    hxutil::MutexLock guard(transactionsLock);
    transactions.clear();
  }

  // A vaultcase with "metadata2", both owned by kOwner when root runs.
  std::string makeVaultcase(const std::string& name) {
    const std::string vc = tmp_.sub(name);
    fsys::create_directories(vc + "/metadata2");
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(vc.c_str(), kOwner, kOwner), 0);
      EXPECT_EQ(::chown((vc + "/metadata2").c_str(), kOwner, kOwner), 0);
    }
    return vc;
  }
  // A file of root's, mode 0640, outside every vaultcase.
  std::string rootFile(const std::string& name) {
    const std::string p = tmp_.sub(name);
    writeFile(p, "[\"root's\"]");
    EXPECT_EQ(::chmod(p.c_str(), 0640), 0);
    return p;
  }
  // Puts a hard link to `target` at `name`, as a vaultcase owner may.
  void swapInLink(const std::string& target, const std::string& name) {
    const std::string tmp = tmp_.sub("swap");
    ASSERT_EQ(::link(target.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(::rename(tmp.c_str(), name.c_str()), 0);
  }

  HandlerOutcome call(const testsupport::Handler& h, const std::string& vc,
                      const std::string& context, const std::string& body = "",
                      const char* owner = nullptr) {
    testsupport::FakeHeaders headers = testsupport::vaultcaseHeader(vc);
    if (owner != nullptr) headers.emplace_back("TransactionOwner", owner);
    FakeRequest req("POST", "/" + context, headers, body);
    return callHandler(h, req, {{"context", context}});
  }

  testsupport::TempDir tmp_;
};

// What the handle holds for each kind of vaultcase text and "metadata2";
// a failed open fails each later step on its own path with that errno.
// A file's path inside "metadata2", from the handle's own "metadata2"
// path, spelled as the layout spells it, for plain names and all others.
TEST(VaultcaseHandlePaths, MetadataFilesAreNamedAsTheLayoutNamesThem) {
  for (const char* text : {"/srv/vc", "/srv/vc/", "srv//vc/.", "a/../vc", "", "/", ".", ".."}) {
    const auto vc = ostrel::VaultcaseHandle::open(text);
    for (const char* name : {"ctx", "a.b", "...", ".", "..", "a/b", "", "x/"}) {
      EXPECT_EQ(vc.metadataFilePath(name), ostrel::contextFilePath(text, name)) << text << " " << name;
    }
  }
}

TEST_F(VaultcaseHandleTest, HoldsWhatItOpenedAndReportsWhatItCouldNot) {
  const std::string vc = makeVaultcase("vc");
  writeFile(tmp_.sub("file"), "x");
  ASSERT_EQ(::symlink(vc.c_str(), tmp_.sub("link").c_str()), 0);
  struct Case {
    std::string text;
    std::function<void()> setup;
    int vcErr;    // of the vaultcase's open; 0 when held
    int metaErr;  // of "metadata2"'s
  };
  const std::string md = vc + "/metadata2";
  auto made = [&] { fsys::create_directories(md); };
  const std::vector<Case> cases = {
      {vc, made, 0, 0},
      {tmp_.sub("link"), made, 0, 0},  // the caller's own text may hold links
      {tmp_.sub("none"), made, ENOENT, ENOENT},
      {tmp_.sub("file"), made, ENOTDIR, ENOTDIR},
      {vc, [] {}, 0, ENOENT},
      {vc, [&] { ASSERT_EQ(::symlink(tmp_.path().c_str(), md.c_str()), 0); }, 0, ELOOP},
      {vc, [&] { ASSERT_EQ(::mkfifo(md.c_str(), 0600), 0); }, 0, ENOTDIR},
      {vc, [&] { writeFile(md, "x"); }, 0, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.metaErr));
    fsys::remove_all(md);
    c.setup();
    auto h = VaultcaseHandle::open(c.text);
    EXPECT_EQ(h.vaultcaseFd() >= 0, c.vcErr == 0);
    EXPECT_EQ(h.id().byInode, c.vcErr == 0);
    EXPECT_EQ(h.owner().err.code(), c.vcErr);
    if (c.vcErr != 0) {
      EXPECT_EQ(h.owner().err.text(), hxutil::Error::sys(c.vcErr, "stat", c.text).text());
    }
    EXPECT_EQ(h.metadataError().code(), c.metaErr);
    const std::string ctx = h.metadataPath() + "/c";
    EXPECT_EQ(h.meta().readFile(ctx, 100).err.code(), c.metaErr == 0 ? ENOENT : c.metaErr);
    EXPECT_EQ(h.meta().stat(ctx).err.code(), c.metaErr == 0 ? ENOENT : c.metaErr);
    EXPECT_EQ(h.metadataIsRegularFile(), c.metaErr == ENOTDIR && c.vcErr == 0 &&
                                             fsys::is_regular_file(fsys::symlink_status(md)));
  }

  // A "metadata2" made while the request waited is found under the lock.
  fsys::remove_all(md);
  auto h = VaultcaseHandle::open(vc);
  ASSERT_EQ(h.metadataError().code(), ENOENT);
  fsys::create_directories(md);
  writeFile(md + "/c", "[\"made\"]");
  {
    VaultcaseLock lock(h);
    EXPECT_EQ(h.meta().readFile(md + "/c", 100).value, "[\"made\"]");
  }
}

// A save gives the new context file to the vaultcase's owner through its
// descriptor, before the rename: a hard link to root's file, swapped in for
// the context's name right after the rename, is never re-owned. The same
// for the snapshot a start writes.
TEST_F(VaultcaseHandleTest, OwnersChangeOnlyOnTheServicesOwnFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as others";
  struct Case {
    const char* what;
    std::string victimName;  // inside "metadata2"
    std::function<HandlerOutcome(const std::string& vc)> request;
  };
  const std::vector<Case> cases = {
      {"update", "c",
       [&](const std::string& vc) {
         return call(updateContextByPathHandler, vc, "c", "\"new\"");
       }},
      {"start", "c.rollback",
       [&](const std::string& vc) {
         return call(startTransactionHandler, vc, "c", "", "o");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string vc = makeVaultcase(std::string("vc-") + c.what);
    const std::string victim = rootFile(std::string("victim-") + c.what);
    writeFile(vc + "/metadata2/c", "[\"old\"]");
    FaultFs f;
    f.onCall(FsOp::SyncDir, "metadata2",
             [&] { swapInLink(victim, vc + "/metadata2/" + c.victimName); });
    {
      ScopedFileSystem use(f);
      HandlerOutcome out = c.request(vc);
      EXPECT_FALSE(out.err) << out.message();
    }
    const struct stat st = lstatOf(victim);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }

  // Without a race the files are the owner's.
  const std::string vc = makeVaultcase("plain");
  ASSERT_FALSE(call(updateContextByPathHandler, vc, "c", "\"x\"").err);
  EXPECT_EQ(lstatOf(vc + "/metadata2/c").st_uid, kOwner);
  ASSERT_FALSE(call(startTransactionHandler, vc, "c", "", "o").err);
  EXPECT_EQ(lstatOf(vc + "/metadata2/c.rollback").st_uid, kOwner);
}

// A vaultcase path flipped to a link to another vaultcase after the request
// opened it changes nothing: the save lands in the directory it opened, and
// the lock and owner are that directory's.
TEST_F(VaultcaseHandleTest, AFlippedPathActsOnTheOpenedVaultcase) {
  const std::string a = makeVaultcase("a");
  const std::string v = tmp_.sub("v");
  fsys::create_directories(v + "/metadata2");
  writeFile(v + "/metadata2/c", "[\"victim\"]");
  const auto before = listing(v + "/metadata2");
  const ino_t aIno = lstatOf(a).st_ino;

  FaultFs f;
  f.onCall(FsOp::Stat, ".fixme", [&] {
    ASSERT_EQ(::rename(a.c_str(), tmp_.sub("a-moved").c_str()), 0);
    ASSERT_EQ(::symlink(v.c_str(), a.c_str()), 0);
  });
  ScopedFileSystem use(f);
  auto vc = VaultcaseHandle::open(a);
  EXPECT_EQ(vc.id().ino, aIno);
  ASSERT_FALSE(saveContext(vc, "c", {"attack"}));
  EXPECT_EQ(listing(v + "/metadata2"), before);
  EXPECT_EQ(slurp(tmp_.sub("a-moved/metadata2/c")), "[\n\t\"attack\"\n]");
  if (::geteuid() == 0) {
    EXPECT_EQ(vc.owner().value.uid, kOwner);
  }
  {
    VaultcaseLock lock(vc);  // the opened directory's lock, not the link's
    EXPECT_EQ(lock.id().ino, aIno);
  }

  // By the route: one handle per request, whatever the text names later.
  ASSERT_EQ(::unlink(a.c_str()), 0);
  ASSERT_EQ(::rename(tmp_.sub("a-moved").c_str(), a.c_str()), 0);
  f.onCall(FsOp::Stat, ".fixme", [&] {
    ASSERT_EQ(::rename(a.c_str(), tmp_.sub("a-moved").c_str()), 0);
    ASSERT_EQ(::symlink(v.c_str(), a.c_str()), 0);
  });
  HandlerOutcome out = call(updateContextByPathHandler, a, "c", "\"again\"");
  EXPECT_FALSE(out.err) << out.message();
  EXPECT_EQ(listing(v + "/metadata2"), before);
  EXPECT_NE(slurp(tmp_.sub("a-moved/metadata2/c")).find("again"), std::string::npos);
}

// An update reads its list and writes its files in one "metadata2": a
// directory the owner swaps in after the load is never written.
TEST_F(VaultcaseHandleTest, AnUpdateReadsAndWritesOneMetadataDirectory) {
  const std::string a = makeVaultcase("a");
  writeFile(a + "/metadata2/c", "[\"old\"]");
  const std::string other = tmp_.sub("other");
  fsys::create_directories(other);
  writeFile(other + "/c", "[\"other\"]");
  const auto otherBefore = listing(other);

  FaultFs f;
  f.onCall(FsOp::ReadFile, "/metadata2/c", [&] {
    ASSERT_EQ(::rename((a + "/metadata2").c_str(), tmp_.sub("held").c_str()), 0);
    ASSERT_EQ(::rename(other.c_str(), (a + "/metadata2").c_str()), 0);
  });
  HandlerOutcome out;
  {
    ScopedFileSystem use(f);
    out = call(updateContextByPathHandler, a, "c", "new");
  }
  EXPECT_FALSE(out.err) << out.message();
  EXPECT_EQ(listing(a + "/metadata2"), otherBefore);
  EXPECT_EQ(slurp(tmp_.sub("held/c")), "[\n\t\"new\"\n]");
  EXPECT_EQ(slurp(tmp_.sub("held/c.backup")), "[\"old\"]");
}

// A link planted at a sibling name counts as present and is no regular
// file: the reply, the log and the files after do not depend on where it
// points.
TEST_F(VaultcaseHandleTest, LinkedSiblingsAnswerTheSameWhereverTheyPoint) {
  const std::string present = rootFile("present");
  const std::string absent = tmp_.sub("absent");
  struct Case {
    const char* sibling;  // "" for "metadata2" itself
    std::function<void(const std::string& md)> setup;
    std::function<HandlerOutcome(const std::string& vc)> request;
  };
  auto update = [&](const std::string& vc) {
    return call(updateContextByPathHandler, vc, "c", "\"new\"");
  };
  auto txn = [&](testsupport::Handler h) {
    return [this, h](const std::string& vc) { return call(h, vc, "c", "", "o"); };
  };
  auto valid = [](const std::string& md, std::initializer_list<const char*> names) {
    for (const char* n : names) writeFile(md + "/" + n, "[\"v\"]");
  };
  const std::vector<Case> cases = {
      {"c.fixme", [&](auto& md) { valid(md, {"c"}); }, update},
      {"c.backup", [&](auto& md) { valid(md, {"c"}); }, update},
      {"c.backup2", [&](auto& md) { valid(md, {"c", "c.backup"}); }, update},
      {"c", [&](auto& md) { valid(md, {"c.backup"}); }, update},
      {"c.rollback", [&](auto& md) { valid(md, {"c"}); }, txn(startTransactionHandler)},
      {"c.rollback", [&](auto& md) { valid(md, {"c"}); }, txn(rollbackTransactionHandler)},
      {"c.rollback", [&](auto& md) { valid(md, {"c"}); }, txn(finishTransactionHandler)},
      {"id", [](auto&) {},
       [&](const std::string& vc) {
         FakeRequest req("GET", "/id", testsupport::vaultcaseHeader(vc));
         return callHandler(getIDForPath, req);
       }},
      {"", [](auto&) {},
       [&](const std::string& vc) {
         FakeRequest req("POST", "/x/init", testsupport::vaultcaseHeader(vc));
         return callHandler(initializeMetadataHandler, req, {{"id", "x"}});
       }},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sibling) + " row " + std::to_string(row));
    std::vector<std::string> replies, logs;
    std::vector<std::map<std::string, std::string>> after;
    for (const std::string& target : {present, absent}) {
      const std::string vc = tmp_.sub("r" + std::to_string(row++));
      fsys::create_directories(vc);
      const std::string md = vc + "/metadata2";
      const std::string link = std::string(c.sibling).empty() ? md : md + "/" + c.sibling;
      if (!std::string(c.sibling).empty()) fsys::create_directories(md);
      c.setup(md);
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
      clearTransactionsForTests();
      if (std::string(c.sibling) == "c.rollback") addToKnownTransactions("o", vc, "c");
      HandlerOutcome out = c.request(vc);
      auto unify = [&](std::string s) {
        for (size_t at; (at = s.find(vc)) != std::string::npos;) s.replace(at, vc.size(), "<vc>");
        return s;
      };
      replies.push_back(std::to_string(out.code()) + " " + unify(out.message()) + " | " +
                        unify(out.resp.body));
      std::string all;
      for (const auto& l : out.log) all += unify(l) + "\n";
      logs.push_back(all);
      after.push_back(std::string(c.sibling).empty() ? std::map<std::string, std::string>{}
                                                     : listing(md));
    }
    EXPECT_EQ(replies[0], replies[1]);
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(after[0], after[1]);
    EXPECT_EQ(slurp(present), "[\"root's\"]");
    EXPECT_FALSE(exists(absent));
  }
}

// Reads take regular files only, whatever their number of links; anything
// else fails that one read in the route's words.
TEST_F(VaultcaseHandleTest, ReadsTakeRegularFilesOnly) {
  const std::string vc = makeVaultcase("vc");
  const std::string md = vc + "/metadata2";
  struct Kind {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  const std::vector<Kind> kinds = {
      {"directory", [](auto& p) { fsys::create_directories(p); }, "read <p>: is a directory"},
      {"fifo", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "read <p>: not a regular file"},
      {"socket", [](auto& p) { makeSocket(p); }, "open <p>: no such device or address"},
      {"link", [&](auto& p) { ASSERT_EQ(::symlink((md + "/good").c_str(), p.c_str()), 0); },
       "open <p>: too many levels of symbolic links"},
  };
  writeFile(md + "/good", "[\"good\"]");
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    fsys::remove_all(md + "/c");
    fsys::remove_all(md + "/id");
    auto subst = [&](const std::string& p) {
      std::string r = k.reason;
      r.replace(r.find("<p>"), 3, p);
      return r;
    };
    // A context file: logged, and the load falls back to the backup.
    k.make(md + "/c");
    writeFile(md + "/c.backup", "[\"backup\"]");
    FakeRequest get("GET", "/c", testsupport::vaultcaseHeader(vc));
    HandlerOutcome out = callHandler(getContextByPathHandler, get, {{"context", "c"}});
    EXPECT_EQ(out.resp.body, "backup");
    ASSERT_FALSE(out.log.empty());
    EXPECT_EQ(out.log.back(), "[SYSTEM] - " + vc + " - Failed to read context 'c': " +
                                  subst(md + "/c"));
    // The identifier file: GET /id fails in its own words.
    k.make(md + "/id");
    FakeRequest getId("GET", "/id", testsupport::vaultcaseHeader(vc));
    out = callHandler(getIDForPath, getId);
    EXPECT_EQ(out.code(), 500);
    EXPECT_EQ(out.message(),
              "Failed to read ID for vaultcase at " + vc + ": " + subst(md + "/id"));
  }

  // A file with two links (a backup tree made with hard links) reads.
  fsys::remove_all(md + "/c");
  ASSERT_EQ(::link((md + "/good").c_str(), (md + "/c").c_str()), 0);
  FakeRequest get("GET", "/c", testsupport::vaultcaseHeader(vc));
  HandlerOutcome out = callHandler(getContextByPathHandler, get, {{"context", "c"}});
  EXPECT_EQ(out.resp.body, "good");
}

// A "metadata2" that is a link is never read through, wherever it leads
// (inside the vaultcase or out of it): each read fails in the words of
// the link refused, and nothing behind it is served.
TEST_F(VaultcaseHandleTest, ReadsNeverPassALinkAtMetadata2) {
  const std::string outside = tmp_.sub("outside");
  for (const std::string& dir : {outside, tmp_.sub("vc/real")}) {
    fsys::create_directories(dir);
    writeFile(dir + "/c", "[\"behind\"]");
    writeFile(dir + "/id", "behind");
  }
  const std::string vc = tmp_.sub("vc");
  const std::string md = vc + "/metadata2";
  const std::string loop = ": too many levels of symbolic links";
  const std::string noValidFiles = "Failed to load context 'c'.  No valid files were found.";
  for (const std::string& target : {std::string("real"), outside}) {
    SCOPED_TRACE(target);
    fsys::remove_all(md);
    ASSERT_EQ(::symlink(target.c_str(), md.c_str()), 0);

    FakeRequest get("GET", "/c", testsupport::vaultcaseHeader(vc));
    HandlerOutcome out = callHandler(getContextByPathHandler, get, {{"context", "c"}});
    EXPECT_EQ(out.code(), 500);
    EXPECT_EQ(out.message(), "Failed to load existing data - " + noValidFiles);
    const std::vector<std::string> want = {
        "[SYSTEM] - Failed to read ID for vaultcase at:  " + vc + " - open " + md + "/id" + loop,
        "[SYSTEM] - " + vc + " - Failed to read context 'c': open " + md + "/c" + loop,
        "[SYSTEM] - " + vc + " - Failed to read context 'c.backup': open " + md + "/c.backup" +
            loop,
        "[SYSTEM] - " + vc + " - Failed to read context 'c.backup2': open " + md +
            "/c.backup2" + loop,
        "[SYSTEM] - Failed to load existing data -  " + noValidFiles,
    };
    EXPECT_EQ(out.log, want);

    FakeRequest getId("GET", "/id", testsupport::vaultcaseHeader(vc));
    out = callHandler(getIDForPath, getId);
    EXPECT_EQ(out.code(), 500);
    EXPECT_EQ(out.message(),
              "Failed to read ID for vaultcase at " + vc + ": open " + md + "/id" + loop);
  }
}

// Initialisation makes each level inside the one above it, held: a link
// swapped in for a level it just made is never followed, and nothing it
// reaches is re-owned.
TEST_F(VaultcaseHandleTest, InitNeverFollowsALinkSwappedIntoTheChain) {
  const std::string elsewhere = tmp_.sub("elsewhere");
  fsys::create_directories(elsewhere);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(elsewhere.c_str(), 0, 0), 0);
  }
  const std::string vc = makeVaultcase("vc");
  fsys::remove_all(vc + "/metadata2");
  FaultFs f;
  f.onCall(FsOp::OpenDir, "metadata2#new", [&] {
    // After mkdirat: the new directory goes, a link takes its name.
    ASSERT_EQ(::rename((vc + "/metadata2#new").c_str(), tmp_.sub("made").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (vc + "/metadata2#new").c_str()), 0);
  });
  HandlerOutcome out;
  {
    ScopedFileSystem use(f);
    FakeRequest req("POST", "/x/init", testsupport::vaultcaseHeader(vc));
    out = callHandler(initializeMetadataHandler, req, {{"id", "x"}});
  }
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.message(), "Failed to create metadata directory (" + vc + "/metadata2) - open " +
                               vc + "/metadata2#new: too many levels of symbolic links");
  EXPECT_TRUE(fsys::is_empty(elsewhere));
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(vc + "/metadata2")));
  EXPECT_EQ(lstatOf(elsewhere).st_uid, 0u);
}

// A large file is not read on an I/O thread: the request goes on to a
// handler thread before anything is read, where the same read succeeds.
TEST_F(VaultcaseHandleTest, LargeFilesAreReadOffTheIoThreads) {
  const std::string vc = makeVaultcase("large");
  writeFile(vc + "/metadata2/small", std::string(ostrel::kMostReadOnIoThread, 's'));
  writeFile(vc + "/metadata2/large", std::string(ostrel::kMostReadOnIoThread + 1, 'l'));
  auto read = [&](const char* name) {
    auto h = VaultcaseHandle::open(vc);
    return h.readMetadataFile(h.metadataPath() + "/" + name, 1u << 20);
  };
  keepVaultcasesOnIoThreads();
  hxutil::setOnIoThread(true);
  EXPECT_EQ(read("small").value.size(), ostrel::kMostReadOnIoThread);
  EXPECT_THROW(read("large"), hxutil::WouldWait);
  hxutil::setOnIoThread(false);
  EXPECT_EQ(read("large").value.size(), ostrel::kMostReadOnIoThread + 1);
  hxutil::runIoThreadTick();
  hxutil::runIoThreadTick();
}

// Whether any descriptor of this process refers to `dir` or to what it holds.
bool processHolds(const std::string& dir) { return !testsupport::openFilesUnder(dir).empty(); }

// On an I/O thread a vaultcase opened by a request is kept for the next
// requests there, yet each request acts on the directory its text names
// when it runs, and what goes unused is let go at the thread's ticks.
TEST_F(VaultcaseHandleTest, IoThreadsKeepVaultcasesOnlyWhileTheTextStillNamesThem) {
  const std::string a = makeVaultcase("a");
  const std::string b = makeVaultcase("b");
  writeFile(a + "/metadata2/c", "[\"a\"]");
  writeFile(b + "/metadata2/c", "[\"b\"]");
  const std::string text = tmp_.sub("vc");
  ASSERT_EQ(::symlink(a.c_str(), text.c_str()), 0);
  auto read = [&] {
    auto h = VaultcaseHandle::open(text);
    return h.readMetadataFile(h.metadataPath() + "/c", 100).value;
  };
  auto identity = [&] { return VaultcaseHandle::open(text).id(); };

  // Off an I/O thread nothing outlives the request.
  EXPECT_EQ(read(), "[\"a\"]");
  EXPECT_FALSE(processHolds(a));

  keepVaultcasesOnIoThreads();
  hxutil::setOnIoThread(true);
  EXPECT_EQ(read(), "[\"a\"]");
  EXPECT_TRUE(processHolds(a));
  EXPECT_EQ(read(), "[\"a\"]");
  // The text flipped to another vaultcase: that one is read, and locked.
  ASSERT_EQ(::unlink(text.c_str()), 0);
  ASSERT_EQ(::symlink(b.c_str(), text.c_str()), 0);
  EXPECT_EQ(read(), "[\"b\"]");
  EXPECT_EQ(identity(), identityOfPath(b));
  // The kept one replaced by a new directory at its own name.
  ASSERT_EQ(::unlink(text.c_str()), 0);
  ASSERT_EQ(::symlink(a.c_str(), text.c_str()), 0);
  fsys::rename(a, tmp_.sub("a.old"));
  const std::string fresh = makeVaultcase("a");
  writeFile(fresh + "/metadata2/c", "[\"fresh\"]");
  EXPECT_EQ(read(), "[\"fresh\"]");
  EXPECT_EQ(identity(), identityOfPath(fresh));
  // Two handles of one vaultcase at once.
  {
    auto first = VaultcaseHandle::open(text);
    auto second = VaultcaseHandle::open(text);
    EXPECT_EQ(first.id(), second.id());
    EXPECT_EQ(second.readMetadataFile(second.metadataPath() + "/c", 100).value, "[\"fresh\"]");
  }
  EXPECT_EQ(read(), "[\"fresh\"]");
  hxutil::setOnIoThread(false);

  // Used since the last tick: kept; unused for a whole tick: closed.
  EXPECT_TRUE(processHolds(fresh));
  hxutil::runIoThreadTick();
  EXPECT_TRUE(processHolds(fresh));
  hxutil::runIoThreadTick();
  EXPECT_FALSE(processHolds(fresh));
  EXPECT_FALSE(processHolds(b));
  EXPECT_FALSE(processHolds(tmp_.sub("a.old")));
}

// A kept file is read again without an open only while its mode and owner
// are those it was opened with: a permission changed in place is for an
// open to judge, and here that open is refused.
TEST_F(VaultcaseHandleTest, KeptFilesChangedInPlaceAreOpenedAfresh) {
  struct Case {
    const char* name;
    std::function<int(const char*)> change;
    bool opensAfresh;
    bool needsRoot;
  };
  const Case cases[] = {
      {"unchanged", [](const char*) { return 0; }, false, false},
      {"mode", [](const char* p) { return ::chmod(p, 0640); }, true, false},
      {"owner", [](const char* p) { return ::chown(p, kOwner, -1); }, true, true},
      {"group", [](const char* p) { return ::chown(p, -1, kOwner); }, true, true},
  };
  keepVaultcasesOnIoThreads();
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    const std::string vc = makeVaultcase(c.name);
    const std::string file = vc + "/metadata2/c";
    writeFile(file, "[\"v\"]");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    auto read = [&] {
      auto h = VaultcaseHandle::open(vc);
      return h.readMetadataFile(h.metadataPath() + "/c", 100);
    };
    hxutil::setOnIoThread(true);
    EXPECT_EQ(read().value, "[\"v\"]");
    EXPECT_EQ(read().value, "[\"v\"]");
    ASSERT_EQ(c.change(file.c_str()), 0);
    FaultFs f;
    f.failOp(FsOp::Open, EACCES, file);
    hxutil::Result<std::string> again;
    {
      ScopedFileSystem use(f);
      again = read();
    }
    hxutil::setOnIoThread(false);
    if (c.opensAfresh) {
      EXPECT_EQ(again.err.text(), "open " + file + ": permission denied");
    } else {
      EXPECT_FALSE(again.err) << again.err.text();
      EXPECT_EQ(again.value, "[\"v\"]");
    }
  }
  hxutil::runIoThreadTick();
  hxutil::runIoThreadTick();
}

}  // namespace
}  // namespace ostrel
