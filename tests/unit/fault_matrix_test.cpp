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
#include <map>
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
#include "ostrel/store/layout.h"
#include "ostrel/options.h"
#include "ostrel/service_log.h"
#include "ostrel/store/transaction_ops.h"
#include "ostrel/store/transactions.h"
#include "ostrel/store/vaultcase.h"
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
// The context save, with its rotation, cold-backup refresh and restore.

// The save writes the new list before it moves any file, so the files a
// failed save leaves follow from the moves it had completed when the fault
// struck: none (a fault in the write, on a full disk too), the cold-backup
// refresh, or the rotation as well, after which the old file goes back.
TEST_F(FaultMatrixTest, ContextSave) {
  using Files = std::map<std::string, RevisionList>;
  FaultCase c;
  c.name = "update of a context with history";
  c.setup = [&] { vaultcaseWithHistory(); };
  c.act = [&] { return update("r4"); };
  c.modes = {FaultMode::Transient, FaultMode::Persistent, FaultMode::RestoreFails, FaultMode::DiskFull};
  c.check = [&](const FaultRun& r) {
    // A save never leaves a file of its own making beside the context's,
    // unless the fault defeats the clean-up too.
    const std::set<std::string> known = {"id", "settings", "settings.backup", "settings.backup2",
                                         "settings.fixme"};
    Files files;
    for (const auto& name : namesIn(meta())) {
      EXPECT_TRUE(known.count(name) ||
                  (r.mode == FaultMode::Persistent && name == std::string(kContext) + kContextTempSuffix))
          << "stray " << name;
      if (name == "id" || !known.count(name)) continue;
      // Whatever stands at a context's name or a sibling's is whole.
      auto list = parseList(slurp(meta() + "/" + name));
      EXPECT_TRUE(list) << "torn " << name;
      files[name] = list.value_or(RevisionList{"torn"});
    }

    // The moves of the save that went through.
    auto moved = [&](const std::string& from, const std::string& to) {
      for (const auto& call : r.calls) {
        if (call.op == FsOp::Rename && call.path == from + " " + to && !call.injected) return true;
      }
      return false;
    };
    const bool refreshed = moved(ctx(".backup"), ctx(".backup2"));
    const bool rotated = moved(ctx(), ctx(".backup"));
    const bool replaced = moved(ctx(kContextTempSuffix), ctx());
    if (replaced) {
      // Done, or failed only once the new list was in place (the sync of
      // the directory). A fault in the load makes it fall back to the
      // backup, and a list not loaded from the context file is not rotated.
      Files want = {{"settings", {"r4"}},
                    {"settings.backup", {"r2"}},
                    {"settings.backup2", {"r1"}}};
      if (rotated) want["settings.backup"] = {"r3"};
      if (refreshed) want["settings.backup2"] = {"r2"};
      EXPECT_EQ(files, want);
      EXPECT_EQ(load(), RevisionList{"r4"});
      if (r.out.ok) return;
    } else {
      EXPECT_FALSE(r.out.ok);
      EXPECT_TRUE(r.out.message.rfind("Failed to save data - ", 0) == 0 ||
                  r.out.message.rfind("Failed to load existing data - ", 0) == 0)
          << r.out.message;
      Files want;
      if (!refreshed) {
        want = {{"settings", {"r3"}}, {"settings.backup", {"r2"}}, {"settings.backup2", {"r1"}}};
      } else if (!rotated) {
        want = {{"settings", {"r3"}}, {"settings.backup2", {"r2"}}};
      } else if (r.mode == FaultMode::Transient) {
        // The rename into place failed; the old file went back.
        want = {{"settings", {"r3"}}, {"settings.backup2", {"r2"}}};
      } else if (r.mode == FaultMode::RestoreFails) {
        want = {{"settings.fixme", {"r3"}}, {"settings.backup2", {"r2"}}};
      } else {
        // Every rename fails from the rename into place on: the rotated
        // file stays the backup.
        want = {{"settings.backup", {"r3"}}, {"settings.backup2", {"r2"}}};
      }
      EXPECT_EQ(files, want);
    }
    // The recovery file refuses every save, while loads go on from what
    // remains.
    if (files.count("settings.fixme")) {
      EXPECT_EQ(saveContext(vc_, kContext, {"x"}).text(),
                "A 'fixme' file is present for " + ctx() + ".  Updates will fail until corrected");
      auto [list, err] = loadContext(vc_, kContext);
      EXPECT_FALSE(err) << err.text();
      return;
    }
    // Otherwise the acknowledged list is what loads, or the new one, and the
    // context carries on.
    if (!replaced) {
      EXPECT_EQ(newest(), "r3");
    }
    EXPECT_TRUE(update("r5").ok);
    EXPECT_EQ(load(), RevisionList{"r5"});
  };
  runFaultMatrix(c);
}

