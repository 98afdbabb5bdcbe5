// The fault matrix: every multi-step write of the service is failed at each
// of its file-system calls in turn (k = 1, 2, ... until a run injects
// nothing), once for that call alone, once for that call and every later
// one, and where it matters with a full disk (a short write followed by
// ENOSPC) or with the save's own restore failing as well. After each run the
// faults are lifted and the invariants are checked on disk:
//  - an operation that reported success is wholly visible;
//  - one that failed leaves the previous acknowledged state loadable, or a
//    state its failure rules name exactly (the recovery file of a save);
//  - every context still loads, the journal and the configuration parse,
//    the identifier is whole, and the service can carry on from there;
//  - no temporary file is left behind after a fault that the code promises
//    to clean up after.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/config.h"
#include "hxutil/fs.h"
#include "hxutil/json.h"
#include "hxutil/log.h"
#include "ostrel/contexts.h"
#include "ostrel/handlers.h"
#include "ostrel/directories.h"
#include "ostrel/identity.h"
#include "ostrel/options.h"
#include "ostrel/service_log.h"
#include "ostrel/transaction_ops.h"
#include "ostrel/transactions.h"
#include "support/fake_http.h"
#include "support/fault_fs.h"
#include "support/service_process.h"
#include "support/files.h"

namespace ostrel {
namespace {

namespace fsys = std::filesystem;
using hxutil::FsOp;
using testsupport::FaultFs;
using testsupport::ScopedFileSystem;
using Handler = AppErrorPtr (*)(ResponseWriter&, Request&, RouteParams&);

const std::string& home() { return testsupport::toolkitHome(); }

using testsupport::slurp;

void put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(dir, ec)) out.insert(e.path().filename());
  return out;
}

// The list a context file holds, or nullopt when it does not parse.
std::optional<RevisionList> parseList(const std::string& text) {
  auto [doc, err] = hxutil::parseJson(text);
  if (err) return std::nullopt;
  RevisionList list;
  hxutil::StringListTarget target(list);
  if (target.assignFrom(doc)) return std::nullopt;
  return list;
}

std::string listText(const RevisionList& l) { return hxutil::encodeStringList(l); }

// ---------------------------------------------------------------------------
// The driver.

enum class Mode {
  Transient,     // call k fails with EIO
  Persistent,    // call k and every later call fail with EIO
  RestoreFails,  // call k fails, and so does the next rename (the save's restore)
  DiskFull,      // write k stops after one byte; every later write says ENOSPC
};

const char* modeName(Mode m) {
  switch (m) {
    case Mode::Transient: return "transient";
    case Mode::Persistent: return "persistent";
    case Mode::RestoreFails: return "restore-fails";
    case Mode::DiskFull: return "disk-full";
  }
  return "?";
}

struct Outcome {
  bool ok = false;
  int64_t code = 200;
  std::string message;
};

Outcome outcomeOf(const AppErrorPtr& err) {
  if (!err) return {true, 200, ""};
  return {false, err->code, err->message};
}

Outcome outcomeOf(const hxutil::Error& err) {
  if (!err) return {true, 200, ""};
  return {false, 500, err.text()};
}

// What a check learns about a run.
struct FaultRun {
  Mode mode;
  size_t k;
  Outcome out;
  std::vector<FaultFs::Call> calls;  // of the faulted run
  bool injected = false;

  // Index of the first failed or shortened call (calls.size() when none).
  size_t firstInjected() const {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].injected) return i;
    }
    return calls.size();
  }
  const FaultFs::Call* injectedCall() const {
    size_t i = firstInjected();
    return i < calls.size() ? &calls[i] : nullptr;
  }
  bool injectedIs(FsOp op, const std::string& pathPart = "") const {
    const FaultFs::Call* c = injectedCall();
    return c != nullptr && c->op == op && c->path.find(pathPart) != std::string::npos;
  }
  bool injectedAt(FsOp op, const std::string& path) const {
    const FaultFs::Call* c = injectedCall();
    return c != nullptr && c->op == op && c->path == path;
  }
  // Index of the first call of `op` on a path containing `pathPart`
  // (calls.size() when none).
  size_t indexOf(FsOp op, const std::string& pathPart) const {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].op == op && calls[i].path.find(pathPart) != std::string::npos) return i;
    }
    return calls.size();
  }
  // The first fault struck after the call of `op` on `pathPart` completed.
  bool faultAfter(FsOp op, const std::string& pathPart) const {
    size_t i = indexOf(op, pathPart);
    return i < calls.size() && firstInjected() > i;
  }
  bool transient() const { return mode == Mode::Transient; }
};

