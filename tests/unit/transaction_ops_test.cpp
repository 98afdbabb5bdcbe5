// Transactions through their route handlers: the state transitions, the
// orphan step, the clear, and the failure paths.
#include "ostrel/store/transaction_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "hxutil/fs/fs.h"
#include "hxutil/log.h"
#include "ostrel/store/contexts.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/service_log.h"
#include "ostrel/store/transactions.h"
#include "support/fake_http.h"
#include "support/fault_fs.h"
#include "support/handler_call.h"
#include "support/protected_dir.h"
#include "support/service_log_capture.h"
#include "support/service_process.h"
#include "support/files.h"
#include "support/vaultcase_calls.h"

namespace ostrel {
namespace {

const testsupport::ProtectedMetadataDir protectMetadata;

using testsupport::FaultFs;
using testsupport::ScopedFileSystem;
using testsupport::loadContext;
using Handler = AppErrorPtr (*)(ResponseWriter&, Request&, RouteParams&);

const std::string& home() { return testsupport::toolkitHome(); }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

using testsupport::slurp;
using testsupport::writeFile;
using testsupport::HandlerOutcome;

class TransactionOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home();
    hxutil::MutexLock guard(transactionsLock);
    transactions.clear();
  }

  // Calls a handler the way the router does; an absent header is passed as nullptr.
  HandlerOutcome call(Handler h, const char* vcPath, const char* owner,
                      const std::string& context = "settings") const {
    testsupport::FakeHeaders headers;
    if (vcPath) headers.emplace_back("VaultcasePath", vcPath);
    if (owner) headers.emplace_back("TransactionOwner", owner);
    testsupport::FakeRequest fr("POST", "/" + context + "/transaction/x", headers);
    RouteParams params;
    if (h != clearTransactionsHandler) params["context"] = context;
    HandlerOutcome out = testsupport::callHandler(h, fr, params, &log_);
    EXPECT_EQ(out.resp.body, "");  // these routes never write a body themselves
    return out;
  }
  HandlerOutcome start(const std::string& vc, const char* owner) const {
    return call(startTransactionHandler, vc.c_str(), owner);
  }
  HandlerOutcome rollback(const std::string& vc, const char* owner) const {
    return call(rollbackTransactionHandler, vc.c_str(), owner);
  }
  HandlerOutcome finish(const std::string& vc, const char* owner) const {
    return call(finishTransactionHandler, vc.c_str(), owner);
  }
  HandlerOutcome clear(const char* owner) const {
    return call(clearTransactionsHandler, nullptr, owner);
  }

  // A vaultcase whose context "settings" holds the list [current].
  std::string vaultcase(const std::string& name, const std::string& current = "v2") {
    std::string vc = root_ + "/" + name;
    mkdir(vc.c_str(), 0700);
    mkdir((vc + "/metadata2").c_str(), 0700);
    if (!current.empty()) writeFile(vc + "/metadata2/settings", "[\"" + current + "\"]");
    return vc;
  }
  static std::string rollbackFile(const std::string& vc) { return vc + "/metadata2/settings.rollback"; }
  // Where a start writes the rollback file before renaming it into place.
  static std::string snapshotTemp(const std::string& vc) {
    return vc + "/metadata2/settings#rollback-new.backup";
  }
  static std::string newest(const std::string& vc) {
    auto [list, err] = loadContext(vc, "settings");
    EXPECT_FALSE(err) << err.text();
    return list.empty() ? "" : list.front();
  }
  std::string serviceLog() const { return log_.text(); }

  testsupport::TempDir tmp_;
  const std::string root_ = tmp_.path();
  testsupport::ServiceLogCapture log_;
};

