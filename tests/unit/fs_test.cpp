#include "hxutil/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/fs/durable_write.h"
#include "support/fault_fs.h"
#include "support/fault_matrix.h"
#include "support/files.h"
#include "support/open_files.h"
#include "support/protected_dir.h"
#include "support/temp_dir.h"

namespace {

using hxutil::Error;
using hxutil::fs;
using hxutil::FsOp;
using testsupport::FaultFs;
using testsupport::ScopedFileSystem;
using testsupport::TempDir;

const testsupport::ProtectedMetadataDir protectMetadata;

using testsupport::slurp;
using testsupport::writeFile;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The configuration's way: a new file gets 0644, an existing one keeps its
// owner and mode.
Error replaceKeeping(const std::string& path, std::string_view data) {
  return hxutil::replaceFileDurably(path, data,
                                    {.tmpPath = path + ".tmp",
                                     .newMode = 0644,
                                     .keep = hxutil::KeepOwnerAndMode::FromTarget})
      .err;
}

mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(PosixFs, ErrorTextsNameOpPathAndReason) {
  TempDir t;
  const std::string missing = t / "missing";
  const std::string file = t / "file";
  const std::string dir = t / "dir";
  writeFile(file, "x");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  writeFile(dir + "/inner", "y");

  struct Case {
    const char* what;
    Error err;
    std::string text;
    int code;
  };
  Case cases[] = {
      {"stat", fs().stat(missing).err, "stat " + missing + ": no such file or directory", ENOENT},
      {"lstat", fs().lstat(missing).err, "lstat " + missing + ": no such file or directory",
       ENOENT},
      {"readFile", fs().readFile(missing).err, "open " + missing + ": no such file or directory",
       ENOENT},
      {"readFile dir", fs().readFile(dir).err, "read " + dir + ": is a directory", EISDIR},
      {"open", fs().open(missing, O_RDONLY, 0).err,
       "open " + missing + ": no such file or directory", ENOENT},
      {"rename", fs().rename(missing, file),
       "rename " + missing + " " + file + ": no such file or directory", ENOENT},
      {"remove", fs().remove(missing), "remove " + missing + ": no such file or directory",
       ENOENT},
      {"remove full dir", fs().remove(dir), "remove " + dir + ": directory not empty", ENOTEMPTY},
      {"mkdirAll on file", fs().mkdirAll(file, 0700), "mkdir " + file + ": not a directory",
       ENOTDIR},
      {"mkdirAll below file", fs().mkdirAll(file + "/a/b", 0700),
       "mkdir " + file + ": not a directory", ENOTDIR},
      {"openDir", fs().openDir(missing).err, "open " + missing + ": no such file or directory",
       ENOENT},
      {"syncDir", fs().syncDir(missing), "open " + missing + ": no such file or directory",
       ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.text(), c.text) << c.what;
    EXPECT_EQ(c.err.code(), c.code) << c.what;
  }

  auto [fd, err] = fs().openDir(file);  // a plain file opens; listing it fails
  ASSERT_FALSE(err);
  auto names = fs().readDirNames(fd, file);
  EXPECT_EQ(names.err.text(), "readdirent " + file + ": not a directory");
  (void)fs().close(fd, file);  // not under test
}

// A path from outside may hold a NUL byte; cut short at the system call it
// would name another file, so every operation refuses it instead.
TEST(PosixFs, PathsWithNulAreRefused) {
  TempDir t;
  const std::string meta = t / "metadata2";
  ASSERT_EQ(::mkdir(meta.c_str(), 0700), 0);
  const std::string file = meta + "/ctx";
  writeFile(file, "kept");
  const std::string nul = file + std::string(1, '\0') + ".rollback";
  const std::string dirNul = meta + std::string(1, '\0');

  std::vector<std::pair<const char*, Error>> cases = {
      {"stat", fs().stat(nul).err},
      {"lstat", fs().lstat(nul).err},
      {"readFile", fs().readFile(nul).err},
      {"open", fs().open(nul, O_WRONLY | O_TRUNC, 0).err},
      {"rename from", fs().rename(nul, meta + "/other")},
      {"rename to", fs().rename(file, nul)},
      {"remove", fs().remove(nul)},
      {"mkdirAll", fs().mkdirAll(dirNul, 0700)},
      {"openDir", fs().openDir(dirNul).err},
      {"syncDir", fs().syncDir(dirNul)},
  };
  for (const auto& [what, err] : cases) {
    EXPECT_EQ(err.code(), EINVAL) << what;
    EXPECT_TRUE(err.text().ends_with(": invalid argument")) << what << ": " << err.text();
  }
  EXPECT_EQ(fs().readFile(nul).err.text(), "open " + nul + ": invalid argument");
  EXPECT_EQ(slurp(file), "kept");
  EXPECT_FALSE(exists(meta + "/other"));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~currentUmask());
}

