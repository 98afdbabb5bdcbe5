// The context revision store: file format, rotation and cold backup, load
// fallbacks, and every failure branch of a save through the file-system seam.
#include "ostrel/store/contexts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/fs/fs.h"
#include "hxutil/json/json.h"
#include "ostrel/options.h"
#include "ostrel/service_log.h"
#include "ostrel/encryption/keys.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/protected_dir.h"
#include "support/reference_context_codec.h"
#include "support/service_process.h"
#include "support/service_log_capture.h"
#include "support/vaultcase_calls.h"

namespace ostrel {
namespace {

const testsupport::ProtectedMetadataDir protectMetadata;

using hxutil::FsOp;
using testsupport::FaultFs;
using testsupport::ScopedFileSystem;
using testsupport::loadContext;
using testsupport::saveContext;


class ContextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vc_ = tmp_.sub("vc");
    md_ = vc_ + "/metadata2";
    ASSERT_EQ(::mkdir(vc_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(md_.c_str(), 0700), 0);
    options().keepHistory = 1;
  }
  void TearDown() override { options().keepHistory = 1; }

  std::string path(const std::string& name) const { return md_ + "/" + name; }
  void put(const std::string& name, const std::string& bytes) const {
    testsupport::writeFile(path(name), bytes);
  }
  // The content of a file, nullopt when it does not exist.
  std::optional<std::string> get(const std::string& name) const {
    if (::access(path(name).c_str(), F_OK) != 0) return std::nullopt;
    return testsupport::slurp(path(name));
  }
  // name -> content of every file in the metadata directory.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const char* n : {"c", "c.backup", "c.backup2", "c.fixme", "c#new.backup"}) {
      if (auto v = get(n)) out[n] = *v;
    }
    return out;
  }
  void setAge(const std::string& name, long secondsAgo) const {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= secondsAgo;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
  }

  testsupport::TempDir tmp_;
  std::string vc_;
  std::string md_;
};

// The indented form of a one-element list.
std::string file1(const std::string& s) { return "[\n\t\"" + s + "\"\n]"; }