// The transition table for requests by owner "me". Each state has the
// context's current list ["v2"]; where a rollback file exists it holds ["v1"].
TEST_F(TransactionOpsTest, TransitionTable) {
  enum State { Idle, ActiveMine, ActiveOther, Orphaned, Stale };
  const char* stateNames[] = {"idle", "active(me)", "active(other)", "orphaned", "stale"};
  enum Op { Start, Rollback, Finish, Clear };
  const char* opNames[] = {"start", "rollback", "finish", "clear"};

  struct Want {
    int64_t code;
    const char* message;
    bool rollbackFile;  // afterwards
    bool myEntry;       // afterwards
    const char* context;
  };
  const char* busy = "Another transaction is in progress.";
  const char* none = "No transaction in progress";
  const char* notOwner = "You are not the owner of this transaction.";
  // clang-format off
  const Want table[4][5] = {
      // idle                    active(me)                     active(other)                    orphaned                     stale
      {{200, "", true, true, "v2"}, {409, busy, true, true, "v2"}, {409, busy, true, false, "v2"}, {200, "", true, true, "v1"}, {200, "", true, true, "v2"}},
      {{404, none, false, false, "v2"}, {200, "", false, false, "v1"}, {409, notOwner, true, false, "v2"}, {409, notOwner, true, false, "v2"}, {404, none, false, true, "v2"}},
      {{404, none, false, false, "v2"}, {200, "", false, false, "v2"}, {409, notOwner, true, false, "v2"}, {409, notOwner, true, false, "v2"}, {404, none, false, true, "v2"}},
      {{200, "", false, false, "v2"}, {200, "", false, false, "v1"}, {200, "", true, false, "v2"}, {200, "", true, false, "v2"}, {200, "", false, true, "v2"}},
  };
  // clang-format on

  for (int op = Start; op <= Clear; ++op) {
    for (int st = Idle; st <= Stale; ++st) {
      SCOPED_TRACE(std::string(opNames[op]) + " on " + stateNames[st]);
      {
        hxutil::MutexLock guard(transactionsLock);
        transactions.clear();
      }
      const std::string vc = vaultcase(std::string(opNames[op]) + "-" + stateNames[st], "v1");
      switch (st) {
        case ActiveMine:
        case ActiveOther:
          ASSERT_EQ(start(vc, st == ActiveMine ? "me" : "other").code(), 200);
          break;
        case Orphaned:
          writeFile(rollbackFile(vc), R"(["v1"])");
          break;
        case Stale:
          addToKnownTransactions("me", vc, "settings");
          break;
        default:
          break;
      }
      writeFile(vc + "/metadata2/settings", R"(["v2"])");

      HandlerOutcome r;
      switch (op) {
        case Start: r = start(vc, "me"); break;
        case Rollback: r = rollback(vc, "me"); break;
        case Finish: r = finish(vc, "me"); break;
        case Clear: r = clear("me"); break;
      }
      const Want& w = table[op][st];
      EXPECT_EQ(r.code(), w.code);
      EXPECT_EQ(r.message(), w.message);
      EXPECT_EQ(exists(rollbackFile(vc)), w.rollbackFile);
      EXPECT_EQ(isTransactionOwner(vc, "settings", "me"), w.myEntry);
      EXPECT_EQ(newest(vc), w.context);
      if (op == Start && r.code() == 200) {
        // The new snapshot is the context as it stood, in compact form.
        EXPECT_EQ(slurp(rollbackFile(vc)), std::string("[\"") + w.context + "\"]");
      }
      if (st == ActiveOther) {
        EXPECT_TRUE(isTransactionOwner(vc, "settings", "other"));
      }
    }
  }
  EXPECT_NE(serviceLog().find("[SYSTEM] - Clearing orphaned transaction for context 'settings'\n"),
            std::string::npos);
}

