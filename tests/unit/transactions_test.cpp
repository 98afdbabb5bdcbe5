/*
 * Tests the known-transactions table and its JSON journal in the toolkit home. It covers the exact
 * journal bytes, saves that write a ".tmp" file and rename it over the journal, loads that decode
 * it back, and the add, remove and owner-check calls that change the table and rewrite the
 * journal. All tests share the global `transactions` map guarded by `transactionsLock`; the
 * fixture empties it and deletes any journal before each test. FaultFs, installed with
 * ScopedFileSystem, makes chosen file-system operations fail so each error message and the files
 * left behind can be checked.
 */
#include "ostrel/store/transactions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "hxutil/fs/fs.h"
#include "hxutil/log.h"
#include "ostrel/service_log.h"
#include "support/fault_fs.h"
#include "support/service_process.h"
#include "support/files.h"

namespace ostrel {
namespace {

using testsupport::FaultFs;
using testsupport::ScopedFileSystem;

const std::string& home() { return testsupport::toolkitHome(); }

// Saves write `tmpJournal()` first and rename it onto `journal()`; several tests check that the
// ".tmp" name never outlives a save.
std::string journal() { return home() + "/knownTransactions.json"; }
std::string tmpJournal() { return journal() + ".tmp"; }

// Any kind of entry counts, including the directory LoadFailures puts at the journal's path.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

using testsupport::slurp;
using testsupport::writeFile;

// A parse failure is only a non-fatal expectation, so the test goes on with whatever timestamp
// came back.
hxutil::Timestamp parsed(const char* text) {
  auto [t, err] = hxutil::parseRfc3339(text);
  EXPECT_FALSE(err) << err.text();
  return t;
}

class TransactionsTest : public ::testing::Test {
 protected:
  // `home()` runs first so the directory exists before anything is removed. `rmdir` clears a
  // directory a previous LoadFailures may have left at the journal's path. The service log is
  // truncated so `serviceLog()` shows only this test's lines.
  void SetUp() override {
    home();
    std::remove(journal().c_str());
    std::remove(tmpJournal().c_str());
    rmdir(journal().c_str());
    hxutil::MutexLock guard(transactionsLock);
    transactions.clear();
    logPath_ = home() + "/service.log";
    logFd_ = open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    setServiceLogFd(logFd_);
  }
  // The service log goes back to stderr before its descriptor is closed, so no log write lands on
  // a closed descriptor.
  void TearDown() override {
    setServiceLogFd(STDERR_FILENO);
    close(logFd_);
  }
  std::string serviceLog() const { return slurp(logPath_); }

