// Power cuts. The crash tests kill the process, which never loses the page
// cache; here the test file system forgets everything that was not forced
// to disk (FaultFs's power-loss mode), so that "an answered write survives
// a power cut" is tested rather than argued:
//  - the mode itself, on sequences of seam calls with a known outcome;
//  - every writer of the service, with the power cut at each of its calls
//    in turn: every acknowledged write is there after the restart, every
//    file loads, no recovery file is left, and a cut inside an operation
//    leaves the old or the new state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hxutil/config.h"
#include "hxutil/fs/durable_write.h"
#include "hxutil/fs/fs.h"
#include "ostrel/store/context_codec.h"
#include "ostrel/store/contexts.h"
#include "ostrel/store/directories.h"
#include "ostrel/store/directories_internal.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/store/identity.h"
#include "ostrel/store/layout.h"
#include "ostrel/startup.h"
#include "ostrel/store/transaction_ops.h"
#include "ostrel/store/transactions.h"
#include "ostrel/encryption/fileio.h"
#include "support/fault_fs.h"
#include "support/fault_matrix_fixture.h"
#include "support/fault_matrix_power.h"
#include "support/files.h"
#include "support/protected_dir.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using namespace ostrel::faultmatrix;
using testsupport::PowerCase;
using testsupport::PowerCut;
using testsupport::PowerStep;
using testsupport::runPowerCutMatrix;

// ---------------------------------------------------------------------------
// The mode on its own: what a cut keeps of a few seam calls.

// Every entry below `root`: a file's bytes, a directory as "<dir>".
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    const std::string rel = fsys::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : slurp(e.path().string());
  }
  return out;
}