TEST_F(TransactionOpsTest, HeadersAndLogLines) {
  const std::string vc = vaultcase("vc");
  // Without VaultcasePath nothing runs, not even the orphan step.
  writeFile(rollbackFile(vc), R"(["v1"])");
  EXPECT_EQ(call(startTransactionHandler, nullptr, "me").message(),
            "Missing 'VaultcasePath' header for request");
  EXPECT_EQ(call(startTransactionHandler, "", "me").code(), 400);
  EXPECT_TRUE(exists(rollbackFile(vc)));
  // Without an owner the orphan step still runs before the 400.
  HandlerOutcome r = start(vc, nullptr);
  EXPECT_EQ(r.code(), 400);
  EXPECT_EQ(r.message(), "Missing 'TransactionOwner' header for request");
  EXPECT_FALSE(exists(rollbackFile(vc)));
  EXPECT_EQ(newest(vc), "v1");

  // Rollback and finish without an owner act as "UNKNOWN".
  r = rollback(vc, nullptr);
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(r.message(), "No transaction in progress");
  const std::string log404 = "[SYSTEM] - Failed to rollback transaction -  No transaction in progress (stat " +
                             rollbackFile(vc) + ": no such file or directory)\n";
  EXPECT_NE(serviceLog().find(log404), std::string::npos) << serviceLog();
  ASSERT_EQ(start(vc, "UNKNOWN").code(), 200);
  EXPECT_EQ(finish(vc, "").code(), 200);
  ASSERT_EQ(start(vc, "me").code(), 200);
  EXPECT_EQ(finish(vc, nullptr).code(), 409);

  r = start(vc, "me");
  EXPECT_EQ(r.code(), 409);
  EXPECT_NE(serviceLog().find("[SYSTEM] - Failed to start transaction for '" + vc +
                              "' -  Another transaction is in progress.\n"),
            std::string::npos);
  EXPECT_NE(serviceLog().find("[SYSTEM] - Failed to finish transaction -  You are not the owner "
                              "of this transaction.\n"),
            std::string::npos);

  EXPECT_EQ(clear(nullptr).message(), "Missing 'TransactionOwner' header value");
  EXPECT_EQ(serviceLog().find("Clearing transactions"), std::string::npos);
  EXPECT_EQ(clear("nobody").code(), 200);
  EXPECT_NE(serviceLog().find("[SYSTEM] - Clearing transactions for 'nobody'\n"), std::string::npos);
}

TEST_F(TransactionOpsTest, SnapshotOfAContextWithoutFiles) {
  const std::string vc = vaultcase("vc", "");
  ASSERT_EQ(start(vc, "me").code(), 200);
  EXPECT_EQ(slurp(rollbackFile(vc)), "[]");
  writeFile(vc + "/metadata2/settings", R"(["new"])");
  ASSERT_EQ(rollback(vc, "me").code(), 200);
  EXPECT_EQ(slurp(vc + "/metadata2/settings"), "[]");

  const std::string vc2 = vaultcase("vc2", "");
  ASSERT_EQ(start(vc2, "me").code(), 200);
  ASSERT_EQ(finish(vc2, "me").code(), 200);
  EXPECT_FALSE(exists(vc2 + "/metadata2/settings"));
  EXPECT_EQ(finish(vc2, "me").code(), 404);
}

// The same vaultcase named "/vc" and "/vc/" shares one rollback file.
TEST_F(TransactionOpsTest, OrphanStepRecognisesAnotherTextOfThePath) {
  for (auto [first, second] : {std::pair<const char*, const char*>{"", "/"}, {"/", ""}, {"", "//"}}) {
    SCOPED_TRACE(std::string("'") + first + "' then '" + second + "'");
    const std::string vc = vaultcase(std::string("vc") + std::to_string(std::strlen(first)) +
                                     std::to_string(std::strlen(second)), "v1");
    ASSERT_EQ(start(vc + first, "a").code(), 200);
    writeFile(vc + "/metadata2/settings", R"(["v2"])");
    HandlerOutcome r = start(vc + second, "b");
    EXPECT_EQ(r.code(), 409);
    EXPECT_EQ(r.message(), "Another transaction is in progress.");
    EXPECT_EQ(newest(vc), "v2");  // not reverted
    EXPECT_EQ(slurp(rollbackFile(vc)), R"(["v1"])");
    EXPECT_TRUE(isTransactionOwner(vc + first, "settings", "a"));
    // Under the other text the owner test fails.
    EXPECT_EQ(rollback(vc + second, "a").code(), 409);
    EXPECT_EQ(rollback(vc + first, "a").code(), 200);
    EXPECT_EQ(newest(vc), "v1");
  }
  EXPECT_EQ(serviceLog().find("Clearing orphaned"), std::string::npos);

  // A real orphan is reverted under either text.
  const std::string vc = vaultcase("orphan", "v2");
  writeFile(rollbackFile(vc), R"(["v1"])");
  ASSERT_EQ(start(vc + "/", "b").code(), 200);
  EXPECT_EQ(newest(vc), "v1");
  EXPECT_TRUE(isTransactionOwner(vc + "/", "settings", "b"));
}

