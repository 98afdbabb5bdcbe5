// Power cuts. The crash tests kill the process, which never loses the page
// cache; here the test file system forgets everything that was not forced
// to disk (FaultFs's power-loss mode): the mode itself, on sequences of seam
// calls with a known outcome.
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
#include "hxutil/durable_write.h"
#include "hxutil/fs.h"
#include "ostrel/context_codec.h"
#include "ostrel/contexts.h"
#include "ostrel/directories.h"
#include "ostrel/directories_internal.h"
#include "ostrel/handlers.h"
#include "ostrel/identity.h"
#include "ostrel/layout.h"
#include "ostrel/startup.h"
#include "ostrel/transaction_ops.h"
#include "ostrel/transactions.h"
#include "ostrel/util/fileio.h"
#include "support/fault_fs.h"
#include "support/fault_matrix_fixture.h"
#include "support/files.h"
#include "support/protected_dir.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using namespace ostrel::faultmatrix;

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

}  // namespace
}  // namespace ostrel