struct OpCase {
  std::string name;
  std::function<void()> setup;    // fresh state, written without faults
  std::function<Outcome()> act;   // the operation under test
  std::function<void(const FaultRun&)> check;  // run with the faults lifted
  std::vector<Mode> modes = {Mode::Transient, Mode::Persistent, Mode::DiskFull};
};

std::string describe(const FaultRun& r) {
  std::string s = std::string(modeName(r.mode)) + " fault at call " + std::to_string(r.k);
  if (const FaultFs::Call* c = r.injectedCall()) {
    s += std::string(" (") + hxutil::fsOpName(c->op) + " " + c->path + ")";
  }
  s += r.out.ok ? " -> ok" : " -> " + std::to_string(r.out.code) + " " + r.out.message;
  return s;
}

size_t countBefore(const std::vector<FaultFs::Call>& calls, size_t k, FsOp op) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < k && i < calls.size(); ++i) n += calls[i].op == op;
  return n;
}

// Arms `f` for run k in `mode`, given the calls of a fault-free run; false
// when the mode has nothing to do at k.
bool arm(FaultFs& f, Mode mode, size_t k, const std::vector<FaultFs::Call>& ref) {
  const bool beyond = k > ref.size();
  switch (mode) {
    case Mode::Transient:
      f.failNth(k, EIO);
      return true;
    case Mode::Persistent:
      f.failNth(k, EIO, true);
      return true;
    case Mode::RestoreFails: {
      if (beyond) return true;  // the closing fault-free run
      FsOp op = ref[k - 1].op;
      if (op != FsOp::Open && op != FsOp::Write && op != FsOp::Fsync) return false;
      f.failNth(k, EIO);
      f.failMatching(FsOp::Rename, "", countBefore(ref, k, FsOp::Rename) + 1, EIO);
      return true;
    }
    case Mode::DiskFull: {
      if (beyond) return true;
      if (ref[k - 1].op != FsOp::Write) return false;
      const size_t w = countBefore(ref, k, FsOp::Write) + 1;
      f.shortWrite(1, "", w);
      f.failMatching(FsOp::Write, "", w + 1, ENOSPC, true);
      return true;
    }
  }
  return false;
}