// A file's mode and modification time, which a file put back keeps (the
// cold backup's age is its modification time).
std::string inodeFields(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Writes `data` through the seam into a file created or truncated.
void put(FaultFs& f, const std::string& path, const std::string& data, bool sync) {
  auto [fd, err] = f.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_FALSE(err) << err.text();
  auto [n, werr] = f.write(fd, path, data);
  ASSERT_FALSE(werr);
  ASSERT_EQ(n, data.size());
  if (sync) {
    ASSERT_FALSE(f.fsync(fd, path));
  }
  ASSERT_FALSE(f.close(fd, path));
}

TEST(PowerLossModelTest, KeepsWhatWasForcedAndNothingElse) {
  const testsupport::ProtectedMetadataDir protectMetadata;
  struct Case {
    const char* name;
    std::function<void(FaultFs&, const std::string& root)> calls;
    std::map<std::string, std::string> changes;  // against the baseline
  };
  // The baseline: a = "A0", metadata2/b = "B0".
  const std::string kGone = "<gone>";
  const std::vector<Case> cases = {
      {"a rewrite never forced",
       [](FaultFs& f, const std::string& r) { put(f, r + "/a", "A1", false); },
       {}},
      {"a rewrite forced",
       [](FaultFs& f, const std::string& r) { put(f, r + "/a", "A1", true); },
       {{"a", "A1"}}},
      {"bytes written after the fsync",
       [](FaultFs& f, const std::string& r) {
         auto [fd, err] = f.open(r + "/a", O_WRONLY | O_TRUNC, 0);
         ASSERT_FALSE(err);
         (void)f.write(fd, r + "/a", "A1");
         ASSERT_FALSE(f.fsync(fd, r + "/a"));
         (void)f.write(fd, r + "/a", "+more");
         (void)f.close(fd, r + "/a");
       },
       {{"a", "A1"}}},
      {"a new file forced, its directory not",
       [](FaultFs& f, const std::string& r) { put(f, r + "/c", "C", true); },
       {}},
      {"a new file never forced in a forced directory",
       [](FaultFs& f, const std::string& r) {
         put(f, r + "/c", "C", false);
         ASSERT_FALSE(f.syncDir(r));
       },
       {{"c", ""}}},
      {"a rename over a file, not forced",
       [](FaultFs& f, const std::string& r) {
         put(f, r + "/t", "A2", true);
         ASSERT_FALSE(f.rename(r + "/t", r + "/a"));
       },
       {}},
      {"a rename over a file, forced",
       [](FaultFs& f, const std::string& r) {
         put(f, r + "/t", "A2", true);
         ASSERT_FALSE(f.rename(r + "/t", r + "/a"));
         ASSERT_FALSE(f.syncDir(r));
       },
       {{"a", "A2"}}},
      {"a removal, not forced",
       [](FaultFs& f, const std::string& r) { ASSERT_FALSE(f.remove(r + "/a")); },
       {}},
      {"a removal, forced",
       [](FaultFs& f, const std::string& r) {
         ASSERT_FALSE(f.remove(r + "/a"));
         ASSERT_FALSE(f.syncDir(r));
       },
       {{"a", kGone}}},
      // The old inode is renamed aside and unlinked, and a new file (which
      // may get its number) takes the name: the durable entry still names
      // the old inode, whose bytes must come back.
      {"a file moved aside and removed, a new one in its place, nothing forced",
       [](FaultFs& f, const std::string& r) {
         ASSERT_FALSE(f.rename(r + "/a", r + "/a.old"));
         ASSERT_FALSE(f.remove(r + "/a.old"));
         put(f, r + "/a", "A3", true);
       },
       {}},
      {"the same, the directory forced",
       [](FaultFs& f, const std::string& r) {
         ASSERT_FALSE(f.rename(r + "/a", r + "/a.old"));
         ASSERT_FALSE(f.remove(r + "/a.old"));
         put(f, r + "/a", "A3", true);
         ASSERT_FALSE(f.syncDir(r));
       },
       {{"a", "A3"}}},
      {"new directories, the topmost's parent not forced",
       [](FaultFs& f, const std::string& r) {
         ASSERT_FALSE(f.mkdirAll(r + "/n/m", 0700));
         ASSERT_FALSE(f.syncDir(r + "/n/m"));
         ASSERT_FALSE(f.syncDir(r + "/n"));
       },
       {}},
      {"new directories, each forced in its parent",
       [](FaultFs& f, const std::string& r) {
         ASSERT_FALSE(f.mkdirAll(r + "/n/m", 0700));
         ASSERT_FALSE(f.syncDir(r + "/n"));
         ASSERT_FALSE(f.syncDir(r));
       },
       {{"n", "<dir>"}, {"n/m", "<dir>"}}},
      // Through the held metadata directory's handle.
      {"a replacement in the metadata directory without its sync",
       [](FaultFs&, const std::string& r) {
         ASSERT_FALSE(hxutil::replaceFileDurably(r + "/metadata2/b", "B1", {.syncDir = false}));
       },
       {}},
      {"a replacement in the metadata directory with its sync",
       [](FaultFs&, const std::string& r) {
         ASSERT_FALSE(hxutil::replaceFileDurably(r + "/metadata2/b", "B1", {}));
       },
       {{"metadata2/b", "B1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const std::string root = tmp.path();
    writeFile(root + "/a", "A0");
    ASSERT_EQ(::chmod((root + "/a").c_str(), 0640), 0);
    const timespec old[2] = {{1000000000, 5}, {1000000000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/a").c_str(), old, 0), 0);
    ASSERT_EQ(::mkdir((root + "/metadata2").c_str(), 0700), 0);
    writeFile(root + "/metadata2/b", "B0");
    const std::string aFields = inodeFields(root + "/a");
    std::map<std::string, std::string> want = treeOf(root);
    for (const auto& [name, data] : c.changes) {
      if (data == kGone) {
        want.erase(name);
      } else {
        want[name] = data;
      }
    }
    FaultFs f;
    f.armPowerLoss({root});
    {
      testsupport::ScopedFileSystem use(f);
      c.calls(f, root);
    }
    EXPECT_TRUE(f.cutPower().empty());
    EXPECT_EQ(treeOf(root), want);
    if (!c.changes.count("a")) {
      EXPECT_EQ(inodeFields(root + "/a"), aFields);
    }
  }
}

// A change under the roots that bypassed the seam cannot be judged: the cut
// says so.
TEST(PowerLossModelTest, ReportsChangesOutsideTheSeam) {
  testsupport::TempDir tmp;
  writeFile(tmp.sub("a"), "A0");
  FaultFs f;
  f.armPowerLoss({tmp.path()});
  writeFile(tmp.sub("b"), "B");
  ASSERT_EQ(::unlink(tmp.sub("a").c_str()), 0);
  std::vector<std::string> problems = f.cutPower();
  std::sort(problems.begin(), problems.end());
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], tmp.sub("a") + ": removed outside the seam");
  EXPECT_EQ(problems[1], tmp.sub("b") + ": made outside the seam");
  // And the durable state is put back all the same.
  EXPECT_EQ(treeOf(tmp.path()), (std::map<std::string, std::string>{{"a", "A0"}}));
}

// ---------------------------------------------------------------------------
// Every writer, cut at each of its calls.

class PowerCutFixture : public FaultMatrixTest {
 public:
  void TearDown() override {
    FaultMatrixTest::TearDown();
    // The configuration row leaves the registry and its file behind.
    hxutil::WriterLock guard(directoriesLock);
    vcDirs.clear();
    config() = hxutil::ConfigFile();
    const std::string path = hxutil::GetConfigLoc(configName);
    std::remove(path.c_str());
    std::remove((path + ".tmp").c_str());
  }

  // The vaultcase's directory and the home directory (journal,
  // configuration): a cut loses what was not forced in either.
  std::vector<std::string> roots() const { return {tmp_.path(), home()}; }

  static std::string listState(const std::string& label, const RevisionList& list) {
    std::string s = label + "=[";
    for (size_t i = 0; i < list.size(); ++i) s += (i ? "," : "") + list[i];
    return s + "]";
  }
  std::string contextState() const {
    auto [list, err] = loadContext(vc_, kContext);
    if (err) return "context does not load: " + err.text();
    return listState(kContext, list);
  }

  // Every file the service would read loads, and no recovery file is left.
  // Temporary names are only ever replaced, never read.
  void everyFileLoads(const PowerCut&) const {
    if (exists(meta())) {
      auto vc = VaultcaseHandle::open(vc_);
      for (const std::string& name : namesIn(meta())) {
        const std::string path = meta() + "/" + name;
        if (name.find('#') != std::string::npos) continue;
        EXPECT_FALSE(name.ends_with(kFixmeSuffix)) << "recovery file left: " << name;
        if (name == kIdFileName) {
          EXPECT_FALSE(readVaultcaseID(vc_).err) << "the identifier does not load";
          continue;
        }
        auto [text, err] = readFile(vc, path);
        ASSERT_FALSE(err) << name << ": " << err.text();
        RevisionList list;
        EXPECT_FALSE(decodeContextFile(text, list)) << name << " does not load: " << text;
      }
    }
    if (exists(journal())) {
      TransactionTable table;
      EXPECT_FALSE(decodeKnownTransactions(slurp(journal()), table)) << "the journal does not load";
    }
    if (auto err = readServiceConfig().err) {
      ADD_FAILURE() << "the configuration does not load: " << err.text();
    }
  }

  PowerCase base(const char* name) {
    PowerCase c;
    c.name = name;
    c.roots = roots();
    c.check = [this](const PowerCut& cut) { everyFileLoads(cut); };
    return c;
  }

  PowerStep updateStep(const std::string& text) {
    return {"update " + text, [this, text] { return update(text); }};
  }

  PowerCase contextSave() {
    PowerCase c = base("update of a context with history");
    c.setup = [this] { vaultcaseWithHistory(); };
    c.steps = {updateStep("r4"), updateStep("r5")};
    c.state = [this] { return contextState(); };
    c.resume = [this](const PowerCut&) {
      EXPECT_TRUE(update("r9").ok);
      EXPECT_EQ(load(), RevisionList{"r9"});
    };
    return c;
  }

  PowerCase firstContextSave() {
    PowerCase c = base("first update of a context");
    c.setup = [this] { freshVaultcase(); };
    c.steps = {updateStep("r1"), updateStep("r2")};
    c.state = [this] { return contextState(); };
    c.resume = [this](const PowerCut&) {
      EXPECT_TRUE(update("r9").ok);
      EXPECT_EQ(load(), RevisionList{"r9"});
    };
    return c;
  }

  FaultOutcome postId(const std::string& id) {
    return call(setIDForPath, {{"VaultcasePath", vc_}}, {}, "\"" + id + "\"");
  }
  std::string idState() const {
    auto [id, err] = readVaultcaseID(vc_);
    if (err.isNotExist()) return "no identifier";
    if (err) return "the identifier does not load: " + err.text();
    return "id=" + id;
  }

  PowerCase identifier() {
    PowerCase c = base("POST /id");
    c.setup = [this] { freshVaultcase(); };
    c.steps = {{"POST /id new-id", [this] { return postId("new-id"); }},
               {"POST /id newer-id", [this] { return postId("newer-id"); }}};
    c.state = [this] { return idState(); };
    c.resume = [this](const PowerCut&) {
      EXPECT_TRUE(postId("again").ok);
      EXPECT_EQ(idState(), "id=again");
    };
    return c;
  }

  // The state a restart finds: the journal reloaded, the context, and the
  // open transaction with its snapshot and owner.
  std::string transactionState() const {
    std::string s;
    if (auto err = loadKnownTransactions()) s = "the journal does not load: " + err.text() + "; ";
    s += contextState();
    auto handle = VaultcaseHandle::open(vc_);
    auto [open, err] = doesTransactionExist(handle, kContext);
    if (err) return s + " rollback file unknown: " + err.text();
    if (!open) return s + " no transaction";
    auto [text, readErr] = readFile(handle, rollbackFile());
    RevisionList snapshot;
    if (readErr || decodeContextFile(text, snapshot)) return s + " the rollback file does not load";
    return s + " " + listState("rollback", snapshot) +
           " owner=" + (isTransactionOwner(vc_, kContext, "me") ? "me" : "none");
  }

  PowerCase transactionLife() {
    PowerCase c = base("transactions: start, rollback, start, finish");
    c.setup = [this] {
      resetTransactions();
      vaultcaseWithHistory();
    };
    auto start = [this] {
      return PowerStep{"start", [this] { return txn(startTransactionHandler); },
                       // A start answers once its rollback file is on disk;
                       // its journal entry is best effort (a failed save
                       // is logged), so a cut before the journal was forced
                       // leaves the transaction without an owner: an
                       // orphan, which the next start reverts.
                       [](const PowerCut& cut) {
                         std::string unowned = cut.done;
                         const size_t at = unowned.rfind("owner=me");
                         if (at == std::string::npos) return false;
                         unowned.replace(at, 8, "owner=none");
                         return !cut.stepDid(FsOp::SyncDir, home()) && cut.state == unowned;
                       }};
    };
    c.steps = {
        start(), updateStep("r4"), {"rollback", [this] { return txn(rollbackTransactionHandler); }},
        start(), updateStep("r5"), {"finish", [this] { return txn(finishTransactionHandler); }}};
    c.state = [this] { return transactionState(); };
    c.resume = [this](const PowerCut&) {
      // The owner closes what is open; a start reverts an orphan. (A
      // journal entry may outlive its rollback file: a finish or rollback
      // answers once the file's removal is on disk.)
      if (exists(rollbackFile()) && isTransactionOwner(vc_, kContext, "me")) {
        EXPECT_TRUE(txn(finishTransactionHandler).ok);
      }
      EXPECT_TRUE(txn(startTransactionHandler).ok);
      EXPECT_TRUE(txn(rollbackTransactionHandler).ok);
    };
    return c;
  }

  static FaultOutcome journalStep(const std::function<void(TransactionTable&)>& change) {
    hxutil::MutexLock guard(transactionsLock);
    change(ostrel::transactions);
    return faultOutcomeOf(saveKnownTransactionsLocked());
  }

  PowerCase journalSave() {
    PowerCase c = base("journal save");
    c.setup = [] {
      resetTransactions();
      hxutil::MutexLock guard(transactionsLock);
      ostrel::transactions["alice"]["/srv/vc:a"] =
          TransactionInfo{"alice", "a", hxutil::nowLocal()};
      ASSERT_FALSE(saveKnownTransactionsLocked());
    };
    c.steps = {{"add bob",
                [] {
                  return journalStep([](TransactionTable& t) {
                    t["bob"]["/srv/vc:b"] = TransactionInfo{"bob", "b", hxutil::nowLocal()};
                  });
                }},
               {"drop alice's entry",
                [] { return journalStep([](TransactionTable& t) { t["alice"].clear(); }); }}};
    c.state = [] {
      if (auto err = loadKnownTransactions()) return "the journal does not load: " + err.text();
      hxutil::MutexLock guard(transactionsLock);
      std::string s = "journal:";
      for (const auto& [owner, entries] : ostrel::transactions) {
        s += " " + owner + "{";
        for (const auto& [key, info] : entries) s += key + "=" + info.Owner + "/" + info.Context;
        s += "}";
      }
      return s;
    };
    c.resume = [](const PowerCut&) { EXPECT_FALSE(saveKnownTransactions()); };
    return c;
  }

  FaultOutcome directoryRoute(Handler h, const std::string& path) {
    return call(h, {}, {}, R"({"Path":")" + path + R"("})");
  }

  PowerCase configuration() {
    PowerCase c = base("configuration: directories added and deleted");
    const std::string path = hxutil::GetConfigLoc(configName);
    c.setup = [path] {
      std::remove((path + ".tmp").c_str());
      writeFile(path, R"({"directories":["/srv/a"],"other":1})");
      auto [loaded, err] = readServiceConfig();
      ASSERT_FALSE(err);
      hxutil::WriterLock guard(directoriesLock);
      config() = std::move(loaded);
      vcDirs = {"/srv/a"};
    };
    c.steps = {{"add /srv/b", [this] { return directoryRoute(addDirectory, "/srv/b"); }},
               {"delete /srv/a", [this] { return directoryRoute(removeDirectory, "/srv/a"); }}};
    c.state = [] {
      auto [cfg, err] = readServiceConfig();
      if (err) return "the configuration does not load: " + err.text();
      auto [dirs, dirsErr] = cfg.GetStringArray("directories");
      if (dirsErr) return "no directories: " + dirsErr.text();
      return listState("directories", dirs);
    };
    c.resume = [this](const PowerCut&) { EXPECT_TRUE(directoryRoute(addDirectory, "/srv/c").ok); };
    return c;
  }

  FaultOutcome init() {
    return call(initializeMetadataHandler, {{"VaultcasePath", vc_}}, {{"id", "fresh-id"}});
  }

  PowerCase initialisation() {
    PowerCase c = base("POST /:id/init, then a first update");
    c.setup = [this] {
      std::error_code ec;
      fsys::remove_all(vc_, ec);
    };
    c.steps = {{"init", [this] { return init(); }}, updateStep("r1")};
    c.state = [this]() -> std::string {
      // A vaultcase directory without metadata is as uninitialised as none.
      if (!exists(meta())) return "uninitialised";
      return idState() + " " + contextState();
    };
    // The metadata directory appears only whole, its identifier included:
    // a cut leaves the vaultcase uninitialised or initialised, and a
    // retried init finishes whatever the cut left.
    c.resume = [this](const PowerCut&) {
      EXPECT_TRUE(init().ok);
      EXPECT_EQ(idState(), "id=fresh-id");
      EXPECT_TRUE(update("r9").ok);
    };
    return c;
  }
};

struct Writer {
  const char* name;
  PowerCase (PowerCutFixture::*make)();
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

class PowerCutTest : public PowerCutFixture, public ::testing::WithParamInterface<Writer> {};

TEST_P(PowerCutTest, AnsweredWritesSurviveACutAtEveryCall) {
  runPowerCutMatrix((this->*GetParam().make)());
}

const Writer kWriters[] = {
    {"ContextSave", &PowerCutFixture::contextSave},
    {"FirstContextSave", &PowerCutFixture::firstContextSave},
    {"Identifier", &PowerCutFixture::identifier},
    {"Transactions", &PowerCutFixture::transactionLife},
    {"Journal", &PowerCutFixture::journalSave},
    {"Configuration", &PowerCutFixture::configuration},
    {"Init", &PowerCutFixture::initialisation},
};

INSTANTIATE_TEST_SUITE_P(Writers, PowerCutTest, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ostrel