TEST_F(TransactionOpsTest, ClearAcrossVaultcases) {
  const std::string a = vaultcase("a", "a1"), b = vaultcase("b", "b1"), c = vaultcase("c", "c1");
  writeFile(b + "/metadata2/other", R"(["o1"])");
  ASSERT_EQ(start(a, "me").code(), 200);
  ASSERT_EQ(start(b, "me").code(), 200);
  ASSERT_EQ(call(startTransactionHandler, b.c_str(), "me", "other").code(), 200);
  ASSERT_EQ(start(c, "you").code(), 200);
  for (const auto& vc : {a, b, c}) writeFile(vc + "/metadata2/settings", R"(["changed"])");
  writeFile(b + "/metadata2/other", R"(["changed"])");

  EXPECT_EQ(clear("me").code(), 200);
  EXPECT_EQ(newest(a), "a1");
  EXPECT_EQ(newest(b), "b1");
  EXPECT_EQ(slurp(b + "/metadata2/other"), R"(["o1"])");
  EXPECT_FALSE(exists(rollbackFile(a)));
  EXPECT_FALSE(exists(rollbackFile(b)));
  EXPECT_FALSE(exists(b + "/metadata2/other.rollback"));
  // Another owner's transaction is untouched.
  EXPECT_EQ(newest(c), "changed");
  EXPECT_TRUE(exists(rollbackFile(c)));
  hxutil::MutexLock guard(transactionsLock);
  EXPECT_TRUE(transactions["me"].empty());
  EXPECT_EQ(transactions["you"].size(), 1u);
}

TEST_F(TransactionOpsTest, ClearSplitsAPathHoldingAColon) {
  const std::string vc = vaultcase("x:y", "v1");
  ASSERT_EQ(start(vc, "me").code(), 200);
  writeFile(vc + "/metadata2/settings", R"(["v2"])");
  EXPECT_EQ(clear("me").code(), 200);
  EXPECT_EQ(newest(vc), "v1");
  EXPECT_FALSE(exists(rollbackFile(vc)));
  EXPECT_FALSE(isTransactionOwner(vc, "settings", "me"));

  // A key that does not end in its Context falls back to the first ":".
  const std::string plain = vaultcase("plain", "p1");
  ASSERT_EQ(start(plain, "me").code(), 200);
  writeFile(plain + "/metadata2/settings", R"(["p2"])");
  {
    hxutil::MutexLock guard(transactionsLock);
    transactions["me"][plain + ":settings"].Context = "lost";
  }
  EXPECT_EQ(clear("me").code(), 200);
  EXPECT_EQ(newest(plain), "p1");
}

// A snapshot written under a key the service no longer holds.
TEST_F(TransactionOpsTest, UndecodableSnapshotIsNotReportedAsSuccess) {
  const std::string vc = vaultcase("vc", "v1");
  ASSERT_EQ(start(vc, "me").code(), 200);
  writeFile(vc + "/metadata2/settings", R"(["v2"])");
  const std::string sealed("\x01\x02garbage\xff", 10);
  writeFile(rollbackFile(vc), sealed);

  for (int i = 0; i < 2; ++i) {
    HandlerOutcome r = i == 0 ? rollback(vc, "me") : clear("me");
    EXPECT_EQ(r.code(), 500);
    EXPECT_EQ(r.message().rfind("Failed to read rollback data: ", 0), 0u) << r.message();
    EXPECT_EQ(r.message(), "Failed to read rollback data: " + r.cause());
    EXPECT_EQ(slurp(rollbackFile(vc)), sealed);
    EXPECT_TRUE(isTransactionOwner(vc, "settings", "me"));
    EXPECT_EQ(newest(vc), "v2");
  }
  // The owner can still finish it.
  EXPECT_EQ(finish(vc, "me").code(), 200);

  // As an orphan it is dropped with a log line, so starts are not blocked.
  writeFile(rollbackFile(vc), sealed);
  ASSERT_EQ(start(vc, "you").code(), 200);
  EXPECT_EQ(newest(vc), "v2");
  EXPECT_EQ(slurp(rollbackFile(vc)), R"(["v2"])");
  EXPECT_NE(serviceLog().find("Could not restore the snapshot of the orphaned transaction for "
                              "context 'settings' -  "),
            std::string::npos)
      << serviceLog();
}