void runMatrix(const OpCase& c) {
  SCOPED_TRACE(c.name);
  // A fault-free run first: it must succeed, and its calls tell the modes
  // where writes and the write phase are.
  c.setup();
  FaultFs ref;
  Outcome refOut;
  {
    ScopedFileSystem use(ref);
    refOut = c.act();
  }
  ASSERT_TRUE(refOut.ok) << refOut.message;
  const auto refCalls = ref.calls();
  ASSERT_FALSE(refCalls.empty());
  c.check(FaultRun{Mode::Transient, 0, refOut, refCalls, false});

  size_t runs = 0;
  for (Mode mode : c.modes) {
    for (size_t k = 1;; ++k) {
      ASSERT_LT(k, refCalls.size() + 3) << "the operation never ran past its faults";
      FaultFs f;
      if (!arm(f, mode, k, refCalls)) continue;
      c.setup();
      FaultRun run{mode, k, {}, {}, false};
      {
        ScopedFileSystem use(f);
        run.out = c.act();
      }
      run.calls = f.calls();
      run.injected = f.injected();
      ++runs;
      SCOPED_TRACE(describe(run));
      if (!run.injected) {
        // Ran past every call: the operation must have succeeded.
        EXPECT_TRUE(run.out.ok) << run.out.message;
        c.check(run);
        break;
      }
      c.check(run);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  ::testing::Test::RecordProperty(c.name + ": runs", static_cast<int>(runs));
  ::testing::Test::RecordProperty(c.name + ": calls", static_cast<int>(refCalls.size()));
}

// ---------------------------------------------------------------------------
// The fixture: a vaultcase whose context "settings" has a history, the
// transaction table and journal, the configuration.

constexpr const char* kContext = "settings";
// Where a rollback writes its snapshot before renaming it over the context.
constexpr const char* kRestoreTemp = "#rollback.backup";
// Where a start writes the rollback file before renaming it into place.
constexpr const char* kSnapshotTemp = "#rollback-new.backup";

// An owner other than the service's for files that must keep theirs (only
// root can give one away, as in CI).
uid_t fileOwner() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

class FaultMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home();
    root_ = testsupport::makeTempDir();
    vc_ = root_ + "/vc";
    nullFd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    setServiceLogFd(nullFd_);  // failure lines are expected by the hundred
    options().keepHistory = 1;
  }
  void TearDown() override {
    setServiceLogFd(STDERR_FILENO);
    ::close(nullFd_);
    std::error_code ec;
    fsys::remove_all(root_, ec);
    resetTransactions();
  }

  std::string meta() const { return vc_ + "/metadata2"; }
  std::string ctx(const std::string& suffix = "") const { return meta() + "/" + kContext + suffix; }
  std::string rollbackFile() const { return ctx(".rollback"); }
  static std::string journal() { return home() + "/knownTransactions.json"; }

  // A vaultcase with an identifier and no context files.
  void freshVaultcase() {
    std::error_code ec;
    fsys::remove_all(vc_, ec);
    ASSERT_EQ(::mkdir(vc_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(meta().c_str(), 0700), 0);
    put(meta() + "/id", "vc-id");
  }

  // Context files as three saves leave them, with a cold backup old enough
  // to be refreshed by the next save: settings=[r3], .backup=[r2],
  // .backup2=[r1].
  void vaultcaseWithHistory() {
    freshVaultcase();
    put(ctx(), listText({"r3"}));
    put(ctx(".backup"), listText({"r2"}));
    put(ctx(".backup2"), listText({"r1"}));
    const time_t old = ::time(nullptr) - 2 * 3600;
    struct timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ctx(".backup2").c_str(), times, 0), 0);
  }

  static void resetTransactions() {
    hxutil::MutexLock guard(transactionsLock);
    transactions.clear();
    std::remove(journal().c_str());
    std::remove((journal() + ".tmp").c_str());
  }

  // Calls a handler the way the router does.
  static Outcome call(Handler h, const std::vector<std::pair<std::string, std::string>>& headers,
                      RouteParams params, const std::string& body = "") {
    testsupport::FakeRequest fr("POST", "/", headers, body);
    testsupport::FakeResponse resp;
    return outcomeOf(h(resp, fr.req, params));
  }
  Outcome update(const std::string& text) const {
    testsupport::FakeRequest fr("POST", "/settings", {{"VaultcasePath", vc_}}, text);
    RouteParams params{{"context", kContext}};
    return outcomeOf(updateContextHandler(fr.req, vc_, params));
  }
  Outcome txn(Handler h, const char* owner = "me") const {
    return call(h, {{"VaultcasePath", vc_}, {"TransactionOwner", owner}}, {{"context", kContext}});
  }

  // The context as the service reads it; fails the test when it does not load.
  RevisionList load() const {
    auto [list, err] = loadContext(vc_, kContext);
    EXPECT_FALSE(err) << "the context no longer loads: " << err.text();
    return list;
  }
  std::string newest() const {
    RevisionList l = load();
    return l.empty() ? "" : l.front();
  }

  // The journal parses, and records one of the allowed states: no journal
  // yet or "{}", the owner "me" without entries, or "me" holding the entry
  // of this context (start times aside).
  enum Journal { kNone = 1, kOwnerOnly = 2, kEntry = 4 };
  void expectJournal(int allowed) const {
    int seen = kNone;
    if (exists(journal())) {
      const std::string text = slurp(journal());
      TransactionTable table;
      ASSERT_FALSE(decodeKnownTransactions(text, table)) << "the journal does not parse: " << text;
      if (table.count("me")) {
        const auto& mine = table["me"];
        seen = mine.empty() ? kOwnerOnly : kEntry;
        if (!mine.empty()) {
          EXPECT_EQ(mine.size(), 1u);
          EXPECT_TRUE(mine.count(transactionKey(vc_, kContext))) << text;
        }
      }
      EXPECT_LE(table.size(), 1u) << text;
    }
    EXPECT_TRUE(allowed & seen) << "journal state " << seen;
  }

  std::string root_;
  std::string vc_;
  int nullFd_ = -1;
};