TEST_F(ContextsTest, FileFormatIsTabIndentedWithoutFinalNewline) {
  ASSERT_FALSE(saveContext(vc_, "c", {"x"}));
  EXPECT_EQ(get("c"), std::string("\x5B\x0A\x09\x22\x78\x22\x0A\x5D"));

  ASSERT_FALSE(saveContext(vc_, "c", {"<a&\"\\\n\x01>", "\xE2\x80\xA8 \x7F"}));
  EXPECT_EQ(get("c"), "[\n\t\"\\u003ca\\u0026\\\"\\\\\\n\\u0001\\u003e\",\n\t\"\\u2028 \x7F\"\n]");

  struct stat st {};
  ASSERT_EQ(::stat(path("c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ContextsTest, InvalidUtf8IsStoredAndReadAsReplacementCharacter) {
  ASSERT_FALSE(saveContext(vc_, "c", {"a\xFF" "b\xC3"}));
  EXPECT_EQ(get("c"), file1("a\\ufffdb\\ufffd"));
  auto [list, err] = loadContext(vc_, "c");
  ASSERT_FALSE(err);
  EXPECT_EQ(list, RevisionList{"a\xEF\xBF\xBD" "b\xEF\xBF\xBD"});
}

TEST_F(ContextsTest, SavesRotateIntoBackupAndColdBackup) {
  using Files = std::map<std::string, std::string>;
  ASSERT_FALSE(saveContext(vc_, "c", {"r1"}));
  EXPECT_EQ(files(), (Files{{"c", file1("r1")}}));
  ASSERT_FALSE(saveContext(vc_, "c", {"r2"}));
  EXPECT_EQ(files(), (Files{{"c", file1("r2")}, {"c.backup", file1("r1")}}));
  // No cold backup yet: refreshed.
  ASSERT_FALSE(saveContext(vc_, "c", {"r3"}));
  EXPECT_EQ(files(),
            (Files{{"c", file1("r3")}, {"c.backup", file1("r2")}, {"c.backup2", file1("r1")}}));
  // The cold backup's data is recent: kept.
  ASSERT_FALSE(saveContext(vc_, "c", {"r4"}));
  EXPECT_EQ(files(),
            (Files{{"c", file1("r4")}, {"c.backup", file1("r3")}, {"c.backup2", file1("r1")}}));
  // Older than 30 minutes: the backup becomes the cold backup.
  setAge("c.backup2", 3600);
  ASSERT_FALSE(saveContext(vc_, "c", {"r5"}));
  EXPECT_EQ(files(),
            (Files{{"c", file1("r5")}, {"c.backup", file1("r4")}, {"c.backup2", file1("r3")}}));
}

// Presents a fixed clock, and a chosen modification time for one file, so
// that an age is exact to the nanosecond and may lie where no file system
// can date a file.
class AgedFileFs : public FaultFs {
 public:
  timespec clock{};
  std::string path;
  timespec mtime{};

  timespec now() override { return clock; }
  // The save asks through its held metadata directory.
  hxutil::Result<hxutil::FileInfo> statAt(int dirfd, const std::string& name,
                                          const std::string& p, bool follow) override {
    hxutil::Result<hxutil::FileInfo> r = FaultFs::statAt(dirfd, name, p, follow);
    if (!r.err && p == path) r.value.mtime = mtime;
    return r;
  }
};

// The cold backup is refreshed when its data is strictly more than 30
// minutes old, to the nanosecond; a time in the future is never old, and
// times centuries or the whole range away are compared without overflow.
TEST_F(ContextsTest, ColdBackupAgeRule) {
  const timespec now{1700000000, 250000000};
  // The time `s` seconds and `ns` nanoseconds before now.
  auto before = [&](int64_t s, long ns) {
    timespec t{now.tv_sec - s, now.tv_nsec - ns};
    if (t.tv_nsec < 0) {
      t.tv_nsec += 1000000000;
      t.tv_sec -= 1;
    }
    return t;
  };
  struct Case {
    const char* what;
    timespec mtime;
    bool refreshed;
  };
  const std::vector<Case> cases = {
      {"exactly 30 minutes", before(1800, 0), false},
      {"30 minutes and 1 ns", before(1800, 1), true},
      {"1 ns short of 30 minutes", before(1799, 999999999), false},
      {"1801 s", before(1801, 0), true},
      {"an hour ahead", before(-3600, 0), false},
      {"year 2400", {13569465600, 0}, false},
      {"year 1700", {-8520336000, 0}, true},
      {"earliest time", {std::numeric_limits<time_t>::min(), 0}, true},
      {"latest time", {std::numeric_limits<time_t>::max(), 999999999}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("c", file1("cur"));
    put("c.backup", file1("old"));
    put("c.backup2", file1("cold"));
    AgedFileFs f;
    f.clock = now;
    f.path = path("c.backup2");
    f.mtime = c.mtime;
    {
      ScopedFileSystem use(f);
      ASSERT_FALSE(saveContext(vc_, "c", {"new"}));
    }
    EXPECT_EQ(get("c.backup2"), file1(c.refreshed ? "old" : "cold"));
    EXPECT_EQ(get("c.backup"), file1("cur"));
    EXPECT_EQ(get("c"), file1("new"));
  }
}

TEST_F(ContextsTest, InvalidBackupIsNotMovedToColdBackup) {
  put("c", file1("cur"));
  put("c.backup", "not json");
  ASSERT_FALSE(saveContext(vc_, "c", {"new"}));
  EXPECT_EQ(get("c.backup2"), std::nullopt);
  EXPECT_EQ(get("c.backup"), file1("cur"));
}

TEST_F(ContextsTest, UpdateKeepsHistory) {
  options().keepHistory = 3;
  EXPECT_EQ(updateContext("c", {"a", "b", "c", "d", "e"}, "n"), (RevisionList{"n", "a", "b"}));
  EXPECT_EQ(updateContext("c", {"a"}, "n"), (RevisionList{"n", "a"}));
  EXPECT_EQ(updateContext("c", {}, "n"), (RevisionList{"n"}));
  options().keepHistory = 1;
  EXPECT_EQ(updateContext("c", {"a", "b"}, "n"), (RevisionList{"n"}));

  // Three revisions survive a round trip through the file, newest first.
  options().keepHistory = 3;
  RevisionList list;
  for (const char* text : {"1", "2", "3", "4"}) {
    list = updateContext("c", list, text);
    ASSERT_FALSE(saveContext(vc_, "c", list));
    auto [loaded, err] = loadContext(vc_, "c");
    ASSERT_FALSE(err);
    list = loaded;
  }
  EXPECT_EQ(list, (RevisionList{"4", "3", "2"}));
  EXPECT_EQ(get("c"), "[\n\t\"4\",\n\t\"3\",\n\t\"2\"\n]");
}

TEST_F(ContextsTest, LoadFallsBackThroughTheBackups) {
  const std::string kBad = "{";
  struct Case {
    const char* name;
    std::optional<std::string> ctx, backup, cold;
    RevisionList want;
    bool fails;
    std::vector<std::string> logged;  // file names whose parse failure is logged
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, {}, {}, false, {}},
      {"current", file1("a"), file1("b"), file1("c"), {"a"}, false, {}},
      {"empty list stops", "[]", file1("b"), {}, {}, false, {}},
      {"null stops", " null\n", file1("b"), {}, {}, false, {}},
      {"spaced layout", " [ \"a\" ,\"b\"] ", {}, {}, {"a", "b"}, false, {}},
      {"damaged current", kBad, file1("b"), {}, {"b"}, false, {"c"}},
      {"missing current", {}, file1("b"), {}, {"b"}, false, {}},
      {"only cold", {}, {}, file1("z"), {"z"}, false, {}},
      {"not strings", "[1]", {}, file1("z"), {"z"}, false, {"c"}},
      {"object", "{}", "\"s\"", file1("z"), {"z"}, false, {"c", "c.backup"}},
      {"trailing data", "[] []", {}, {}, {}, true, {"c"}},
      {"all damaged", kBad, kBad, kBad, {}, true, {"c", "c.backup", "c.backup2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {"c", "c.backup", "c.backup2"}) ::unlink(path(n).c_str());
    if (c.ctx) put("c", *c.ctx);
    if (c.backup) put("c.backup", *c.backup);
    if (c.cold) put("c.backup2", *c.cold);
    testsupport::ServiceLogCapture capture;
    auto [list, err] = loadContext(vc_, "c");
    if (c.fails) {
      EXPECT_EQ(err.text(), "Failed to load context 'c'.  No valid files were found.");
    } else {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(list, c.want);
    }
    auto lines = capture.messages();
    ASSERT_EQ(lines.size(), c.logged.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind("[SYSTEM] - " + vc_ + " - Failed to parse context '" +
                                   c.logged[i] + "': ",
                               0),
                0u)
          << lines[i];
    }
  }
}

TEST_F(ContextsTest, LoadLogsReadFailuresAndGoesOn) {
  ASSERT_EQ(::mkdir(path("c").c_str(), 0700), 0);  // a directory cannot be read as a file
  put("c.backup2", file1("z"));
  FaultFs f;
  f.failOp(FsOp::ReadFile, EIO, "c.backup");
  ScopedFileSystem use(f);
  testsupport::ServiceLogCapture capture;
  auto [list, err] = loadContext(vc_, "c");
  ASSERT_FALSE(err);
  EXPECT_EQ(list, RevisionList{"z"});
  auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[SYSTEM] - " + vc_ + " - Failed to read context 'c': ", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1], "[SYSTEM] - " + vc_ + " - Failed to read context 'c.backup': read " +
                          path("c.backup") + ": input/output error");
}

TEST_F(ContextsTest, NoMetadataDirectory) {
  const std::string bare = tmp_.sub("bare");
  ASSERT_EQ(::mkdir(bare.c_str(), 0755), 0);
  auto [list, err] = loadContext(bare, "c");
  EXPECT_FALSE(err);
  EXPECT_TRUE(list.empty());
  hxutil::Error serr = saveContext(bare, "c", {"x"});
  EXPECT_EQ(serr.text(), "Failed to write updated context 'c': open " + bare +
                             "/metadata2/c#new.backup: no such file or directory");
}

TEST_F(ContextsTest, FixmeFileRefusesSavesButNotLoads) {
  put("c", file1("cur"));
  put("c.fixme", "anything");
  hxutil::Error err = saveContext(vc_, "c", {"new"});
  EXPECT_EQ(err.text(),
            "A 'fixme' file is present for " + path("c") + ".  Updates will fail until corrected");
  EXPECT_EQ(get("c"), file1("cur"));
  auto [list, lerr] = loadContext(vc_, "c");
  EXPECT_FALSE(lerr);
  EXPECT_EQ(list, RevisionList{"cur"});
}

// Every failure branch of a save that starts from a context file, a backup
// and no cold backup (so the refresh runs), with the files each leaves. The
// new list is written before any file moves: a failed write leaves all of
// them as they were; only a failed rename into place finds the context file
// rotated away and puts it back.
TEST_F(ContextsTest, SaveFailureBranches) {
  const std::string ctx = path("c"), bak = ctx + ".backup", cold = ctx + ".backup2",
                    fixme = ctx + ".fixme", tmp = ctx + "#new.backup";
  const std::string kIo = ": input/output error";
  const std::string wr = "Failed to write updated context 'c': ";
  using Files = std::map<std::string, std::string>;
  const Files untouched{{"c", file1("cur")}, {"c.backup", file1("old")}};
  const Files refreshed{{"c", file1("cur")}, {"c.backup2", file1("old")}};
  const Files restored = refreshed;  // the rotation's backup went back

  struct Case {
    const char* name;
    std::function<void(FaultFs&)> inject;
    std::string error;
    Files after;                    // exactly the files afterwards
    std::vector<std::string> logs;  // exact log lines, tag included
  };
  const std::vector<Case> cases = {
      {"fixme query", [&](FaultFs& f) { f.failOp(FsOp::Stat, EIO, ".fixme"); },
       "Failed to determine if the context is in a safe state: stat " + fixme + kIo, untouched, {}},
      {"context query", [&](FaultFs& f) { f.failOp(FsOp::Stat, EIO, "metadata2/c", 2); },
       "Failed to read existing data: stat " + ctx + kIo, untouched, {}},
      {"backup query", [&](FaultFs& f) { f.failOp(FsOp::Stat, EIO, ".backup"); },
       "Failed to determine status of backup: stat " + bak + kIo, untouched, {}},
      {"cold backup query", [&](FaultFs& f) { f.failOp(FsOp::Stat, EIO, ".backup2"); },
       "Failed to determine status of cold backup: stat " + cold + kIo, untouched, {}},
      {"backup read", [&](FaultFs& f) { f.failOp(FsOp::ReadFile, EIO, ".backup"); },
       "read " + bak + kIo, untouched, {}},
      {"cold backup rename", [&](FaultFs& f) { f.failOp(FsOp::Rename, EIO, bak + " " + cold); },
       "Failed to create cold backup: rename " + bak + " " + cold + kIo, untouched, {}},
      {"rotation rename", [&](FaultFs& f) { f.failOp(FsOp::Rename, EIO, ctx + " " + bak); },
       "Failed to backup old context data: rename " + ctx + " " + bak + kIo, refreshed, {}},
      {"open", [&](FaultFs& f) { f.failOp(FsOp::Open, ENOSPC, tmp); },
       wr + "open " + tmp + ": no space left on device", untouched, {}},
      {"write", [&](FaultFs& f) { f.failOp(FsOp::Write, EIO, tmp); },
       wr + "write " + tmp + kIo, untouched, {}},
      {"disk full during the write",
       [&](FaultFs& f) {
         f.shortWrite(3, tmp);
         f.failOp(FsOp::Write, ENOSPC, tmp, 2);
       },
       wr + "write " + tmp + ": no space left on device", untouched, {}},
      {"short write", [&](FaultFs& f) { f.shortWrite(0, tmp); },
       wr + "Failed to write all bytes of context to file", untouched, {}},
      {"fsync", [&](FaultFs& f) { f.failOp(FsOp::Fsync, EIO, tmp); },
       wr + "sync " + tmp + kIo, untouched, {}},
      {"rename into place", [&](FaultFs& f) { f.failOp(FsOp::Rename, EIO, tmp + " " + ctx); },
       wr + "rename " + tmp + " " + ctx + kIo, restored, {}},
      // The new file never reached the context's name, so the restore's
      // failure leaves no context file rather than a torn one. (The first
      // rename that names the backup and the context is the refresh's.)
      {"rename into place and restore rename",
       [&](FaultFs& f) {
         f.failOp(FsOp::Rename, EIO, tmp + " " + ctx);
         f.failOp(FsOp::Rename, EXDEV, bak + " " + ctx, 2);
       },
       wr + "rename " + tmp + " " + ctx + kIo,
       {{"c.backup2", file1("old")}, {"c.fixme", file1("cur")}},
       {"[SYSTEM] - Failed to restore backed up data for " + ctx + ": rename " + bak + " " + ctx +
        ": invalid cross-device link"}},
      {"rename into place, restore and fixme renames",
       [&](FaultFs& f) {
         f.failOp(FsOp::Rename, EIO, tmp + " " + ctx);
         f.failOp(FsOp::Rename, EXDEV, bak + " " + ctx, 2);
         f.failOp(FsOp::Rename, EIO, bak + " " + fixme);
       },
       wr + "rename " + tmp + " " + ctx + kIo,
       {{"c.backup", file1("cur")}, {"c.backup2", file1("old")}},
       {"[SYSTEM] - Failed to restore backed up data for " + ctx + ": rename " + bak + " " + ctx +
            ": invalid cross-device link",
        "[SYSTEM] - Failed to rename backup file to 'fixme' " + ctx + ": rename " + bak + " " +
            fixme + kIo}},
      // The new file is complete but its directory entry is not durable:
      // reported, not undone.
      {"directory sync", [&](FaultFs& f) { f.failOp(FsOp::SyncDir, EIO); },
       wr + "sync " + md_ + kIo,
       {{"c", file1("new")}, {"c.backup", file1("cur")}, {"c.backup2", file1("old")}},
       {}},
      {"ownership", [&](FaultFs& f) { f.failOp(FsOp::Chown, EPERM, ctx); }, "",
       {{"c", file1("new")}, {"c.backup", file1("cur")}, {"c.backup2", file1("old")}},
       {"[SYSTEM] - Failed to fix file ownership for context (" + ctx + ") - chown " + ctx +
        ": operation not permitted"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {"c", "c.backup", "c.backup2", "c.fixme"}) ::unlink(path(n).c_str());
    put("c", file1("cur"));
    put("c.backup", file1("old"));
    testsupport::ServiceLogCapture capture;
    FaultFs f;
    c.inject(f);
    hxutil::Error err;
    {
      ScopedFileSystem use(f);
      err = saveContext(vc_, "c", {"new"});
    }
    EXPECT_TRUE(f.injected());
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(files(), c.after);
    EXPECT_EQ(capture.messages(), c.logs);
  }
}

// A save that found no context file: a failed write leaves no file behind
// (it never held acknowledged data), so later loads and updates still work.
TEST_F(ContextsTest, FailedFirstWriteRemovesItsFile) {
  struct Case {
    const char* name;
    std::optional<std::string> backup;  // a crash after the rotation left only this
  };
  for (const Case& c : {Case{"fresh", std::nullopt}, Case{"after crash", file1("kept")}}) {
    SCOPED_TRACE(c.name);
    for (const char* n : {"c", "c.backup"}) ::unlink(path(n).c_str());
    if (c.backup) put("c.backup", *c.backup);
    FaultFs f;
    f.shortWrite(2, path("c#new.backup"));
    f.failOp(FsOp::Write, ENOSPC, path("c#new.backup"), 2);
    {
      ScopedFileSystem use(f);
      EXPECT_EQ(saveContext(vc_, "c", {"new"}).text(),
                "Failed to write updated context 'c': write " + path("c#new.backup") +
                    ": no space left on device");
    }
    EXPECT_EQ(get("c"), std::nullopt);
    EXPECT_EQ(get("c#new.backup"), std::nullopt);
    EXPECT_EQ(get("c.backup"), c.backup);
    auto [list, err] = loadContext(vc_, "c");
    EXPECT_FALSE(err);
    EXPECT_EQ(list, c.backup ? RevisionList{"kept"} : RevisionList{});
    EXPECT_FALSE(saveContext(vc_, "c", {"again"}));
    EXPECT_EQ(get("c"), file1("again"));
  }
}

// When the rename into place fails and neither the restore nor the recovery
// rename works, the acknowledged list stays in the backup, and no torn file
// stands at the context's name.
TEST_F(ContextsTest, FailedRenameWithFailedRestoreLeavesTheBackup) {
  put("c", file1("cur"));
  FaultFs f;
  f.failOp(FsOp::Rename, EIO, path("c#new.backup") + " " + path("c"));
  f.failOp(FsOp::Rename, EIO, path("c.backup") + " " + path("c"));
  f.failOp(FsOp::Rename, EIO, path("c.backup") + " " + path("c.fixme"));
  {
    ScopedFileSystem use(f);
    testsupport::ServiceLogCapture capture;
    EXPECT_TRUE(saveContext(vc_, "c", {"new"}));
  }
  EXPECT_EQ(get("c"), std::nullopt);
  EXPECT_EQ(get("c#new.backup"), std::nullopt);
  EXPECT_EQ(get("c.backup"), file1("cur"));
  auto [list, err] = loadContext(vc_, "c");
  EXPECT_FALSE(err);
  EXPECT_EQ(list, RevisionList{"cur"});
}

// A context file the load passed over (cut short by a crash, or missing) is
// not rotated over the backups: they keep the loaded list, also through a
// failed save, and the new file replaces the damaged one.
TEST_F(ContextsTest, SaveAfterAFallbackKeepsTheLoadedList) {
  using Files = std::map<std::string, std::string>;
  const std::string cut = "[\n\t\"ac";
  struct Case {
    const char* name;
    Files before;
    ContextSource source;
    RevisionList loaded;
  };
  const std::vector<Case> cases = {
      {"cut-short context", {{"c", cut}, {"c.backup", file1("acked")}}, ContextSource::Backup,
       {"acked"}},
      {"empty context, damaged backup",
       {{"c", ""}, {"c.backup", cut}, {"c.backup2", file1("acked")}},
       ContextSource::ColdBackup,
       {"acked"}},
      {"missing context", {{"c.backup", file1("acked")}}, ContextSource::Backup, {"acked"}},
      {"sound context", {{"c", file1("acked")}}, ContextSource::Context, {"acked"}},
      {"nothing", {}, ContextSource::None, {}},
  };
  options().keepHistory = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {"c", "c.backup", "c.backup2"}) ::unlink(path(n).c_str());
    for (const auto& [name, data] : c.before) put(name, data);
    testsupport::ServiceLogCapture capture;  // the damaged files' lines

    ContextSource source = ContextSource::Context;
    auto [list, err] = loadContext(vc_, "c", &source);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(list, c.loaded);
    EXPECT_EQ(source, c.source);
    const RevisionList updated = updateContext("c", list, "new");

    // A failed write changes nothing on disk.
    FaultFs f;
    f.failOp(FsOp::Write, EIO, path("c#new.backup"));
    {
      ScopedFileSystem use(f);
      EXPECT_TRUE(saveContext(vc_, "c", updated, source));
    }
    EXPECT_EQ(files(), c.before);
    EXPECT_EQ(loadContext(vc_, "c").value, c.loaded);

    ASSERT_FALSE(saveContext(vc_, "c", updated, source));
    Files expected = c.before;
    expected["c"] = testsupport::referenceContextFile(updated);
    if (source == ContextSource::Context) expected["c.backup"] = c.before.at("c");
    EXPECT_EQ(files(), expected);
  }
}

// A temporary file left by a save that was killed is never read as data,
// and the next save replaces it (a planted link included, never followed).
TEST_F(ContextsTest, LeftoverTemporaryFileIsReplacedNeverRead) {
  const std::string outside = tmp_.sub("outside");
  std::ofstream(outside) << file1("outside");
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    ::unlink(path("c").c_str());
    if (link) {
      ASSERT_EQ(::symlink(outside.c_str(), path("c#new.backup").c_str()), 0);
    } else {
      put("c#new.backup", file1("stale"));
    }
    auto [list, err] = loadContext(vc_, "c");
    EXPECT_FALSE(err);
    EXPECT_TRUE(list.empty());
    ASSERT_FALSE(saveContext(vc_, "c", {"new"}));
    EXPECT_EQ(get("c"), file1("new"));
    EXPECT_EQ(get("c#new.backup"), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::lstat(path("c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  std::ifstream in(outside);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), file1("outside"));
}

// The new list is on disk before any file moves, and the directory is
// forced once, after the last rename.
TEST_F(ContextsTest, SuccessfulSaveForcesTheNewListBeforeMovingAnyFile) {
  put("c", file1("cur"));
  put("c.backup", file1("old"));
  FaultFs f;
  {
    ScopedFileSystem use(f);
    ASSERT_FALSE(saveContext(vc_, "c", {"new"}));
  }
  std::vector<std::string> steps;
  for (const auto& call : f.calls()) {
    if (call.op == FsOp::Fsync || call.op == FsOp::Rename || call.op == FsOp::SyncDir) {
      steps.push_back(std::string(hxutil::fsOpName(call.op)) + " " + call.path);
    }
  }
  const std::string ctx = path("c"), tmp = ctx + "#new.backup";
  const std::string rename = hxutil::fsOpName(FsOp::Rename);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       std::string(hxutil::fsOpName(FsOp::Fsync)) + " " + tmp,
                       rename + " " + ctx + ".backup " + ctx + ".backup2",
                       rename + " " + ctx + " " + ctx + ".backup",
                       rename + " " + tmp + " " + ctx,
                       std::string(hxutil::fsOpName(FsOp::SyncDir)) + " " + md_,
                   }));
}

// Under a key the files are sealed; a backup that does not decrypt fails the
// save with the bare decryption error while the cold backup is due.
TEST_F(ContextsTest, EncryptedFiles) {
  setEncryptionKey(vc_, std::string(16, 'k'));
  ASSERT_FALSE(saveContext(vc_, "c", {"x"}));
  EXPECT_EQ(get("c")->size(), file1("x").size() + 28);
  auto [list, err] = loadContext(vc_, "c");
  EXPECT_FALSE(err);
  EXPECT_EQ(list, RevisionList{"x"});

  put("c.backup", file1("plain"));  // written without the key
  hxutil::Error serr = saveContext(vc_, "c", {"y"});
  EXPECT_TRUE(serr);
  EXPECT_EQ(serr.text().find("Failed to"), std::string::npos) << serr.text();
  EXPECT_EQ(get("c.backup"), file1("plain"));
  EXPECT_EQ(get("c.backup2"), std::nullopt);

  // A key of a wrong length: nothing to load, and no file is created.
  ::unlink(path("c").c_str());
  ::unlink(path("c.backup").c_str());
  setEncryptionKey(vc_, "short");
  auto [empty, lerr] = loadContext(vc_, "c");
  EXPECT_FALSE(lerr);
  EXPECT_TRUE(empty.empty());
  serr = saveContext(vc_, "c", {"z"});
  EXPECT_EQ(serr.text().rfind("Failed to write updated context 'c': ", 0), 0u) << serr.text();
  EXPECT_EQ(get("c"), std::nullopt);
  clearEncryptionKeys();
}

}  // namespace
}  // namespace ostrel