// A crash cut the context file short; the load falls back to the backup.
// The update that follows must keep that list on disk until its own is
// whole: the backup still holds [r2] after every fault, so a second crash or
// failure never leaves only the cold backup.
TEST_F(FaultMatrixTest, ContextSaveOverACutShortFile) {
  FaultCase c;
  c.name = "update over a cut-short context file";
  c.setup = [&] {
    vaultcaseWithHistory();
    writeFile(ctx(), "[\n\t\"r");
  };
  c.act = [&] { return update("r4"); };
  c.modes = {FaultMode::Transient, FaultMode::Persistent, FaultMode::RestoreFails, FaultMode::DiskFull};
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
  runFaultMatrix(c);
}

TEST_F(FaultMatrixTest, FirstContextSave) {
  FaultCase c;
  c.name = "first update of a context";
  c.setup = [&] { freshVaultcase(); };
  c.act = [&] { return update("r1"); };
  c.check = [&](const FaultRun& r) {
    for (const auto& name : namesIn(meta())) {
      EXPECT_TRUE(name == "id" || name == "settings" ||
                  (r.mode == FaultMode::Persistent && name == std::string(kContext) + kContextTempSuffix))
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
  runFaultMatrix(c);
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

  FaultCase c;
  c.name = "configuration save";
  c.setup = [&] {
    std::remove((path + ".tmp").c_str());
    writeFile(path, oldText);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  };
  c.act = [&] { return faultOutcomeOf(next.SaveConfigFile("ostrel.json")); };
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
  runFaultMatrix(c);
}

// ---------------------------------------------------------------------------
// The identifier: POST "/id" and the init.

TEST_F(FaultMatrixTest, IdentifierWrite) {
  const std::string idFile = vc_ + "/metadata2/id";
  const std::string tmp = vc_ + "/metadata2/" + kIdTempName;
  FaultCase c;
  c.name = "POST /id";
  c.setup = [&] {
    freshVaultcase();
    writeFile(idFile, "old-id");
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
    VaultcaseHandle vc = VaultcaseHandle::open(vc_);
    auto [id, err] = readVaultcaseID(vc);
    EXPECT_FALSE(err);
  };
  runFaultMatrix(c);
}

// An init is all or nothing: "metadata2" appears only whole, identifier
// included, and whatever a failed one left, a retried one finishes.
TEST_F(FaultMatrixTest, Init) {
  const std::string idFile = vc_ + "/metadata2/id";
  const std::string tmpDir = metadataTempDir(vc_);
  FaultCase c;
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
      EXPECT_FALSE(exists(tmpDir));
      return;
    }
    // No metadata until it is renamed into place with its identifier.
    if (exists(meta())) {
      EXPECT_TRUE(r.faultAfter(FsOp::Rename, tmpDir + " " + meta()));
      EXPECT_EQ(slurp(idFile), "fresh-id");
    }
    if (r.transient()) {
      EXPECT_FALSE(exists(tmpDir)) << "the temporary directory was left behind";
    }
    // A retried init finishes: the identifier reads back, and nothing of
    // the failed one is left.
    EXPECT_TRUE(init("fresh-id").ok);
    VaultcaseHandle vc = VaultcaseHandle::open(vc_);
    auto [id, err] = readVaultcaseID(vc);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(id, "fresh-id");
    EXPECT_FALSE(exists(tmpDir));
  };
  runFaultMatrix(c);
}