// ---------------------------------------------------------------------------
// The context save, with its rotation, cold-backup refresh and restore.

TEST_F(FaultMatrixTest, ContextSave) {
  OpCase c;
  c.name = "update of a context with history";
  c.setup = [&] { vaultcaseWithHistory(); };
  c.act = [&] { return update("r4"); };
  c.modes = {Mode::Transient, Mode::Persistent, Mode::RestoreFails, Mode::DiskFull};
  c.check = [&](const FaultRun& r) {
    // A save never leaves a file of its own making beside the context's,
    // unless the fault defeats the clean-up too.
    const std::set<std::string> known = {"id", "settings", "settings.backup", "settings.backup2",
                                         "settings.fixme"};
    for (const auto& name : namesIn(meta())) {
      EXPECT_TRUE(known.count(name) ||
                  (r.mode == Mode::Persistent && name == std::string(kContext) + kContextTempSuffix))
          << "stray " << name;
    }
    // Whatever stands at the context's name is whole.
    if (exists(ctx())) {
      EXPECT_TRUE(parseList(slurp(ctx()))) << "torn context file";
    }

    if (r.out.ok) {
      EXPECT_EQ(load(), RevisionList{"r4"});
      return;
    }
    EXPECT_TRUE(r.out.message.rfind("Failed to save data - ", 0) == 0 ||
                r.out.message.rfind("Failed to load existing data - ", 0) == 0)
        << r.out.message;
    // The recovery file appears exactly when the write failed and so did
    // the restore: it holds the acknowledged list and refuses every save.
    const bool writePhase = r.injectedIs(FsOp::Open, ctx()) || r.injectedIs(FsOp::Write, ctx()) ||
                            r.injectedIs(FsOp::Fsync, ctx());
    const bool fixmeWanted = r.mode == Mode::RestoreFails && writePhase;
    ASSERT_EQ(exists(ctx(".fixme")), fixmeWanted);
    if (fixmeWanted) {
      EXPECT_EQ(parseList(slurp(ctx(".fixme"))), RevisionList{"r3"});
      EXPECT_EQ(saveContext(vc_, kContext, {"x"}).text(),
                "A 'fixme' file is present for " + ctx() + ".  Updates will fail until corrected");
      // Loads go on from what remains (the refreshed cold backup).
      auto [list, err] = loadContext(vc_, kContext);
      EXPECT_FALSE(err) << err.text();
      return;
    }
    // Otherwise the acknowledged list is what loads, or the new one when the
    // fault struck once it was complete on disk.
    const std::string now = newest();
    if (now == "r4") {
      EXPECT_TRUE(r.faultAfter(FsOp::Rename, kContextTempSuffix))
          << "a failed save left its list visible";
    } else {
      EXPECT_EQ(now, "r3");
    }
    // And the context carries on.
    EXPECT_TRUE(update("r5").ok);
    EXPECT_EQ(load(), RevisionList{"r5"});
  };
  runMatrix(c);
}