  std::string logPath_;
  int logFd_ = -1;
};

// Entry keys are the vaultcase path and the context joined by ':', as
// `addToKnownTransactions("agent-7", "/srv/vc/one", "settings")` produces in
// AddAndRemoveRewriteTheJournal.
TransactionTable agent7Table() {
  TransactionTable t;
  t["agent-7"]["/srv/vc/one:settings"] =
      TransactionInfo{"agent-7", "settings", parsed("2016-10-05T14:03:09.0042115+02:00")};
  return t;
}

// Exact bytes for `agent7Table()`: no whitespace, fields in Owner, Context, StartTime order, and
// the parsed fraction and +02:00 offset written back unchanged.
const char* kAgent7Journal =
    R"({"agent-7":{"/srv/vc/one:settings":{"Owner":"agent-7","Context":"settings",)"
    R"("StartTime":"2016-10-05T14:03:09.0042115+02:00"}}})";

TEST_F(TransactionsTest, JournalBytesAreCompactSortedAndEscaped) {
  auto [bytes, err] = encodeKnownTransactions(agent7Table());
  ASSERT_FALSE(err);
  EXPECT_EQ(bytes, kAgent7Journal);

  EXPECT_EQ(encodeKnownTransactions({}).value, "{}");

  TransactionTable t;
  hxutil::Timestamp zero;
  t["b"]["k"] = {"b", "c", zero};
  t["B"];  // an owner without entries
  t["a<&>"]["/x:\xff"] = {"a<&>", "\xff", zero};
  t["a<&>"]["/a:z"] = {"a<&>", "z", zero};
  EXPECT_EQ(encodeKnownTransactions(t).value,
            R"({"B":{},"a\u003c\u0026\u003e":{"/a:z":{"Owner":"a\u003c\u0026\u003e","Context":"z",)"
            R"("StartTime":"0001-01-01T00:00:00Z"},"/x:\ufffd":{"Owner":"a\u003c\u0026\u003e",)"
            R"("Context":"\ufffd","StartTime":"0001-01-01T00:00:00Z"}},"b":{"k":{"Owner":"b",)"
            R"("Context":"c","StartTime":"0001-01-01T00:00:00Z"}}})");
}

// A year that does not fit in four digits fails encoding before any file is opened, so neither the
// journal nor ".tmp" appears.
TEST_F(TransactionsTest, AStartTimeOutsideFourDigitYearsCannotBeSaved) {
  hxutil::Timestamp far;
  far.unixSeconds = 253402300800;  // 10000-01-01T00:00:00Z
  {
    hxutil::MutexLock guard(transactionsLock);
    transactions["o"]["/v:c"] = {"o", "c", far};
  }
  hxutil::Error err = saveKnownTransactions();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Failed to marshal known transaction data: "
                        "Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_FALSE(exists(journal()));
  EXPECT_FALSE(exists(tmpJournal()));
}

TEST_F(TransactionsTest, AddAndRemoveRewriteTheJournal) {
  const char* oldTz = std::getenv("TZ");
  std::string savedTz = oldTz ? oldTz : "";
  // "UTC-2" is POSIX for two hours east of UTC, so the local start time is written with +02:00. TZ
  // is restored at the end.
  setenv("TZ", "UTC-2", 1);
  tzset();

  EXPECT_FALSE(exists(journal()));  // nothing until the first change
  addToKnownTransactions("agent-7", "/srv/vc/one", "settings");
  const std::string bytes = slurp(journal());
  // Everything but the clock reading is fixed.
  const std::string head =
      R"({"agent-7":{"/srv/vc/one:settings":{"Owner":"agent-7","Context":"settings","StartTime":")";
  ASSERT_EQ(bytes.substr(0, head.size()), head);
  // The tail `+02:00"}}}` is 6 + 1 + 3 = 10 bytes, the offset followed by the closing quote and
  // three braces.
  EXPECT_EQ(bytes.substr(bytes.size() - 10), "+02:00\"}}}");
  EXPECT_FALSE(exists(tmpJournal()));
  EXPECT_TRUE(isTransactionOwner("/srv/vc/one", "settings", "agent-7"));
  // Keys are compared exactly; a trailing slash makes the key "/srv/vc/one/:settings", which is
  // not held.
  EXPECT_FALSE(isTransactionOwner("/srv/vc/one/", "settings", "agent-7"));
  EXPECT_FALSE(isTransactionOwner("/srv/vc/one", "settings", "agent-8"));

  removeFromKnownTransactions("agent-7", "/srv/vc/one", "settings");
  // Removing the last entry keeps the owner with an empty map rather than dropping it.
  EXPECT_EQ(slurp(journal()), R"({"agent-7":{}})");
  EXPECT_FALSE(isTransactionOwner("/srv/vc/one", "settings", "agent-7"));