TEST_F(TransactionOpsTest, StartFailuresLeaveNoRollbackFile) {
  const std::string vc = vaultcase("vc", "v1");
  {
    FaultFs f;
    f.failOp(hxutil::FsOp::Write, ENOSPC, snapshotTemp(vc));
    ScopedFileSystem use(f);
    HandlerOutcome r = start(vc, "me");
    EXPECT_EQ(r.code(), 500);
    EXPECT_EQ(r.message(), "Failed to write rollback data: write " + snapshotTemp(vc) +
                             ": no space left on device");
  }
  EXPECT_FALSE(exists(rollbackFile(vc)));
  EXPECT_FALSE(exists(snapshotTemp(vc)));
  EXPECT_FALSE(isTransactionOwner(vc, "settings", "me"));
  EXPECT_NE(serviceLog().find("Failed to start transaction for '" + vc +
                              "' -  Failed to write rollback data: write "),
            std::string::npos);

  // No metadata directory: nothing is created, no entry.
  const std::string bare = root_ + "/bare";
  mkdir(bare.c_str(), 0700);
  HandlerOutcome r = start(bare, "me");
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.message().rfind("Failed to write rollback data: open " + snapshotTemp(bare) + ": ", 0),
            0u)
      << r.message();
  EXPECT_FALSE(exists(bare + "/metadata2"));

  // A directory in the place of the rollback file is an open transaction
  // (with no entry the orphan step would fail to read it first).
  mkdir(rollbackFile(vc).c_str(), 0700);
  addToKnownTransactions("me", vc, "settings");
  EXPECT_EQ(start(vc, "you").code(), 409);
  r = rollback(vc, "me");
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.message().rfind("Failed to read rollback data: ", 0), 0u);
}

// A failed removal keeps the transaction; a removal whose directory sync
// failed ends it (the file is gone), and the reply says so without claiming
// the file is still there.
TEST_F(TransactionOpsTest, RemovalFailuresAndTheTransactionsEntry) {
  struct Case {
    Handler h;
    hxutil::FsOp op;
    const char* prefix;
    const char* context;  // afterwards
    bool stays;           // the transaction is still open
  } cases[] = {
      {finishTransactionHandler, hxutil::FsOp::Remove,
       "The transaction was completed but the rollback data could not be deleted: remove ", "v2",
       true},
      {finishTransactionHandler, hxutil::FsOp::SyncDir,
       "The transaction was completed but the rollback data could not be made durable: sync ",
       "v2", false},
      {rollbackTransactionHandler, hxutil::FsOp::Remove,
       "The transaction was reverted but the rollback data could not be deleted: remove ", "v1",
       true},
      {rollbackTransactionHandler, hxutil::FsOp::SyncDir,
       "The transaction was reverted but the rollback data could not be made durable: sync ",
       "v1", false},
  };
  for (const auto& c : cases) {
    const std::string vc = vaultcase("vc", "v1");
    ASSERT_EQ(start(vc, "me").code(), 200);
    writeFile(vc + "/metadata2/settings", R"(["v2"])");
    FaultFs f;
    f.failOp(c.op, EIO, c.op == hxutil::FsOp::SyncDir ? "metadata2" : ".rollback");
    HandlerOutcome r;
    {
      ScopedFileSystem use(f);
      r = call(c.h, vc.c_str(), "me");
    }
    EXPECT_EQ(r.code(), 500);
    EXPECT_EQ(r.message().rfind(c.prefix, 0), 0u) << r.message();
    EXPECT_EQ(newest(vc), c.context);
    EXPECT_EQ(exists(rollbackFile(vc)), c.stays);
    EXPECT_EQ(isTransactionOwner(vc, "settings", "me"), c.stays);
    // A retry ends an open transaction, or finds none.
    EXPECT_EQ(call(c.h, vc.c_str(), "me").code(), c.stays ? 200 : 404);
    EXPECT_FALSE(isTransactionOwner(vc, "settings", "me"));
  }
}