// ---------------------------------------------------------------------------
// Replacements over a leftover temporary file, of a file another user owns:
// the leftover's removal and the change of owner are faulted as well.

TEST_F(FaultMatrixTest, ReplacementsOverALeftoverOfAnotherOwner) {
  struct Row {
    const char* name;
    std::string target;
    std::string tmp;
    // Sets the fixture up and names the bytes before and after.
    std::function<void(std::string& oldText, std::string& newText)> prepare;
    std::function<FaultOutcome()> write;
    bool keepsOwner;
  };
  const std::string config = hxutil::GetConfigLoc("ostrel.json");
  const std::vector<Row> rows = {
      {"configuration save", config, config + ".tmp",
       [](std::string& oldText, std::string& newText) {
         oldText = R"({"old":1})";
         newText = R"({"new":2})";
       },
       [] {
         hxutil::ConfigFile next;
         next.data()["new"] = 2;
         return faultOutcomeOf(next.SaveConfigFile("ostrel.json"));
       },
       true},
      {"POST /id", meta() + "/id", meta() + "/" + kIdTempName,
       [&](std::string& oldText, std::string& newText) {
         freshVaultcase();
         oldText = "old-id";
         newText = "new-id";
       },
       [&] { return call(setIDForPath, {{"VaultcasePath", vc_}}, {}, R"("new-id")"); }, true},
      {"journal save", journal(), journal() + ".tmp",
       [](std::string& oldText, std::string& newText) {
         resetTransactions();
         hxutil::MutexLock guard(transactionsLock);
         transactions["alice"]["/srv/vc:a"] = TransactionInfo{"alice", "a", hxutil::nowLocal()};
         oldText = encodeKnownTransactions(transactions).value;
         transactions["bob"]["/srv/vc:b"] = TransactionInfo{"bob", "b", hxutil::nowLocal()};
         newText = encodeKnownTransactions(transactions).value;
       },
       [] { return faultOutcomeOf(saveKnownTransactions()); }, false},
  };
  constexpr const char* kLeftover = "half of an old";
  for (const Row& row : rows) {
    std::string oldText, newText;
    FaultCase c;
    c.name = row.name;
    c.setup = [&] {
      row.prepare(oldText, newText);
      writeFile(row.target, oldText);
      ASSERT_EQ(::chmod(row.target.c_str(), 0640), 0);
      ASSERT_EQ(::chown(row.target.c_str(), fileOwner(), fileOwner()), 0);
      writeFile(row.tmp, kLeftover);
      ASSERT_EQ(::chmod(row.tmp.c_str(), 0666), 0);
    };
    c.act = row.write;
    c.check = [&](const FaultRun& r) {
      const std::string now = slurp(row.target);
      if (r.out.ok) {
        EXPECT_EQ(now, newText);
      } else if (now == newText) {
        EXPECT_TRUE(r.faultAfter(FsOp::Rename, row.target)) << "replaced before the failure";
      } else {
        EXPECT_EQ(now, oldText) << "torn file";
      }
      if (row.keepsOwner) {
        struct stat st {};
        ASSERT_EQ(::stat(row.target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, fileOwner());
        EXPECT_EQ(st.st_mode & 07777, 0640u);
      }
      // After a single fault only the untouched leftover may stay (the
      // fault came before it was cleared); a file this run made is gone.
      if (r.transient() && exists(row.tmp)) {
        EXPECT_EQ(slurp(row.tmp), kLeftover) << "temporary file left behind";
      }
    };
    runFaultMatrix(c);
  }
}

}  // namespace
}  // namespace ostrel