TEST(PosixFs, BasicOperations) {
  TempDir t;
  const std::string dir = t / "a/b/c";
  ASSERT_FALSE(fs().mkdirAll(dir + "/", 0700));
  ASSERT_FALSE(fs().mkdirAll(dir, 0700));  // existing: no error
  auto info = fs().stat(t / "a");
  ASSERT_FALSE(info.err);
  EXPECT_TRUE(info.value.isDir);
  EXPECT_EQ(info.value.mode & 0777, 0700 & ~currentUmask());

  writeFile(dir + "/one", "1");
  writeFile(dir + "/two", "22");
  ASSERT_FALSE(fs().mkdirAll(dir + "/sub", 0755));
  auto [fd, err] = fs().openDir(dir);
  ASSERT_FALSE(err);
  auto names = fs().readDirNames(fd, dir);
  ASSERT_FALSE(names.err);
  std::sort(names.value.begin(), names.value.end());
  EXPECT_EQ(names.value, (std::vector<std::string>{"one", "sub", "two"}));
  EXPECT_FALSE(fs().close(fd, dir));

  EXPECT_EQ(fs().readFile(dir + "/two").value, "22");
  EXPECT_FALSE(fs().rename(dir + "/two", dir + "/three"));
  EXPECT_EQ(slurp(dir + "/three"), "22");
  EXPECT_FALSE(fs().remove(dir + "/sub"));  // an empty directory
  EXPECT_FALSE(fs().remove(dir + "/three"));
  EXPECT_FALSE(exists(dir + "/sub"));
  EXPECT_FALSE(fs().syncDir(dir));

  // stat follows links, lstat does not.
  ASSERT_EQ(::symlink((dir + "/one").c_str(), (t / "link").c_str()), 0);
  EXPECT_FALSE(fs().stat(t / "link").value.isLink);
  EXPECT_TRUE(fs().lstat(t / "link").value.isLink);
}