// A crash cut the context file short; the load falls back to the backup.
// The update that follows must keep that list on disk until its own is
// whole: the backup still holds [r2] after every fault, so a second crash or
// failure never leaves only the cold backup.
TEST_F(FaultMatrixTest, ContextSaveOverACutShortFile) {
  OpCase c;
  c.name = "update over a cut-short context file";
  c.setup = [&] {
    vaultcaseWithHistory();
    put(ctx(), "[\n\t\"r");
  };
  c.act = [&] { return update("r4"); };
  c.modes = {Mode::Transient, Mode::Persistent, Mode::RestoreFails, Mode::DiskFull};
  c.check = [&](const FaultRun& r) {
    EXPECT_EQ(parseList(slurp(ctx(".backup"))), RevisionList{"r2"});
    EXPECT_EQ(parseList(slurp(ctx(".backup2"))), RevisionList{"r1"});
    EXPECT_FALSE(exists(ctx(".fixme")));
    const std::string now = newest();
    if (r.out.ok || now == "r4") {
      EXPECT_TRUE(r.out.ok || r.faultAfter(FsOp::Rename, kContextTempSuffix));
      EXPECT_TRUE(parseList(slurp(ctx()))) << "torn context file";
    } else {
      EXPECT_EQ(now, "r2");
    }
    EXPECT_TRUE(update("r5").ok);
    EXPECT_EQ(load(), RevisionList{"r5"});
  };
  runMatrix(c);
}

TEST_F(FaultMatrixTest, FirstContextSave) {
  OpCase c;
  c.name = "first update of a context";
  c.setup = [&] { freshVaultcase(); };
  c.act = [&] { return update("r1"); };
  c.check = [&](const FaultRun& r) {
    for (const auto& name : namesIn(meta())) {
      EXPECT_TRUE(name == "id" || name == "settings" ||
                  (r.mode == Mode::Persistent && name == std::string(kContext) + kContextTempSuffix))
          << "stray " << name;
    }
    if (r.out.ok) {
      EXPECT_EQ(load(), RevisionList{"r1"});
      return;
    }
    // No fault leaves a cut-short context file: the context is new and
    // whole, or absent.
    const RevisionList list = load();
    if (!list.empty()) {
      EXPECT_EQ(list, RevisionList{"r1"});
      EXPECT_TRUE(r.faultAfter(FsOp::Rename, kContextTempSuffix));
    } else {
      EXPECT_FALSE(exists(ctx()));
    }
    EXPECT_TRUE(update("r2").ok);
    EXPECT_EQ(load(), RevisionList{"r2"});
  };
  runMatrix(c);
}

// ---------------------------------------------------------------------------
// Transactions: start, rollback, finish, and the orphan revert of a start.

TEST_F(FaultMatrixTest, TransactionStart) {
  OpCase c;
  c.name = "transaction start";
  c.setup = [&] {
    resetTransactions();
    vaultcaseWithHistory();
  };
  c.act = [&] { return txn(startTransactionHandler); };
  c.check = [&](const FaultRun& r) {
    // A start never touches the context.
    EXPECT_EQ(load(), RevisionList{"r3"});
    // Written after the rollback file, so an entry implies success.
    expectJournal(r.out.ok ? kNone | kEntry : kNone);
    if (r.out.ok) {
      ASSERT_TRUE(exists(rollbackFile()));
      EXPECT_TRUE(isTransactionOwner(vc_, kContext, "me"));
      // The snapshot is the acknowledged list. The one exception is the
      // store's own fallback: a context file that cannot be read is passed
      // over for its backup, and the snapshot then holds the backup's list.
      auto snapshot = parseList(slurp(rollbackFile()));
      ASSERT_TRUE(snapshot);
      if (r.injectedAt(FsOp::ReadFile, ctx())) {
        EXPECT_EQ(*snapshot, RevisionList{"r2"});
      } else {
        EXPECT_EQ(*snapshot, RevisionList{"r3"});
      }
      // The transaction works: an update, then the rollback restores it.
      EXPECT_TRUE(update("r4").ok);
      EXPECT_TRUE(txn(rollbackTransactionHandler).ok);
      EXPECT_EQ(load(), *snapshot);
      return;
    }
    EXPECT_EQ(r.out.code, 500);
    EXPECT_FALSE(isTransactionOwner(vc_, kContext, "me"));
    // A failed start removes its rollback file; a fault that defeats the
    // removal too leaves an orphan, which the next start reverts. Either
    // way no fault leaves an empty or cut-short snapshot.
    if (r.transient()) {
      EXPECT_FALSE(exists(rollbackFile()));
      EXPECT_FALSE(exists(ctx(kSnapshotTemp))) << "temporary file left behind";
    }
    if (exists(rollbackFile())) {
      EXPECT_EQ(parseList(slurp(rollbackFile())), RevisionList{"r3"}) << "torn rollback file";
    }
    EXPECT_TRUE(txn(startTransactionHandler).ok);
    EXPECT_EQ(load(), RevisionList{"r3"});
    EXPECT_EQ(parseList(slurp(rollbackFile())), RevisionList{"r3"});
  };
  runMatrix(c);
}