  if (oldTz) setenv("TZ", savedTz.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(TransactionsTest, EntrySemantics) {
  // The empty owner never gets an entry and writes nothing.
  addToKnownTransactions("", "/v", "c");
  removeFromKnownTransactions("", "/v", "c");
  EXPECT_FALSE(isTransactionOwner("/v", "c", ""));
  EXPECT_FALSE(exists(journal()));
  // Removing for an owner without a table writes nothing either.
  removeFromKnownTransactions("nobody", "/v", "c");
  EXPECT_FALSE(exists(journal()));

  // Re-adding the same key replaces its entry, so the count stays 1 and the start time is re-read.
  // A second owner holds the same key independently.
  addToKnownTransactions("a", "/v", "c");
  hxutil::Timestamp first = transactions["a"]["/v:c"].StartTime;
  addToKnownTransactions("a", "/v", "c");
  addToKnownTransactions("b", "/v", "c");
  {
    hxutil::MutexLock guard(transactionsLock);
    ASSERT_EQ(transactions["a"].size(), 1u);
    const auto& again = transactions["a"]["/v:c"].StartTime;
    // The clock may not advance between the two adds, so an equal reading is accepted.
    EXPECT_TRUE(again.unixSeconds > first.unixSeconds ||
                (again.unixSeconds == first.unixSeconds && again.nanos >= first.nanos));
  }
  EXPECT_TRUE(isTransactionOwner("/v", "c", "a"));
  EXPECT_TRUE(isTransactionOwner("/v", "c", "b"));

  // Removing a key the owner does not hold rewrites the journal unchanged.
  const std::string before = slurp(journal());
  // Deleting the journal first proves that the no-op removal still writes it anew.
  std::remove(journal().c_str());
  removeFromKnownTransactions("a", "/v", "other");
  EXPECT_EQ(slurp(journal()), before);
}

TEST_F(TransactionsTest, SaveThenLoadRoundTrips) {
  {
    hxutil::MutexLock guard(transactionsLock);
    transactions = agent7Table();
    // An owner with no entries must survive the round trip.
    transactions["idle"];
  }
  ASSERT_FALSE(saveKnownTransactions());
  {
    hxutil::MutexLock guard(transactionsLock);
    transactions.clear();
  }
  ASSERT_FALSE(loadKnownTransactions());
  TransactionTable want = agent7Table();
  want["idle"];
  hxutil::MutexLock guard(transactionsLock);
  EXPECT_EQ(transactions.size(), 2u);
  EXPECT_EQ(encodeKnownTransactions(transactions).value, encodeKnownTransactions(want).value);
  // The +02:00 offset survives as 2 × 3600 = 7200 seconds.
  EXPECT_EQ(transactions["agent-7"]["/srv/vc/one:settings"].StartTime.offsetSeconds, 7200);
}

// Each step of a save fails in turn; the journal keeps the previous table.
TEST_F(TransactionsTest, SaveFailureAtEachStep) {
  const std::string old = R"({"old":{}})";
  struct Case {
    const char* name;
    void (*arm)(FaultFs&);
    std::string wantError;
    bool tmpLeft;
    bool journalReplaced;
  };
  const std::string tmp = tmpJournal(), dst = journal();
  // The cases follow the save's steps in order: open, write, fsync, rename, directory sync. Only a
  // failed rename whose cleanup remove also fails leaves ".tmp" behind. Only the directory sync
  // comes after the rename, so only there does the journal already hold the new bytes.
  const Case cases[] = {
      {"open", [](FaultFs& f) { f.failOp(hxutil::FsOp::Open, EIO, ".tmp"); },
       "Failed to write known transaction data to '" + tmp + "': open " + tmp +
           ": input/output error",
       false, false},
      {"write", [](FaultFs& f) { f.failOp(hxutil::FsOp::Write, ENOSPC, ".tmp"); },
       "Failed to write known transaction data to '" + tmp + "': write " + tmp +
           ": no space left on device",
       false, false},
      {"short write", [](FaultFs& f) { f.shortWrite(0, ".tmp", 1, true); },
       "Failed to write known transaction data to '" + tmp +
           "': Failed to write all bytes of context to file",
       false, false},
      {"fsync", [](FaultFs& f) { f.failOp(hxutil::FsOp::Fsync, EIO, ".tmp"); },
       "Failed to write known transaction data to '" + tmp + "': sync " + tmp +
           ": input/output error",
       false, false},
      {"rename", [](FaultFs& f) { f.failOp(hxutil::FsOp::Rename, EXDEV); },
       "Failed to rename '" + tmp + "' to '" + dst + "': rename " + tmp + " " + dst +
           ": invalid cross-device link",
       false, false},
      {"rename and remove",
       [](FaultFs& f) {
         // The rename fails first; the cleanup remove then fails, and its error is appended to the
         // rename's.
         f.failOp(hxutil::FsOp::Rename, EXDEV);
         f.failOp(hxutil::FsOp::Remove, EIO);
       },
       "Failed to rename '" + tmp + "' to '" + dst + "': rename " + tmp + " " + dst +
           ": invalid cross-device link.  Also, I failed to remove the temporary file "
           "afterwards: remove " + tmp + ": input/output error",
       true, false},
      {"directory sync", [](FaultFs& f) { f.failOp(hxutil::FsOp::SyncDir, EIO); },
       "Failed to sync directory '" + home() + "': sync " + home() + ": input/output error",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the old journal and no ".tmp" file.
    writeFile(dst, old);
    std::remove(tmp.c_str());
    {
      hxutil::MutexLock guard(transactionsLock);
      transactions = agent7Table();
    }
    FaultFs f;
    c.arm(f);
    hxutil::Error err;
    {
      // The seam is `f` only inside this block.
      ScopedFileSystem use(f);
      err = saveKnownTransactions();
    }
    // Confirms the armed fault actually fired, so a case cannot pass without reaching its step.
    ASSERT_TRUE(f.injected());
    ASSERT_TRUE(err);
    // The fault's own wording comes from the seam; the prefixes are ours.
    EXPECT_EQ(err.text(), c.wantError);
    EXPECT_EQ(exists(tmp), c.tmpLeft);
    EXPECT_EQ(slurp(dst), c.journalReplaced ? kAgent7Journal : old);
  }
}

TEST_F(TransactionsTest, AFailedSaveIsLoggedAndTheChangeStays) {
  FaultFs f;
  // The fault is persistent, so both the add's save and the remove's save fail at the rename.
  f.failOp(hxutil::FsOp::Rename, EIO, "", 1, /*persistent=*/true);
  {
    ScopedFileSystem use(f);
    addToKnownTransactions("o", "/v", "c");
    EXPECT_TRUE(isTransactionOwner("/v", "c", "o"));
    removeFromKnownTransactions("o", "/v", "c");
    // A failed save leaves the in-memory change in place and only logs it.
    EXPECT_FALSE(isTransactionOwner("/v", "c", "o"));
  }
  const std::string log = serviceLog();
  const std::string line =
      "[SYSTEM] - Failed to record known transactions.  This may result in stuck/lost "
      "transactions: Failed to rename '" + tmpJournal() + "'";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from `first + 1` proves there are two separate log lines, one per failed save.
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_FALSE(exists(journal()));
}

TEST_F(TransactionsTest, LoadFailures) {
  // Absent: no error, empty table.
  {
    hxutil::MutexLock guard(transactionsLock);
    transactions = agent7Table();
  }
  // A missing journal clears the table and is no error.
  EXPECT_FALSE(loadKnownTransactions());
  EXPECT_TRUE(transactions.empty());

  // Not JSON: the table stays empty.
  writeFile(journal(), "{\"a\":{}");
  hxutil::Error err = loadKnownTransactions();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("Failed to parse known transactions: ", 0), 0u) << err.text();
  EXPECT_TRUE(transactions.empty());

  // Another read failure, through the seam.
  writeFile(journal(), kAgent7Journal);
  {
    FaultFs f;
    f.failOp(hxutil::FsOp::ReadFile, EIO, "knownTransactions.json");
    ScopedFileSystem use(f);
    err = loadKnownTransactions();
  }
  EXPECT_EQ(err.text(), "Failed to read file '" + journal() + "': read " + journal() +
                            ": input/output error");
  EXPECT_TRUE(transactions.empty());

  // A directory in its place: the load reports it, and a save then fails at
  // the rename and removes its temporary journal.
  std::remove(journal().c_str());
  // With a directory at the journal's path, the read fails. The save writes ".tmp", fails to
  // rename it over the directory, and removes ".tmp" again.
  ASSERT_EQ(mkdir(journal().c_str(), 0700), 0);
  err = loadKnownTransactions();
  EXPECT_EQ(err.text().rfind("Failed to read file '" + journal() + "': ", 0), 0u) << err.text();
  err = saveKnownTransactions();
  EXPECT_EQ(err.text().rfind("Failed to rename '" + tmpJournal() + "' to '" + journal() + "': ", 0),
            0u)
      << err.text();
  EXPECT_FALSE(exists(tmpJournal()));
  rmdir(journal().c_str());
}

TEST_F(TransactionsTest, NullJournalIsAnEmptyTable) {
  // A top-level null, even with surrounding spaces, loads as an empty table.
  writeFile(journal(), " null ");
  EXPECT_FALSE(loadKnownTransactions());
  EXPECT_TRUE(transactions.empty());

  writeFile(journal(), R"({"a":null})");
  EXPECT_FALSE(loadKnownTransactions());
  // An owner given as null holds an empty table, written back as {}.
  addToKnownTransactions("a", "/v", "c");
  EXPECT_TRUE(isTransactionOwner("/v", "c", "a"));
  EXPECT_EQ(slurp(journal()).rfind(R"({"a":{"/v:c":{"Owner":"a","Context":"c","StartTime":")", 0),
            0u);
}

TEST_F(TransactionsTest, ReadingMatchesMembersWithoutCaseAndLeavesMissingOnesEmpty) {
  // Member names match without case, the unknown "extra" member is skipped, and {} or null entries
  // load as zero-valued entries.
  writeFile(journal(),
      R"( {"o":{"/v:c":{"oWnEr":"o","CONTEXT":"c","starttime":"2016-10-05T14:03:09.0042115+02:00",)"
      R"("extra":[1,2]},"/v:d":{},"/v:e":null}} )");
  ASSERT_FALSE(loadKnownTransactions());
  TransactionTable want;
  want["o"]["/v:c"] = {"o", "c", parsed("2016-10-05T14:03:09.0042115+02:00")};
  want["o"]["/v:d"] = {};
  want["o"]["/v:e"] = {};
  EXPECT_EQ(encodeKnownTransactions(transactions).value, encodeKnownTransactions(want).value);
}

// An entry's members apply in document order, each to the field it names
// exactly or else without regard to case; a later one overwrites an earlier
// one, null leaves the field alone, a wrong type fails the entry. A repeated
// owner or entry key replaces what came before it.
TEST_F(TransactionsTest, EntryMembersApplyInDocumentOrder) {
  // Case by case: "Context" follows "context", so "a" wins; null keeps "a"; `"Owner":1` fails
  // entry "k" while "j" still loads; `starttime` 5 fails "k" and leaves "o" empty; the second "k"
  // replaces the first, and `"p":null` replaces p's earlier table with an empty one.
  struct Case {
    const char* journal;
    const char* want;  // the table, as the journal would be written
    const char* err;   // "" for none
  } cases[] = {
      {R"({"o":{"k":{"context":"b","Context":"a"}}})",
       R"({"o":{"k":{"Owner":"","Context":"a","StartTime":"0001-01-01T00:00:00Z"}}})", ""},
      {R"({"o":{"k":{"Context":"a","CONTEXT":null}}})",
       R"({"o":{"k":{"Owner":"","Context":"a","StartTime":"0001-01-01T00:00:00Z"}}})", ""},
      // U+017F LATIN SMALL LETTER LONG S folds to s.
      {"{\"o\":{\"k\":{\"\xC5\xBFTARTTIME\":\"2016-10-05T14:03:09Z\",\"oWNER\":\"o\"}}}",
       R"({"o":{"k":{"Owner":"o","Context":"","StartTime":"2016-10-05T14:03:09Z"}}})", ""},
      {R"({"o":{"k":{"Owner":1,"Owner":"o"},"j":{"Owner":"o"}}})",
       R"({"o":{"j":{"Owner":"o","Context":"","StartTime":"0001-01-01T00:00:00Z"}}})",
       "json: cannot unmarshal number into field TransactionInfo.Owner of type string"},
      {R"({"o":{"k":{"StartTime":"2016-10-05T14:03:09Z","starttime":5}}})", R"({"o":{}})",
       "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"o":{"k":{"Owner":"x"},"k":{"Context":"c"}},"p":{"j":{}},"p":null})",
       R"({"o":{"k":{"Owner":"","Context":"c","StartTime":"0001-01-01T00:00:00Z"}},"p":{}})", ""},
  };
  for (const Case& c : cases) {
    TransactionTable table;
    // `err.text()` is "" when decoding succeeds, which is what the cases' "" means.
    hxutil::Error err = decodeKnownTransactions(c.journal, table);
    EXPECT_EQ(err.text(), c.err) << c.journal;
    EXPECT_EQ(encodeKnownTransactions(table).value, c.want) << c.journal;
  }
}

// Entries that decode are kept and failing ones dropped. Owner "b", given as an array, is dropped
// whole, so "a" and "c" remain.
TEST_F(TransactionsTest, WrongShapeKeepsTheEntriesThatDecoded) {
  writeFile(journal(),
      R"({"a":{"/v:good":{"Owner":"a","Context":"good","StartTime":"2016-10-05T14:03:09Z"},)"
      R"("/v:time":{"Owner":"a","Context":"time","StartTime":"yesterday"},)"
      R"("/v:num":5,"/v:owner":{"Owner":7}},"b":[1],"c":{}})");
  hxutil::Error err = loadKnownTransactions();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("Failed to parse known transactions: ", 0), 0u) << err.text();
  hxutil::MutexLock guard(transactionsLock);
  ASSERT_EQ(transactions.size(), 2u);
  EXPECT_EQ(transactions["a"].size(), 1u);
  EXPECT_EQ(transactions["a"].count("/v:good"), 1u);
  EXPECT_TRUE(transactions["c"].empty());

  for (const char* doc : {"[]", "\"x\"", "5", "true"}) {
    writeFile(journal(), doc);
    transactions.clear();
    // `loadKnownTransactions` takes `transactionsLock` itself, so the lock held by `guard` is
    // released around each load and retaken before the table is read.
    transactionsLock.unlock();
    err = loadKnownTransactions();
    transactionsLock.lock();
    EXPECT_TRUE(err) << doc;
    EXPECT_TRUE(transactions.empty()) << doc;
  }
}

}  // namespace
}  // namespace ostrel