// A "metadata2" directory that is a link, or a link inside one, is never
// followed for opening, reading, renaming, removing or changing owners.
TEST(PosixFs, MetadataLinksAreRefused) {
  TempDir t;
  const std::string real = t / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  writeFile(real + "/ctx", "secret");
  const std::string vc = t / "vc";
  ASSERT_EQ(::mkdir(vc.c_str(), 0755), 0);
  const std::string md = vc + "/metadata2";
  ASSERT_EQ(::symlink(real.c_str(), md.c_str()), 0);

  const std::string entry = md + "/ctx";
  const std::string loop = ": too many levels of symbolic links";
  EXPECT_EQ(fs().readFile(entry).err.text(), "open " + entry + loop);
  EXPECT_EQ(fs().open(entry, O_RDONLY, 0).err.text(), "open " + entry + loop);
  EXPECT_EQ(fs().open(md + "/new", O_WRONLY | O_CREAT, 0600).err.text(),
            "open " + md + "/new" + loop);
  EXPECT_EQ(fs().rename(entry, md + "/x").text(), "rename " + entry + " " + md + "/x" + loop);
  EXPECT_EQ(fs().remove(entry).text(), "remove " + entry + loop);
  EXPECT_EQ(fs().syncDir(md).code(), ELOOP);
  EXPECT_EQ(slurp(real + "/ctx"), "secret");
  EXPECT_FALSE(exists(real + "/new"));
  EXPECT_EQ(fs().stat(real + "/ctx").value.uid, ::geteuid());
  EXPECT_FALSE(fs().stat(entry).err);  // stat alone follows links

  // A file in place of the directory: "not a directory".
  ASSERT_EQ(::unlink(md.c_str()), 0);
  writeFile(md, "");
  EXPECT_EQ(fs().readFile(entry).err.text(), "open " + entry + ": not a directory");

  // A link inside a real metadata directory.
  ASSERT_EQ(::unlink(md.c_str()), 0);
  ASSERT_EQ(::mkdir(md.c_str(), 0755), 0);
  ASSERT_EQ(::symlink((real + "/ctx").c_str(), entry.c_str()), 0);
  EXPECT_EQ(fs().readFile(entry).err.text(), "open " + entry + loop);
  EXPECT_EQ(fs().open(entry, O_WRONLY | O_TRUNC, 0).err.code(), ELOOP);
  EXPECT_FALSE(fs().rename(entry, md + "/moved"));  // moves the link, not its target
  EXPECT_FALSE(fs().remove(md + "/moved"));
  EXPECT_EQ(slurp(real + "/ctx"), "secret");

  // Ordinary entries work through the handle.
  {
    auto [fd, err] = fs().open(md + "/id", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(fs().write(fd, md + "/id", "abc").value, 3u);
    ASSERT_FALSE(fs().close(fd, md + "/id"));
  }
  EXPECT_EQ(fs().readFile(md + "/id").value, "abc");
  EXPECT_FALSE(fs().rename(md + "/id", md + "/id2"));
  EXPECT_FALSE(fs().remove(md + "/id2"));
}

// What each call of `f` reports for `p` in the metadata directory `md`: the
// error's text, or what it found. Calls that would change anything are made
// on names that do not exist.
template <class Calls>
std::vector<std::string> probe(Calls& f, const std::string& md, const std::string& p) {
  auto text = [](const Error& e) { return e ? e.text() : std::string("ok"); };
  auto info = [&](const hxutil::Result<hxutil::FileInfo>& r) {
    if (r.err) return r.err.text();
    return "ok dir=" + std::to_string(r.value.isDir) + " link=" + std::to_string(r.value.isLink) +
           " size=" + std::to_string(r.value.size);
  };
  std::vector<std::string> out;
  auto read = f.readFile(p, 1024);
  out.push_back(read.err ? read.err.text() : "ok " + read.value);
  auto opened = f.open(p, O_RDONLY | O_NONBLOCK, 0);
  out.push_back(text(opened.err));
  if (!opened.err) ::close(opened.value);
  out.push_back(info(f.stat(p)));
  out.push_back(info(f.lstat(p)));
  const std::string none = p + ".none";
  out.push_back(text(f.remove(none)));
  out.push_back(text(f.rename(none, p + ".moved")));
  out.push_back(text(f.syncDir(md)));
  return out;
}

// The held metadata directory answers every call as the call by path does,
// texts included, whatever stands at "metadata2" or at the entry: a link,
// a file, nothing, a FIFO, a name not directly inside it.
TEST(MetadataDir, AnswersAsTheCallsByPath) {
  TempDir t;
  const std::string real = t / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  writeFile(real + "/ctx", "secret");
  const std::string md = t / "vc/metadata2";
  ASSERT_EQ(::mkdir((t / "vc").c_str(), 0755), 0);

  struct Case {
    const char* what;
    std::function<void()> make;  // what stands at md
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"directory is a link", [&] { ASSERT_EQ(::symlink(real.c_str(), md.c_str()), 0); },
       {"ctx"}},
      {"directory missing", [] {}, {"ctx"}},
      {"a file in its place", [&] { writeFile(md, ""); }, {"ctx"}},
      {"real directory",
       [&] {
         ASSERT_EQ(::mkdir(md.c_str(), 0700), 0);
         writeFile(md + "/ctx", "data");
         ASSERT_EQ(::symlink((real + "/ctx").c_str(), (md + "/link").c_str()), 0);
         ASSERT_EQ(::mkfifo((md + "/fifo").c_str(), 0600), 0);
         ASSERT_EQ(::mkdir((md + "/sub").c_str(), 0700), 0);
         writeFile(md + "/sub/x", "deeper");
       },
       {"ctx", "link", "fifo", "missing", "sub", "sub/x", "sub/none/x", ".", ".."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(md);
    c.make();
    for (const std::string& name : c.names) {
      SCOPED_TRACE(name);
      const std::string p = md + "/" + name;
      auto held = fs().openMetadataDir(md);
      EXPECT_EQ(probe(*held, md, p), probe(fs(), md, p));
    }
  }
  EXPECT_EQ(slurp(real + "/ctx"), "secret");
}

// Held, the directory is the one opened: entries swapped in behind its name
// mid-operation (here a link to elsewhere) are not reached.
TEST(MetadataDir, PinsTheDirectoryItOpened) {
  TempDir t;
  const std::string elsewhere = t / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  const std::string md = t / "metadata2";
  ASSERT_EQ(::mkdir(md.c_str(), 0700), 0);
  writeFile(md + "/ctx", "old");

  auto held = fs().openMetadataDir(md);
  ASSERT_EQ(::rename(md.c_str(), (t / "moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), md.c_str()), 0);

  EXPECT_EQ(held->readFile(md + "/ctx", 100).value, "old");
  auto [fd, err] = held->open(md + "/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(::write(fd, "n", 1), 1);
  ::close(fd);
  EXPECT_FALSE(held->rename(md + "/new", md + "/ctx"));
  EXPECT_FALSE(held->syncDir(md));
  EXPECT_EQ(slurp(t / "moved/ctx"), "n");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// A file the owner of a metadata directory planted fails that one read with
// an error that does not say "does not exist": no open that blocks, no read
// of a device, no allocation of a size the file claims.
TEST(PosixFs, ReadFileRefusesHostileFiles) {
  TempDir t;
  const std::string md = t / "metadata2";
  ASSERT_EQ(::mkdir(md.c_str(), 0700), 0);
  const std::string fifo = md + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open never returns
  const std::string sparse = md + "/sparse";
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);  // 1 TiB, all hole
    ::close(fd);
  }
  const std::string exact = md + "/exact";
  writeFile(exact, std::string(100, 'x'));

  struct Case {
    std::string path;
    uint64_t cap;
    std::string text;
    int code;
  };
  const std::vector<Case> cases = {
      {fifo, 1 << 20, "read " + fifo + ": not a regular file", EINVAL},
      {"/dev/zero", 1 << 20, "read /dev/zero: not a regular file", EINVAL},
      {md, 1 << 20, "read " + md + ": is a directory", EISDIR},
      {sparse, 1 << 20, "read " + sparse + ": file too large", EFBIG},
      {exact, 99, "read " + exact + ": file too large", EFBIG},
      // Claims 0 bytes and holds more: the cap holds while reading.
      {"/proc/self/status", 16, "read /proc/self/status: file too large", EFBIG},
  };
  for (const Case& c : cases) {
    auto [data, err] = fs().readFile(c.path, c.cap);
    EXPECT_EQ(err.text(), c.text);
    EXPECT_EQ(err.code(), c.code) << c.path;
    EXPECT_FALSE(err.isNotExist()) << c.path;
    EXPECT_TRUE(data.empty()) << c.path;
  }
  EXPECT_EQ(fs().readFile(exact, 100).value, std::string(100, 'x'));
  EXPECT_FALSE(fs().readFile("/proc/self/status").err);  // uncapped
}

// Whole files come back byte for byte at every size around the read block,
// also when a link on the vaultcase's own path (not inside "metadata2")
// leads to the metadata directory.
TEST(PosixFs, ReadFileReturnsWholeFilesThroughAnyPrefix) {
  TempDir t;
  const std::string vc = t / "vc";
  const std::string md = vc + "/metadata2";
  ASSERT_EQ(::mkdir(vc.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(md.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(vc.c_str(), (t / "alias").c_str()), 0);
  for (size_t size : {0, 1, 65535, 65536, 65537, 3 * 65536 + 5}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    writeFile(md + "/ctx", data);
    for (const std::string& path : {md + "/ctx", t / "alias/metadata2/ctx"}) {
      auto [got, err] = fs().readFile(path, size);
      ASSERT_FALSE(err) << path << ": " << err.text();
      EXPECT_TRUE(got == data) << path;
    }
  }
  const std::string missing = t / "alias/metadata2/none";
  EXPECT_TRUE(fs().readFile(missing).err.isNotExist());
  EXPECT_TRUE(fs().readFile(t / "none/metadata2/ctx").err.isNotExist());
}

// A file read through readFileBeneathKept stays open and reads again from
// its start, whatever size the caller last saw; the status names that file.
// Nothing stays open when the read is refused.
TEST(PosixFs, KeptFilesReadAgainFromTheirStart) {
  TempDir t;
  const std::string vc = t / "vc";
  const std::string md = vc + "/metadata2";
  ASSERT_EQ(::mkdir(vc.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(md.c_str(), 0700), 0);
  writeFile(md + "/ctx", "0123456789");
  int dir = ::open(vc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);

  hxutil::OpenFile kept;
  auto first = fs().readFileBeneathKept(dir, "metadata2/ctx", md + "/ctx", 100, kept);
  ASSERT_TRUE(first && !first->err);
  EXPECT_EQ(first->value, "0123456789");
  ASSERT_GE(kept.fd, 0);
  auto [now, statErr] = fs().statBeneath(dir, "metadata2/ctx", md + "/ctx");
  ASSERT_FALSE(statErr);
  EXPECT_EQ(now.ino, kept.status.ino);
  EXPECT_EQ(now.dev, kept.status.dev);

  // Rewritten in place: the sizes given may be stale either way.
  writeFile(md + "/ctx", std::string(70000, 'a'));
  for (uint64_t size : {0, 10, 70000, 90000}) {
    auto again = fs().readOpenFile(kept.fd, size, md + "/ctx", 100000);
    EXPECT_FALSE(again.err) << size;
    EXPECT_EQ(again.value, std::string(70000, 'a')) << size;
  }
  auto tooLarge = fs().readOpenFile(kept.fd, 70000, md + "/ctx", 69999);
  EXPECT_EQ(tooLarge.err.text(), "read " + md + "/ctx: file too large");
  EXPECT_TRUE(tooLarge.value.empty());
  auto grown = fs().readOpenFile(kept.fd, 10, md + "/ctx", 100);  // the bound holds while reading
  EXPECT_EQ(grown.err.text(), "read " + md + "/ctx: file too large");
  ::close(kept.fd);

  ASSERT_EQ(::mkfifo((md + "/fifo").c_str(), 0600), 0);
  hxutil::OpenFile none;
  auto fifo = fs().readFileBeneathKept(dir, "metadata2/fifo", md + "/fifo", 100, none);
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ(fifo->err.text(), "read " + md + "/fifo: not a regular file");
  EXPECT_EQ(none.fd, -1);
  auto missing = fs().readFileBeneathKept(dir, "metadata2/none", md + "/none", 100, none);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->err.isNotExist());
  EXPECT_EQ(none.fd, -1);
  ASSERT_EQ(::symlink(md.c_str(), (vc + "/alias").c_str()), 0);
  EXPECT_FALSE(fs().readFileBeneathKept(dir, "alias/ctx", vc + "/alias/ctx", 100, none));
  EXPECT_EQ(none.fd, -1);

  // No ".." climbs out of the directory.
  EXPECT_EQ(fs().statBeneath(dir, "metadata2/../../vc", t / "vc").err.code(), EINVAL);
  EXPECT_EQ(fs().statBeneath(dir, "..", vc + "/..").err.code(), EINVAL);
  ::close(dir);
}

// GET "/list" and every other route open "metadata2" the same way: never
// through a link, never a FIFO or device; a plain file opens and fails to list.
TEST(PosixFs, OpenDirOfMetadataDirectory) {
  TempDir t;
  const std::string real = t / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string md = t / "metadata2";

  ASSERT_EQ(::symlink(real.c_str(), md.c_str()), 0);
  auto linked = fs().openDir(md);
  EXPECT_EQ(linked.err.text(), "open " + md + ": too many levels of symbolic links");
  ASSERT_EQ(::symlink(real.c_str(), (t / "other").c_str()), 0);
  auto [otherFd, otherErr] = fs().openDir(t / "other");
  ASSERT_FALSE(otherErr);  // links elsewhere are followed as before
  (void)fs().close(otherFd, t / "other");  // not under test

  ASSERT_EQ(::unlink(md.c_str()), 0);
  ASSERT_EQ(::mkfifo(md.c_str(), 0600), 0);
  EXPECT_EQ(fs().openDir(md).err.text(), "open " + md + ": not a directory");

  ASSERT_EQ(::unlink(md.c_str()), 0);
  writeFile(md, "x");
  auto [fd, err] = fs().openDir(md);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(fs().readDirNames(fd, md).err.text(), "readdirent " + md + ": not a directory");
  (void)fs().close(fd, md);  // not under test
}

TEST(ReplaceFileDurably, NewFileGetsModeLessUmask) {
  TempDir t;
  const std::string p = t / "c.json";
  ASSERT_FALSE(replaceKeeping(p, "{}"));
  EXPECT_EQ(slurp(p), "{}");
  EXPECT_EQ(fs().stat(p).value.mode & 0777, 0644 & ~currentUmask());
  EXPECT_FALSE(exists(p + ".tmp"));
}

TEST(ReplaceFileDurably, KeepsModeAndOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir t;
  const std::string p = t / "c.json";
  writeFile(p, "old");
  ASSERT_EQ(::chmod(p.c_str(), 0604), 0);
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  writeFile(p + ".tmp", "stale");
  ASSERT_EQ(::chmod((p + ".tmp").c_str(), 0777), 0);

  ASSERT_FALSE(replaceKeeping(p, "new"));
  auto info = fs().stat(p).value;
  EXPECT_EQ(slurp(p), "new");
  EXPECT_EQ(info.mode & 07777, 0604u);
  EXPECT_EQ(info.uid, 65534u);
  EXPECT_EQ(info.gid, 65534u);
  EXPECT_FALSE(exists(p + ".tmp"));
}

// Fails each call of the replacement in turn: the target holds either the
// old or the new bytes, never anything else, and no temporary file stays.
TEST(ReplaceFileDurably, EveryFailureLeavesOldOrNew) {
  TempDir t;
  const std::string p = t / "c.json";
  std::set<FsOp> oldKeptAfter;
  Error err;
  testsupport::FaultCase c;
  c.name = "replace a file";
  c.modes = {testsupport::FaultMode::Transient};
  c.setup = [&] {
    writeFile(p, "old");
    ::unlink((p + ".tmp").c_str());
  };
  c.act = [&] {
    err = replaceKeeping(p, "new");
    return testsupport::faultOutcomeOf(err);
  };
  c.check = [&](const testsupport::FaultRun& r) {
    if (!r.injected) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(slurp(p), "new");
      return;
    }
    const FsOp failed = r.injectedCall()->op;
    if (failed == FsOp::Remove) {  // clearing a stale temporary file may fail harmlessly
      EXPECT_FALSE(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.code(), EIO);
      EXPECT_NE(err.text().find("input/output error"), std::string::npos) << err.text();
    }
    std::string content = slurp(p);
    if (content == "old") oldKeptAfter.insert(failed);
    EXPECT_TRUE(content == "old" || content == "new") << content;
    EXPECT_EQ(content == "new", failed == FsOp::SyncDir || failed == FsOp::Remove);
    EXPECT_FALSE(exists(p + ".tmp"));
  };
  testsupport::runFaultMatrix(c);
  // The failures that matter most were among those driven, and each left
  // the old file.
  for (FsOp op : {FsOp::Write, FsOp::Fsync, FsOp::Rename}) {
    EXPECT_TRUE(oldKeptAfter.count(op)) << hxutil::fsOpName(op);
  }
}

TEST(ReplaceFileDurably, ShortWriteFails) {
  TempDir t;
  const std::string p = t / "c.json";
  writeFile(p, "old");
  FaultFs f;
  f.shortWrite(0);
  ScopedFileSystem use(f);
  Error err = replaceKeeping(p, "new");
  EXPECT_EQ(err.text(), "short write");
  EXPECT_EQ(slurp(p), "old");
  EXPECT_FALSE(exists(p + ".tmp"));
  EXPECT_EQ(testsupport::openFilesUnder(t.path()), std::vector<std::string>{});
}

// The options that tell the callers apart: where a link at the target
// leads, whose owner and mode the new file gets, and whether a failing
// directory sync is the routine's to report.
TEST(ReplaceFileDurably, OptionsShapeTheReplacement) {
  using hxutil::FinalLink;
  using hxutil::KeepOwnerAndMode;
  using hxutil::ReplaceOptions;
  struct Case {
    const char* what;
    bool targetIsLink;
    std::function<ReplaceOptions(const std::string& written)> options;
    bool failDirSync;
    mode_t wantMode;  // of the file that holds "new"
    bool linkStays;
    bool wantErr;
  };
  hxutil::FileInfo given;
  given.mode = S_IFREG | 0604;
  given.uid = ::geteuid();
  given.gid = ::getegid();
  const mode_t fresh = 0640 & ~currentUmask();
  const std::vector<Case> cases = {
      {"a link is replaced, not followed", true,
       [](const std::string& w) { return ReplaceOptions{.tmpPath = w + ".tmp", .newMode = 0640}; },
       false, fresh, false, false},
      {"a link is followed; its end keeps its mode", true,
       [](const std::string&) {
         return ReplaceOptions{.newMode = 0640,
                               .keep = KeepOwnerAndMode::FromTarget,
                               .finalLink = FinalLink::Follow};
       },
       false, 0620, true, false},
      {"a link hands over nothing when replaced", true,
       [](const std::string& w) {
         return ReplaceOptions{
             .tmpPath = w + ".tmp", .newMode = 0640, .keep = KeepOwnerAndMode::FromTarget};
       },
       false, fresh, false, false},
      {"the caller's owner and mode", false,
       [&](const std::string& w) {
         return ReplaceOptions{.tmpPath = w + ".tmp",
                               .newMode = 0640,
                               .keep = KeepOwnerAndMode::FromInfo,
                               .keepFrom = &given};
       },
       false, 0604, false, false},
      {"a failing directory sync is reported", false,
       [](const std::string& w) { return ReplaceOptions{.tmpPath = w + ".tmp"}; }, true,
       0600 & ~currentUmask(), false, true},
      {"the caller syncs the directory itself", false,
       [](const std::string& w) { return ReplaceOptions{.tmpPath = w + ".tmp", .syncDir = false}; },
       true, 0600 & ~currentUmask(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string link = t / "c.json";
    const std::string end = t / "end.json";
    writeFile(end, "old");
    ASSERT_EQ(::chmod(end.c_str(), 0620), 0);
    if (c.targetIsLink) {
      ASSERT_EQ(::symlink("end.json", link.c_str()), 0);
    } else {
      writeFile(link, "old");
    }
    const std::string written = c.linkStays ? end : link;
    Error err;
    {
      FaultFs f;
      if (c.failDirSync) f.failOp(FsOp::SyncDir, EIO);
      ScopedFileSystem use(f);
      err = hxutil::replaceFileDurably(link, "new", c.options(written)).err;
    }
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.text();
    EXPECT_EQ(slurp(written), "new");
    struct stat st {};
    ASSERT_EQ(::lstat(written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.wantMode);
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.linkStays);
    if (c.targetIsLink && !c.linkStays) {
      EXPECT_EQ(slurp(end), "old");
    }
    EXPECT_FALSE(exists(written + ".tmp"));
  }
}

// Outside the protected directory too, whatever an interrupted run or
// someone else left at the temporary name is cleared, never written
// through: a link there does not lead the write elsewhere.
TEST(ReplaceFileDurably, ClearsWhateverStandsAtTheTemporaryName) {
  struct Case {
    const char* what;
    std::function<void(const std::string& tmp, const std::string& outside)> leave;
  };
  const std::vector<Case> cases = {
      {"a file of another mode",
       [](const std::string& tmp, const std::string&) {
         writeFile(tmp, "half");
         ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
       }},
      {"a link to a file",
       [](const std::string& tmp, const std::string& outside) {
         writeFile(outside, "untouched");
         ASSERT_EQ(::symlink(outside.c_str(), tmp.c_str()), 0);
       }},
      {"a dangling link",
       [](const std::string& tmp, const std::string& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), tmp.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string p = t / "journal.json";
    const std::string outside = t / "outside";
    writeFile(p, "old");
    c.leave(p + ".tmp", outside);
    const bool outsideBefore = exists(outside);
    hxutil::ReplaceResult r = hxutil::replaceFileDurably(p, "new", {});
    ASSERT_FALSE(r) << r.err.text();
    EXPECT_EQ(slurp(p), "new");
    EXPECT_EQ(fs().lstat(p).value.mode & 07777, 0600 & ~currentUmask());
    EXPECT_FALSE(exists(p + ".tmp"));
    EXPECT_EQ(exists(outside), outsideBefore);
    if (outsideBefore) {
      EXPECT_EQ(slurp(outside), "untouched");
    }
  }
}

// Callers word their errors by the step that failed; a failed removal of
// the temporary file after a failed write or rename is reported beside it.
TEST(ReplaceFileDurably, ReportsTheStepThatFailed) {
  using hxutil::ReplaceStep;
  struct Case {
    FsOp op;
    ReplaceStep step;
    std::string content;
  };
  const std::vector<Case> cases = {
      {FsOp::Lstat, ReplaceStep::Prepare, "old"},
      {FsOp::Open, ReplaceStep::Write, "old"},
      {FsOp::Write, ReplaceStep::Write, "old"},
      {FsOp::Chmod, ReplaceStep::Write, "old"},
      {FsOp::Fsync, ReplaceStep::Write, "old"},
      {FsOp::Close, ReplaceStep::Write, "old"},
      {FsOp::Rename, ReplaceStep::Rename, "old"},
      {FsOp::SyncDir, ReplaceStep::SyncDir, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hxutil::fsOpName(c.op));
    TempDir t;
    const std::string p = t / "c.json";
    writeFile(p, "old");
    FaultFs f;
    f.failOp(c.op, EIO);
    hxutil::ReplaceResult r;
    {
      ScopedFileSystem use(f);
      r = hxutil::replaceFileDurably(
          p, "new", {.keep = hxutil::KeepOwnerAndMode::FromTarget});
    }
    EXPECT_EQ(r.failedAt, c.step);
    EXPECT_EQ(r.err.code(), EIO);
    EXPECT_FALSE(r.cleanupErr);
    EXPECT_EQ(slurp(p), c.content);
    EXPECT_FALSE(exists(p + ".tmp"));
  }

  TempDir t;
  const std::string p = t / "c.json";
  writeFile(p, "old");
  FaultFs f;
  f.failOp(FsOp::Rename, EIO);
  f.failOp(FsOp::Remove, EBUSY, ".tmp");
  ScopedFileSystem use(f);
  hxutil::ReplaceResult r = hxutil::replaceFileDurably(p, "new", {});
  EXPECT_EQ(r.failedAt, ReplaceStep::Rename);
  EXPECT_EQ(r.err.text(), "rename " + p + ".tmp " + p + ": input/output error");
  EXPECT_EQ(r.cleanupErr.text(), "remove " + p + ".tmp: device or resource busy");
  EXPECT_EQ(slurp(p), "old");
}

// Through a held protected directory, the replacement lands in the
// directory that was held, even when another has taken its name since.
TEST(ReplaceFileDurably, GoesThroughTheHeldDirectory) {
  TempDir t;
  const std::string md = t / "metadata2";
  const std::string moved = t / "moved";
  ASSERT_EQ(::mkdir(md.c_str(), 0700), 0);
  writeFile(md + "/ctx", "old");
  auto dir = fs().openMetadataDir(md);
  ASSERT_EQ(::rename(md.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(md.c_str(), 0700), 0);

  hxutil::ReplaceResult r =
      hxutil::replaceFileDurably(md + "/ctx", "new", {.tmpPath = md + "/ctx#tmp", .dir = dir.get()});
  ASSERT_FALSE(r) << r.err.text();
  EXPECT_EQ(slurp(moved + "/ctx"), "new");
  EXPECT_FALSE(exists(md + "/ctx"));
  EXPECT_FALSE(exists(moved + "/ctx#tmp"));
}

// The no-link policy belongs to the directory the service names, and to no
// other: the toolkit knows no layout.
TEST(ProtectedDir, PolicyFollowsTheGivenName) {
  struct Restore {
    ~Restore() { hxutil::setProtectedDirName("metadata2"); }
  } restore;
  TempDir t;
  for (const char* name : {"metadata2", "guarded"}) {
    const std::string d = t / name;
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    writeFile(t / "outside", "x");
    ASSERT_EQ(::symlink((t / "outside").c_str(), (d + "/entry").c_str()), 0);
  }
  struct Case {
    const char* protectedName;
    bool metadataRefuses;
    bool guardedRefuses;
  };
  for (const Case& c : {Case{"metadata2", true, false}, Case{"guarded", false, true},
                        Case{"", false, false}}) {
    SCOPED_TRACE(c.protectedName);
    hxutil::setProtectedDirName(c.protectedName);
    EXPECT_EQ(fs().readFile(t / "metadata2/entry").err.code(), c.metadataRefuses ? ELOOP : 0);
    EXPECT_EQ(fs().readFile(t / "guarded/entry").err.code(), c.guardedRefuses ? ELOOP : 0);
  }
}

TEST(FaultFs, CountsMatchesAndPersistence) {
  TempDir t;
  const std::string a = t / "a";
  const std::string b = t / "b";
  writeFile(a, "1");
  writeFile(b, "2");
  FaultFs f;
  f.failOp(FsOp::ReadFile, ENOSPC, "/b", 2);  // the second read of b only
  ScopedFileSystem use(f);
  EXPECT_FALSE(fs().readFile(b).err);
  EXPECT_FALSE(fs().readFile(a).err);
  EXPECT_EQ(fs().readFile(b).err.text(), "read " + b + ": no space left on device");
  EXPECT_FALSE(fs().readFile(b).err);  // transient
  EXPECT_EQ(f.callCount(), 4u);
  EXPECT_EQ(f.injectedCount(), 1u);

  f.reset();
  f.failNth(2, EIO, /*persistent=*/true);
  EXPECT_FALSE(fs().stat(a).err);
  EXPECT_EQ(fs().stat(a).err.code(), EIO);
  EXPECT_EQ(fs().rename(a, b).text(), "rename " + a + " " + b + ": input/output error");
  EXPECT_EQ(f.injectedCount(), 2u);
  auto calls = f.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].op, FsOp::Rename);
  EXPECT_EQ(calls[2].path, a + " " + b);
  EXPECT_EQ(slurp(a), "1");  // the failed rename did not happen

  f.reset();
  f.failOp(FsOp::Close, EIO);
  auto [fd, err] = fs().open(a, O_RDONLY, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(fs().close(fd, a).code(), EIO);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // released all the same
}

}  // namespace