// An open transaction by "me" with the snapshot [r3], after two updates:
// settings=[r5], .backup=[r4], so that a torn context file would show the
// backup's [r4], which is neither.
TEST_F(FaultMatrixTest, TransactionRollbackAndFinish) {
  auto openTransaction = [&] {
    resetTransactions();
    vaultcaseWithHistory();
    ASSERT_TRUE(txn(startTransactionHandler).ok);
    ASSERT_TRUE(update("r4").ok);
    ASSERT_TRUE(update("r5").ok);
    // An owner and mode of its own, which a rollback must keep (another
    // owner needs root, as in CI).
    ASSERT_EQ(::chown(ctx().c_str(), fileOwner(), fileOwner()), 0);
    ASSERT_EQ(::chmod(ctx().c_str(), 0640), 0);
  };
  struct Case {
    const char* name;
    Handler h;
    std::string done;  // the context after a successful operation
  };
  for (const Case& tc : {Case{"rollback", rollbackTransactionHandler, "r3"},
                         Case{"finish", finishTransactionHandler, "r5"}}) {
    OpCase c;
    c.name = tc.name;
    c.setup = openTransaction;
    c.act = [&] { return txn(tc.h); };
    c.check = [&](const FaultRun& r) {
      struct stat st {};
      ASSERT_EQ(::stat(ctx().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, fileOwner());
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      // The entry goes with the rollback file (the journal keeps it when
      // its own save failed).
      const bool gone = !exists(rollbackFile());
      expectJournal(r.out.ok || gone ? kOwnerOnly | kEntry : kEntry);
      if (r.out.ok) {
        EXPECT_EQ(load(), RevisionList{tc.done});
        EXPECT_FALSE(exists(rollbackFile()));
        EXPECT_FALSE(isTransactionOwner(vc_, kContext, "me"));
        return;
      }
      EXPECT_EQ(r.out.code, 500);
      // The acknowledged context stays whole: the last update, or the
      // snapshot once it was wholly in place. Never a torn file, never an
      // older backup shining through.
      const std::string now = newest();
      if (now != "r5") {
        EXPECT_EQ(now, tc.done) << "the context is neither its last update nor the snapshot";
        EXPECT_TRUE(r.faultAfter(FsOp::Rename, kRestoreTemp)) << "restored before the failure";
      }
      if (r.transient()) {
        EXPECT_FALSE(exists(ctx(kRestoreTemp))) << "temporary file left behind";
      }
      EXPECT_EQ(parseList(slurp(ctx())).has_value(), true) << "torn context file";
      if (gone) {
        // Removed, but the directory sync after it failed: the transaction
        // is over, and the reply does not claim the file is still there.
        EXPECT_TRUE(r.injectedIs(FsOp::SyncDir, meta()) || !r.transient());
        EXPECT_NE(r.out.message.find("could not be made durable: "), std::string::npos)
            << r.out.message;
        EXPECT_FALSE(isTransactionOwner(vc_, kContext, "me"));
        EXPECT_EQ(newest(), tc.done);
        EXPECT_EQ(txn(tc.h).code, 404);
        return;
      }
      // Otherwise the transaction stays open for a retry.
      EXPECT_TRUE(isTransactionOwner(vc_, kContext, "me"));
      EXPECT_EQ(parseList(slurp(rollbackFile())), RevisionList{"r3"});
      EXPECT_TRUE(txn(tc.h).ok);
      EXPECT_EQ(load(), RevisionList{tc.done});
    };
    runMatrix(c);
  }
}

TEST_F(FaultMatrixTest, StartOverAnOrphan) {
  OpCase c;
  c.name = "start that reverts an orphan";
  c.setup = [&] {
    resetTransactions();
    vaultcaseWithHistory();
    ASSERT_TRUE(update("r4").ok);
    ASSERT_TRUE(update("r5").ok);
    put(rollbackFile(), listText({"r3"}));  // no entry accounts for it
  };
  c.act = [&] { return txn(startTransactionHandler); };
  c.check = [&](const FaultRun& r) {
    expectJournal(r.out.ok ? kNone | kEntry : kNone);
    const std::string now = newest();
    EXPECT_TRUE(parseList(slurp(ctx())).has_value()) << "torn context file";
    if (r.transient()) {
      EXPECT_FALSE(exists(ctx(kRestoreTemp))) << "temporary file left behind";
      EXPECT_FALSE(exists(ctx(kSnapshotTemp))) << "temporary file left behind";
    }
    if (r.out.ok) {
      EXPECT_EQ(now, "r3");
      // The new snapshot is the restored list (or, past an unreadable
      // context file, its backup's: see TransactionStart).
      EXPECT_EQ(parseList(slurp(rollbackFile())),
                RevisionList{r.injectedAt(FsOp::ReadFile, ctx()) ? "r4" : "r3"});
      EXPECT_TRUE(isTransactionOwner(vc_, kContext, "me"));
      return;
    }
    EXPECT_TRUE(now == "r5" || now == "r3") << "neither the context nor the orphan's snapshot";
    // Whatever failed, the next start gets there.
    EXPECT_TRUE(txn(startTransactionHandler).ok);
    EXPECT_EQ(newest(), "r3");
  };
  runMatrix(c);
}

// ---------------------------------------------------------------------------
// The journal save.

TEST_F(FaultMatrixTest, JournalSave) {
  TransactionTable before, after;
  OpCase c;
  c.name = "journal save";
  c.setup = [&] {
    resetTransactions();
    hxutil::MutexLock guard(transactionsLock);
    transactions["alice"]["/srv/vc:a"] = TransactionInfo{"alice", "a", hxutil::nowLocal()};
    ASSERT_FALSE(saveKnownTransactionsLocked());
    before = transactions;
    transactions["bob"]["/srv/vc:b"] = TransactionInfo{"bob", "b", hxutil::nowLocal()};
    after = transactions;
  };
  c.act = [&] { return outcomeOf(saveKnownTransactions()); };
  c.check = [&](const FaultRun& r) {
    const std::string text = slurp(journal());
    TransactionTable table;
    ASSERT_FALSE(decodeKnownTransactions(text, table)) << "the journal does not parse: " << text;
    const std::string afterText = encodeKnownTransactions(after).value;
    if (r.out.ok) {
      EXPECT_EQ(text, afterText);
    } else if (text == afterText) {
      EXPECT_TRUE(r.faultAfter(FsOp::Rename, journal())) << "replaced before the failure";
    } else {
      EXPECT_EQ(text, encodeKnownTransactions(before).value);
    }
    // A failed rename removes the temporary journal (a failed write leaves
    // it, as the next save truncates it anyway).
    if (r.transient() && r.injectedIs(FsOp::Rename)) {
      EXPECT_FALSE(exists(journal() + ".tmp"));
    }
    // The table reloads as saved.
    ASSERT_FALSE(loadKnownTransactions());
    hxutil::MutexLock guard(transactionsLock);
    EXPECT_EQ(transactions.size(), text == afterText ? 2u : 1u);
  };
  runMatrix(c);
}

// ---------------------------------------------------------------------------
// The configuration save.

TEST_F(FaultMatrixTest, ConfigurationSave) {
  const std::string path = hxutil::GetConfigLoc("ostrel.json");
  const std::string oldText = R"({"directories":["/srv/a"]})";
  hxutil::ConfigFile next;
  next.data()["directories"] = hxutil::Json::array({"/srv/a", "/srv/b"});
  next.data()["other"] = 1e6;
  const std::string newText = R"({"directories":["/srv/a","/srv/b"],"other":1e+06})";

  OpCase c;
  c.name = "configuration save";
  c.setup = [&] {
    std::remove((path + ".tmp").c_str());
    put(path, oldText);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  };
  c.act = [&] { return outcomeOf(next.SaveConfigFile("ostrel.json")); };
  c.check = [&](const FaultRun& r) {
    auto [cfg, err] = hxutil::LoadConfigFile("ostrel.json");
    ASSERT_FALSE(err) << "the configuration does not load: " << err.text();
    const std::string text = slurp(path);
    if (r.out.ok) {
      EXPECT_EQ(text, newText);
    } else if (text == newText) {
      EXPECT_TRUE(r.faultAfter(FsOp::Rename, path)) << "replaced before the failure";
    } else {
      EXPECT_EQ(text, oldText);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the mode was not carried over";
    if (r.transient()) {
      EXPECT_FALSE(exists(path + ".tmp")) << "temporary file left behind";
    }
  };
  runMatrix(c);
}

// ---------------------------------------------------------------------------
// The identifier: POST "/id" and the init.

TEST_F(FaultMatrixTest, IdentifierWrite) {
  const std::string idFile = vc_ + "/metadata2/id";
  const std::string tmp = vc_ + "/metadata2/" + kIdTempName;
  OpCase c;
  c.name = "POST /id";
  c.setup = [&] {
    freshVaultcase();
    put(idFile, "old-id");
    ASSERT_EQ(::chmod(idFile.c_str(), 0640), 0);
  };
  c.act = [&] { return call(setIDForPath, {{"VaultcasePath", vc_}}, {}, R"("new-id")"); };
  c.check = [&](const FaultRun& r) {
    const std::string now = slurp(idFile);
    if (r.out.ok) {
      EXPECT_EQ(now, "new-id");
    } else if (now == "new-id") {
      EXPECT_TRUE(r.faultAfter(FsOp::Rename, idFile)) << "replaced before the failure";
    } else {
      EXPECT_EQ(now, "old-id") << "torn identifier";
    }
    struct stat st {};
    ASSERT_EQ(::stat(idFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (r.transient()) {
      EXPECT_FALSE(exists(tmp)) << "temporary file left behind";
    }
    auto [id, err] = readVaultcaseID(vc_);
    EXPECT_FALSE(err);
  };
  runMatrix(c);
}

TEST_F(FaultMatrixTest, Init) {
  const std::string idFile = vc_ + "/metadata2/id";
  OpCase c;
  c.name = "POST /:id/init";
  c.setup = [&] {
    std::error_code ec;
    fsys::remove_all(vc_, ec);
  };
  auto init = [&](const std::string& id) {
    return call(initializeMetadataHandler, {{"VaultcasePath", vc_}}, {{"id", id}});
  };
  c.act = [&] { return init("fresh-id"); };
  c.check = [&](const FaultRun& r) {
    if (r.out.ok) {
      EXPECT_EQ(slurp(idFile), "fresh-id");
      return;
    }
    // Never an empty or cut-short identifier: none, or the whole one.
    if (exists(idFile)) {
      EXPECT_EQ(slurp(idFile), "fresh-id");
      EXPECT_TRUE(r.faultAfter(FsOp::Rename, idFile));
    }
    if (r.transient()) {
      EXPECT_FALSE(exists(vc_ + "/metadata2/" + kIdTempName));
    }
    // A retried init answers 200. When the failed one left "metadata2"
    // behind it writes nothing (the vaultcase has metadata without an
    // identifier); POST "/id" is then the way to set one.
    EXPECT_TRUE(init("fresh-id").ok);
    if (!exists(idFile)) {
      EXPECT_TRUE(call(setIDForPath, {{"VaultcasePath", vc_}}, {}, R"("fresh-id")").ok);
    }
    EXPECT_EQ(slurp(idFile), "fresh-id");
  };
  runMatrix(c);
}

}  // namespace
}  // namespace ostrel