// A temporary snapshot left by a start that was killed is replaced, never
// taken for the snapshot, whatever stands there.
TEST_F(TransactionOpsTest, LeftoverTemporarySnapshotIsReplaced) {
  const std::string vc = vaultcase("vc", "v1");
  const std::string outside = root_ + "/outside";
  writeFile(outside, "untouched");
  for (bool link : {false, true}) {
    if (link) {
      ASSERT_EQ(::symlink(outside.c_str(), snapshotTemp(vc).c_str()), 0);
    } else {
      writeFile(snapshotTemp(vc), "");
    }
    ASSERT_EQ(start(vc, "me").code(), 200);
    EXPECT_EQ(slurp(rollbackFile(vc)), R"(["v1"])");
    EXPECT_FALSE(exists(snapshotTemp(vc)));
    EXPECT_EQ(slurp(outside), "untouched");
    ASSERT_EQ(finish(vc, "me").code(), 200);
  }
}

// Rollback files are made and removed durably: the metadata directory is
// forced to disk after each.
TEST_F(TransactionOpsTest, MetadataDirectoryIsSyncedAfterEachChange) {
  const std::string vc = vaultcase("vc", "v1");
  auto syncsOfMetadata = [&](const FaultFs& f) {
    size_t n = 0;
    for (const auto& c : f.calls()) {
      if (c.op == hxutil::FsOp::SyncDir && c.path == vc + "/metadata2") ++n;
    }
    return n;
  };
  for (Handler h : {finishTransactionHandler, rollbackTransactionHandler}) {
    FaultFs f;
    ScopedFileSystem use(f);
    ASSERT_EQ(start(vc, "me").code(), 200);
    EXPECT_EQ(syncsOfMetadata(f), 1u);
    ASSERT_EQ(call(h, vc.c_str(), "me").code(), 200);
    EXPECT_EQ(syncsOfMetadata(f), 2u);
  }
}

// Concurrent starts on one context: a transaction that a start granted is
// never taken for an orphan by a competing start, so its owner can always
// end it; every rollback file is gone at the end.
TEST_F(TransactionOpsTest, ConcurrentStartsNeverRevertAGrantedTransaction) {
  const std::string shared = vaultcase("shared", "v0");
  constexpr int kThreads = 6, kRounds = 25;
  std::vector<std::thread> threads;
  std::vector<int> granted(kThreads, 0), lost(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string owner = "owner-" + std::to_string(t);
      // Half the threads name the vaultcase with a trailing slash.
      const std::string vc = t % 2 == 0 ? shared : shared + "/";
      for (int i = 0; i < kRounds; ++i) {
        HandlerOutcome r = start(vc, owner.c_str());
        if (r.code() == 409) continue;
        if (r.code() != 200) {
          ++lost[t];
          continue;
        }
        ++granted[t];
        HandlerOutcome end = i % 2 == 0 ? finish(vc, owner.c_str()) : rollback(vc, owner.c_str());
        if (end.code() != 200) ++lost[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(lost[t], 0) << "thread " << t;
    total += granted[t];
  }
  EXPECT_GT(total, 0);
  EXPECT_FALSE(exists(rollbackFile(shared)));
  EXPECT_EQ(serviceLog().find("Clearing orphaned"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
