// The fixture of the fault-matrix tests: a vaultcase whose context has a
// history, the transaction table and journal, the configuration, and the
// invariants a run is checked against.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/json/value.h"
#include "ostrel/store/contexts.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/options.h"
#include "ostrel/store/transactions.h"
#include "support/fake_http.h"
#include "support/fault_fs.h"
#include "support/fault_matrix.h"
#include "support/files.h"
#include "support/handler_call.h"
#include "support/protected_dir.h"
#include "support/service_log_capture.h"
#include "support/temp_dir.h"
#include "support/vaultcase_calls.h"

namespace ostrel::faultmatrix {

namespace fsys = std::filesystem;
using hxutil::FsOp;
using testsupport::FaultCase;
using testsupport::FaultFs;
using testsupport::FaultMode;
using testsupport::FaultOutcome;
using testsupport::faultOutcomeOf;
using testsupport::FaultRun;
using testsupport::runFaultMatrix;
using testsupport::ScopedFileSystem;
using testsupport::loadContext;
using testsupport::readVaultcaseID;
using testsupport::saveContext;
using testsupport::updateContextHandler;
using Handler = AppErrorPtr (*)(ResponseWriter&, Request&, RouteParams&);

inline const std::string& home() { return testsupport::toolkitHome(); }

using testsupport::slurp;

using testsupport::writeFile;

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(dir, ec)) out.insert(e.path().filename());
  return out;
}

// The list a context file holds, or nullopt when it does not parse.
inline std::optional<RevisionList> parseList(const std::string& text) {
  auto [doc, err] = hxutil::parseJson(text);
  if (err) return std::nullopt;
  RevisionList list;
  hxutil::StringListTarget target(list);
  if (target.assignFrom(doc)) return std::nullopt;
  return list;
}

inline std::string listText(const RevisionList& l) { return hxutil::encodeStringList(l); }

constexpr const char* kContext = "settings";
// Where a rollback writes its snapshot before renaming it over the context.
constexpr const char* kRestoreTemp = "#rollback.backup";
// Where a start writes the rollback file before renaming it into place.
constexpr const char* kSnapshotTemp = "#rollback-new.backup";

// An owner other than the service's for files that must keep theirs (only
// root can give one away, as in CI).
inline uid_t fileOwner() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

class FaultMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home();
    options().keepHistory = 1;
  }
  void TearDown() override { resetTransactions(); }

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
    writeFile(meta() + "/id", "vc-id");
  }

  // Context files as three saves leave them, with a cold backup old enough
  // to be refreshed by the next save: settings=[r3], .backup=[r2],
  // .backup2=[r1].
  void vaultcaseWithHistory() {
    freshVaultcase();
    writeFile(ctx(), listText({"r3"}));
    writeFile(ctx(".backup"), listText({"r2"}));
    writeFile(ctx(".backup2"), listText({"r1"}));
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
  FaultOutcome call(Handler h, const testsupport::FakeHeaders& headers, RouteParams params,
                    const std::string& body = "") const {
    testsupport::FakeRequest fr("POST", "/", headers, body);
    return faultOutcomeOf(testsupport::callHandler(h, fr, std::move(params), &log_).err);
  }
  FaultOutcome update(const std::string& text) const {
    testsupport::FakeRequest fr("POST", "/settings", {{"VaultcasePath", vc_}}, text);
    RouteParams params{{"context", kContext}};
    return faultOutcomeOf(updateContextHandler(fr.req, vc_, params));
  }
  FaultOutcome txn(Handler h, const char* owner = "me") const {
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

  // The service names its metadata directory at start-up; so does every
  // fault-matrix test.
  const testsupport::ProtectedMetadataDir protectMetadata_;
  testsupport::TempDir tmp_;
  const std::string vc_ = tmp_.sub("vc");
  testsupport::ServiceLogCapture log_;  // failure lines are expected by the hundred
};

}  // namespace ostrel::faultmatrix
