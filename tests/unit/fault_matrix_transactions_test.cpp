// The fault matrix of the transaction routes and the journal: each of their
// file-system calls failed in turn, the invariants checked on disk after
// every run (see fault_matrix_test.cpp).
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
#include "hxutil/fs/fs.h"
#include "hxutil/json/json.h"
#include "hxutil/log.h"
#include "ostrel/store/contexts.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/store/directories.h"
#include "ostrel/store/identity.h"
#include "ostrel/options.h"
#include "ostrel/service_log.h"
#include "ostrel/store/transaction_ops.h"
#include "ostrel/store/transactions.h"
#include "support/fake_http.h"
#include "support/fault_fs.h"
#include "support/fault_matrix.h"
#include "support/handler_call.h"
#include "support/service_log_capture.h"
#include "support/fault_matrix_fixture.h"
#include "support/service_process.h"

namespace ostrel {
namespace {

using namespace ostrel::faultmatrix;

// ---------------------------------------------------------------------------
// Transactions: start, rollback, finish, and the orphan revert of a start.

TEST_F(FaultMatrixTest, TransactionStart) {
  FaultCase c;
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
  runFaultMatrix(c);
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
    FaultCase c;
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
    runFaultMatrix(c);
  }
}

TEST_F(FaultMatrixTest, StartOverAnOrphan) {
  FaultCase c;
  c.name = "start that reverts an orphan";
  c.setup = [&] {
    resetTransactions();
    vaultcaseWithHistory();
    ASSERT_TRUE(update("r4").ok);
    ASSERT_TRUE(update("r5").ok);
    writeFile(rollbackFile(), listText({"r3"}));  // no entry accounts for it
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
  runFaultMatrix(c);
}

// ---------------------------------------------------------------------------
// The journal save.

TEST_F(FaultMatrixTest, JournalSave) {
  TransactionTable before, after;
  FaultCase c;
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
  c.act = [&] { return faultOutcomeOf(saveKnownTransactions()); };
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
    // A failed write or rename removes the temporary journal.
    if (r.transient() && r.firstInjected() < r.indexOf(FsOp::Rename, journal())) {
      EXPECT_FALSE(exists(journal() + ".tmp"));
    }
    // The table reloads as saved.
    ASSERT_FALSE(loadKnownTransactions());
    hxutil::MutexLock guard(transactionsLock);
    EXPECT_EQ(transactions.size(), text == afterText ? 2u : 1u);
  };
  runFaultMatrix(c);
}


}  // namespace
}  // namespace ostrel
