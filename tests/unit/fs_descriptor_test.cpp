// The seam's descriptor-relative calls, the directory held by descriptor,
// and owners and modes that change only through a file's own descriptor.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/fs/durable_write.h"
#include "hxutil/fs/fs.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using hxutil::Error;
using hxutil::fs;
using hxutil::FsOp;
using testsupport::FaultFs;
using testsupport::ScopedFileSystem;
using testsupport::slurp;
using testsupport::TempDir;
using testsupport::writeFile;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Closes a descriptor at the end of the scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void makeSocket(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

// A directory with one of each kind of entry.
struct Zoo {
  TempDir t;
  Fd dir;
  Zoo() {
    writeFile(t / "file", "data");
    ::link((t / "file").c_str(), (t / "second").c_str());
    ::mkdir((t / "dir").c_str(), 0700);
    ::mkfifo((t / "fifo").c_str(), 0600);
    ::symlink("file", (t / "link").c_str());
    ::symlink("dir", (t / "dirlink").c_str());
    makeSocket(t / "sock");
    dir.fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
};

// Every call refuses a final link, and none opens a FIFO where it wants a
// directory (which would hang for want of a writer).
TEST(DescriptorFs, LinksAndFifosAreRefused) {
  Zoo z;
  ASSERT_GE(z.dir.fd, 0);
  auto& f = fs();
  struct Case {
    const char* what;
    std::function<Error()> call;
    int code;
  };
  const int d = z.dir.fd;
  auto path = [&](const char* n) { return z.t / n; };
  auto openDirErr = [&](const char* n) {
    auto r = f.openDirectoryAt(d, n, path(n));
    if (!r.err) ::close(r.value);
    return r.err;
  };
  const std::vector<Case> cases = {
      {"openDirectoryAt link to dir", [&] { return openDirErr("dirlink"); }, ELOOP},
      {"openDirectoryAt fifo", [&] { return openDirErr("fifo"); }, ENOTDIR},
      {"openDirectoryAt file", [&] { return openDirErr("file"); }, ENOTDIR},
      {"openDirectoryAt missing", [&] { return openDirErr("none"); }, ENOENT},
      {"readFileAt link", [&] { return f.readFileAt(d, "link", path("link"), 100).err; }, ELOOP},
      {"openAt link",
       [&] {
         auto r = f.openAt(d, "link", path("link"), O_RDONLY, 0);
         if (!r.err) ::close(r.value);
         return r.err;
       },
       ELOOP},
      {"openAt name with a slash",
       [&] { return f.openAt(d, "dir/x", path("dir/x"), O_RDONLY, 0).err; }, EINVAL},
      {"statAt dot-dot", [&] { return f.statAt(d, "..", path("..")).err; }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = c.call();
    EXPECT_EQ(err.code(), c.code) << err.text();
  }
  // The text names the caller's path.
  EXPECT_EQ(openDirErr("dirlink").text(),
            "open " + path("dirlink") + ": too many levels of symbolic links");

  auto held = f.openDirectoryAt(d, "dir", path("dir"));
  ASSERT_FALSE(held.err);
  ::close(held.value);
  auto top = f.openDirectory(z.t / "dirlink");  // the caller's own text is followed
  ASSERT_FALSE(top.err);
  // What a request does with it: fstat it, walk from it, and sync it.
  auto info = f.fstat(top.value, path("dirlink"));
  ASSERT_FALSE(info.err);
  EXPECT_TRUE(info.value.isDir);
  writeFile(path("dir/inner"), "x");
  EXPECT_FALSE(f.statAt(top.value, "inner", path("dir/inner")).err);
  EXPECT_FALSE(f.syncDir(top.value, path("dirlink"))) << "a held directory must sync";
  ::close(top.value);
}

TEST(DescriptorFs, StatAtFollowsOnlyWhenAsked) {
  Zoo z;
  auto& f = fs();
  auto own = f.statAt(z.dir.fd, "link", z.t / "link");
  ASSERT_FALSE(own.err);
  EXPECT_TRUE(own.value.isLink);
  auto followed = f.statAt(z.dir.fd, "link", z.t / "link", true);
  ASSERT_FALSE(followed.err);
  EXPECT_FALSE(followed.value.isLink);
  EXPECT_EQ(followed.value.size, 4);
  ::unlink((z.t / "file").c_str());
  ::unlink((z.t / "second").c_str());
  EXPECT_FALSE(f.statAt(z.dir.fd, "link", z.t / "link").err);  // a dangling link is there
  EXPECT_EQ(f.statAt(z.dir.fd, "link", z.t / "link", true).err.code(), ENOENT);
}

// Only regular files are read, whatever their link count.
TEST(DescriptorFs, ReadFileAtReadsRegularFilesOnly) {
  Zoo z;
  struct Case {
    const char* name;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"file", 0, ""},
      {"second", 0, ""},
      {"dir", EISDIR, "read " + z.t / "dir" + ": is a directory"},
      {"fifo", EINVAL, "read " + z.t / "fifo" + ": not a regular file"},
      {"sock", ENXIO, "open " + z.t / "sock" + ": no such device or address"},
      {"link", ELOOP, "open " + z.t / "link" + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fs().readFileAt(z.dir.fd, c.name, z.t / c.name, 100);
    EXPECT_EQ(r.err.code(), c.code);
    EXPECT_EQ(r.err.text(), c.text);
    if (c.code == 0) {
      EXPECT_EQ(r.value, "data");
    }
  }
}

// The held directory reaches its entries by name only; one that could not
// be opened fails every call the way its open failed.
TEST(HeldDirectory, CallsGoToEntriesOfTheHeldDirectory) {
  TempDir t;
  const std::string md = t / "md";
  ASSERT_EQ(::mkdir(md.c_str(), 0700), 0);
  writeFile(md + "/a", "A");
  int fd = ::open(md.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto dir = hxutil::holdDirectory(fs(), fd, md, 0);
  // Held: renaming the directory away changes nothing.
  ASSERT_EQ(::rename(md.c_str(), (t / "moved").c_str()), 0);
  ASSERT_EQ(::mkdir(md.c_str(), 0700), 0);
  EXPECT_EQ(dir->readFile(md + "/a", 10).value, "A");
  EXPECT_FALSE(dir->rename(md + "/a", md + "/b"));
  EXPECT_FALSE(dir->syncDir(md));
  EXPECT_EQ(slurp(t / "moved/b"), "A");
  EXPECT_EQ(dir->stat(md + "/sub/x").err.code(), EINVAL);
  EXPECT_EQ(dir->stat(t / "other").err.code(), EINVAL);
  EXPECT_EQ(dir->syncDir(t.path()).code(), EINVAL);
  ASSERT_EQ(::symlink("b", (t / "moved/l").c_str()), 0);
  auto st = dir->stat(md + "/l");
  ASSERT_FALSE(st.err);
  EXPECT_TRUE(st.value.isLink);  // never followed
  EXPECT_EQ(dir->lstat(md + "/none").err.text(), "lstat " + md + "/none: no such file or directory");

  auto missing = hxutil::holdDirectory(fs(), -1, md, ENOTDIR);
  struct Case {
    const char* what;
    Error err;
    std::string text;
  };
  const std::string p = md + "/c";
  const Case cases[] = {
      {"stat", missing->stat(p).err, "stat " + p + ": not a directory"},
      {"readFile", missing->readFile(p, 10).err, "open " + p + ": not a directory"},
      {"open", missing->open(p, O_RDONLY, 0).err, "open " + p + ": not a directory"},
      {"rename", missing->rename(p, p + ".b"),
       "rename " + p + " " + p + ".b: not a directory"},
      {"remove", missing->remove(p), "remove " + p + ": not a directory"},
      {"syncDir", missing->syncDir(md), "open " + md + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.err.code(), ENOTDIR);
    EXPECT_EQ(c.err.text(), c.text);
  }
}

// FaultFs fails and records each descriptor call under the caller's full
// path; its power-loss model follows them.
TEST(FaultFsDescriptors, FailsAndRecordsByFullPath) {
  TempDir t;
  const std::string d = t / "d";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  writeFile(d + "/f", "x");
  Fd held{::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(held.fd, 0);
  Fd file{::open((d + "/f").c_str(), O_RDONLY | O_CLOEXEC)};
  struct Case {
    FsOp op;
    std::function<Error(hxutil::FileSystem&)> call;
    std::string recorded;
    std::string text;
  };
  const int h = held.fd;
  const std::vector<Case> cases = {
      {FsOp::OpenDir, [&](auto& f) { return f.openDirectory(d).err; }, d, "open " + d},
      {FsOp::OpenDir, [&](auto& f) { return f.openDirectoryAt(h, "s", d + "/s").err; },
       d + "/s", "open " + d + "/s"},
      {FsOp::Stat, [&](auto& f) { return f.statAt(h, "f", d + "/f").err; }, d + "/f",
       "stat " + d + "/f"},
      {FsOp::Fstat, [&](auto& f) { return f.fstat(file.fd, d + "/f").err; }, d + "/f",
       "stat " + d + "/f"},
      {FsOp::ReadFile, [&](auto& f) { return f.readFileAt(h, "f", d + "/f", 9).err; }, d + "/f",
       "read " + d + "/f"},
      {FsOp::ReadFile,
       [&](auto& f) {
         auto settled = f.readFileBeneath(h, "f", d + "/f", 9);
         return settled ? settled->err : Error::msg("not settled");
       },
       d + "/f", "read " + d + "/f"},
      {FsOp::Open, [&](auto& f) { return f.openAt(h, "f", d + "/f", O_RDONLY, 0).err; },
       d + "/f", "open " + d + "/f"},
      {FsOp::Rename, [&](auto& f) { return f.renameAt(h, "f", "g", d + "/f", d + "/g"); },
       d + "/f " + d + "/g", "rename " + d + "/f " + d + "/g"},
      {FsOp::Remove, [&](auto& f) { return f.removeAt(h, "f", d + "/f"); }, d + "/f",
       "remove " + d + "/f"},
      {FsOp::Mkdir, [&](auto& f) { return f.mkdirAt(h, "s", d + "/s", 0700); }, d + "/s",
       "mkdir " + d + "/s"},
      {FsOp::Chown, [&](auto& f) { return f.fchown(file.fd, d + "/f", 0, 0); }, d + "/f",
       "chown " + d + "/f"},
      {FsOp::Chmod, [&](auto& f) { return f.fchmod(file.fd, d + "/f", 0600); }, d + "/f",
       "chmod " + d + "/f"},
      {FsOp::SyncDir, [&](auto& f) { return f.syncDir(h, d); }, d, "sync " + d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hxutil::fsOpName(c.op));
    FaultFs f;
    f.failOp(c.op, EIO);
    Error err = c.call(f);
    EXPECT_EQ(err.text(), c.text + ": input/output error");
    ASSERT_EQ(f.calls().size(), 1u);
    EXPECT_EQ(f.calls()[0].op, c.op);
    EXPECT_EQ(f.calls()[0].path, c.recorded);
    EXPECT_TRUE(exists(d + "/f"));
    EXPECT_FALSE(exists(d + "/s"));
  }

  // A file made, renamed and forced through the descriptor calls survives
  // a cut; one left unforced does not.
  FaultFs f;
  f.armPowerLoss({d});
  ASSERT_FALSE(f.mkdirAt(h, "s", d + "/s", 0700));
  auto [fd, err] = f.openAt(h, "n", d + "/n", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(err);
  ASSERT_FALSE(f.write(fd, d + "/n", "new").err);
  ASSERT_FALSE(f.fsync(fd, d + "/n"));
  ASSERT_FALSE(f.close(fd, d + "/n"));
  ASSERT_FALSE(f.renameAt(h, "n", "f", d + "/n", d + "/f"));
  ASSERT_FALSE(f.syncDir(h, d));
  auto read = f.readFileBeneath(h, "f", d + "/f", 9);  // changes nothing
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value, "new");
  ASSERT_FALSE(f.removeAt(h, "f", d + "/f"));  // never forced
  EXPECT_TRUE(f.cutPower().empty());
  EXPECT_EQ(slurp(d + "/f"), "new");
  EXPECT_TRUE(exists(d + "/s"));
}

// A replacement hands the owner over through the descriptor, before the
// rename; a failure there leaves the new file in place and says so.
TEST(ReplaceGivesOwner, ThroughTheDescriptor) {
  TempDir t;
  const std::string p = t / "c";
  writeFile(p, "old");
  const hxutil::FileOwner owner{65534, 65534};
  hxutil::ReplaceResult r = hxutil::replaceFileDurably(p, "new", {.giveTo = &owner});
  ASSERT_FALSE(r) << r.err.text();
  EXPECT_FALSE(r.ownerErr);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }

  FaultFs f;
  f.failOp(FsOp::Chown, EPERM);
  {
    ScopedFileSystem use(f);
    r = hxutil::replaceFileDurably(p, "newer", {.giveTo = &owner});
  }
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.ownerErr.text(), "chown " + p + ": operation not permitted");
  EXPECT_EQ(slurp(p), "newer");
  EXPECT_FALSE(exists(p + ".tmp"));
}

// A hard link to a file of root's, swapped in for the temporary name while
// it is written, keeps root's owner and mode: the kept owner and mode go to
// the file the service opened, never to whatever the name holds.
TEST(ReplaceGivesOwner, ASwappedTemporaryNameIsNeverReowned) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as others";
  TempDir t;
  const std::string victim = t / "victim";
  const std::string p = t / "c";
  writeFile(victim, "root's");
  ASSERT_EQ(::chown(victim.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0640), 0);
  writeFile(p, "old");
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);

  for (auto keep : {hxutil::KeepOwnerAndMode::FromTarget, hxutil::KeepOwnerAndMode::FromInfo}) {
    hxutil::FileInfo from{};
    from.uid = 65534;
    from.gid = 65534;
    from.mode = S_IFREG | 0600;
    FaultFs f;
    f.onCall(FsOp::Write, ".tmp", [&] {
      ASSERT_EQ(::link(victim.c_str(), (t / "l").c_str()), 0);
      ASSERT_EQ(::rename((t / "l").c_str(), (p + ".tmp").c_str()), 0);
    });
    {
      ScopedFileSystem use(f);
      (void)hxutil::replaceFileDurably(p, "new", {.keep = keep, .keepFrom = &from});
    }
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ::unlink((p + ".tmp").c_str());
  }
}

}  // namespace
