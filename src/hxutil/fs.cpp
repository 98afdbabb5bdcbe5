#include "hxutil/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "hxutil/paths.h"

namespace hxutil {

const char* fsOpName(FsOp op) {
  switch (op) {
    case FsOp::Stat: return "stat";
    case FsOp::Lstat: return "lstat";
    case FsOp::ReadFile: return "readFile";
    case FsOp::Open: return "open";
    case FsOp::Write: return "write";
    case FsOp::Fsync: return "fsync";
    case FsOp::Close: return "close";
    case FsOp::Rename: return "rename";
    case FsOp::Remove: return "remove";
    case FsOp::MkdirAll: return "mkdirAll";
    case FsOp::Chown: return "chown";
    case FsOp::OpenDir: return "openDir";
    case FsOp::ReadDirNames: return "readDirNames";
    case FsOp::SyncDir: return "syncDir";
    case FsOp::Chmod: return "chmod";
    case FsOp::ReadLink: return "readLink";
  }
  return "?";
}

namespace {

constexpr const char* kMetadataDir = "metadata2";

FileInfo toInfo(const struct stat& st) {
  FileInfo fi;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isLink = S_ISLNK(st.st_mode);
  fi.mode = st.st_mode;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.size = st.st_size;
  fi.mtime = st.st_mtim;
  return fi;
}

// O_DIRECTORY|O_NOFOLLOW on a link says "not a directory"; name the link
// for what it is.
int linkAware(const std::string& path, int err) {
  struct stat st;
  if (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

// Where an entry is reached: through a handle on its "metadata2" parent
// (dirfd >= 0, name = the last element) or by its path as given.
class Anchor {
 public:
  explicit Anchor(const std::string& path) : path_(path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    std::string_view name = std::string_view(path).substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return;
    std::string_view dir = std::string_view(path).substr(0, slash);
    size_t dslash = dir.rfind('/');
    std::string_view dirBase = dslash == std::string_view::npos ? dir : dir.substr(dslash + 1);
    if (dirBase != kMetadataDir) return;
    std::string dirPathText(dir.empty() ? std::string_view("/") : dir);
    // The metadata directory itself must not be a link either.
    int fd;
    do {
      fd = ::open(dirPathText.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      err_ = linkAware(dirPathText, errno);
      return;
    }
    dirfd_ = fd;
    name_ = std::string(name);
  }
  ~Anchor() {
    if (dirfd_ >= 0) ::close(dirfd_);
  }
  Anchor(const Anchor&) = delete;
  Anchor& operator=(const Anchor&) = delete;

  int openError() const { return err_; }
  bool anchored() const { return dirfd_ >= 0; }
  int dirfd() const { return dirfd_ >= 0 ? dirfd_ : AT_FDCWD; }
  const char* name() const { return dirfd_ >= 0 ? name_.c_str() : path_.c_str(); }
  // Added to open flags: no final link inside a metadata directory.
  int noFollow() const { return dirfd_ >= 0 ? O_NOFOLLOW : 0; }

 private:
  const std::string& path_;
  int dirfd_ = -1;
  int err_ = 0;
  std::string name_;
};

// A NUL byte would end the path early at the system call, which would then
// act on another file; such a path is refused as the system refuses it.
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

int openRetry(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Checks the opened file and reads at most maxSize + 1 bytes of it, so
// neither st_size nor a file growing under us decides how much is held.
Error readOpened(int fd, const std::string& path, uint64_t maxSize, std::string& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::sys(errno, "read", path);
  if (S_ISDIR(st.st_mode)) return Error::sys(EISDIR, "read", path);
  if (!S_ISREG(st.st_mode)) return Error::withCode(EINVAL, "read " + path + ": not a regular file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > maxSize) return Error::sys(EFBIG, "read", path);
  out.reserve(static_cast<size_t>(size));
  const uint64_t limit = maxSize == FileSystem::kNoSizeLimit ? maxSize : maxSize + 1;
  char buf[64 * 1024];
  while (out.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - out.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The open's O_NONBLOCK is ignored for regular files on most file
      // systems; clear it only for one that honours it.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0 && (fl & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0) {
          continue;
        }
      }
      return Error::sys(errno, "read", path);
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
  return Error::sys(EFBIG, "read", path);
}

// The operations on one entry, reached as `name` relative to `dirfd`;
// `noFollow` is O_NOFOLLOW for an entry of a metadata directory. `path`
// names the entry in errors.

Result<std::string> readAt(int dirfd, const char* name, int noFollow, const std::string& path,
                           uint64_t maxSize) {
  // O_NONBLOCK: a FIFO without a writer (or a device) would otherwise hold
  // the open, and whatever lock the caller holds, for ever.
  const int flags = O_RDONLY | O_NONBLOCK | noFollow;
  // Reading a file the service just wrote would otherwise update its
  // access time, an inode write that every following fsync has to carry.
  // O_NOATIME needs ownership (or CAP_FOWNER); without it, read as usual.
  int fd = openRetry(dirfd, name, flags | O_NOATIME, 0);
  if (fd < 0 && errno == EPERM) fd = openRetry(dirfd, name, flags, 0);
  if (fd < 0) return {{}, Error::sys(errno, "open", path)};
  Result<std::string> out;
  out.err = readOpened(fd, path, maxSize, out.value);
  ::close(fd);
  if (out.err) std::string().swap(out.value);
  return out;
}

Error removeAt(int dirfd, const char* name, const std::string& path) {
  if (::unlinkat(dirfd, name, 0) == 0) return {};
  int e = errno;
  // Nothing there: rmdir would only say so again.
  if (e == ENOENT) return Error::sys(e, "remove", path);
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0) return {};
  // rmdir of a non-directory says ENOTDIR, which tells which of the two
  // errors is the real one.
  int e1 = errno;
  if (e1 != ENOTDIR) e = e1;
  return Error::sys(e, "remove", path);
}

Error chownAt(int dirfd, const char* name, const std::string& path, uid_t uid, gid_t gid) {
  if (::fchownat(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::sys(errno, "chown", path);
  }
  return {};
}

// fchmodat cannot refuse a link on Linux; open the entry itself instead.
Error chmodNoFollowAt(int dirfd, const char* name, const std::string& path, mode_t mode) {
  int fd = openRetry(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return Error::sys(errno, "chmod", path);
  Error err;
  if (::fchmod(fd, mode) != 0) err = Error::sys(errno, "chmod", path);
  ::close(fd);
  return err;
}

Error fsyncDirFd(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Error::sys(errno, "sync", path);
  }
  return {};
}

// Sends every call by path to a FileSystem.
class ForwardingMetadataDir : public MetadataDir {
 public:
  explicit ForwardingMetadataDir(FileSystem& base) : base_(base) {}
  Result<FileInfo> stat(const std::string& path) override { return base_.stat(path); }
  Result<FileInfo> lstat(const std::string& path) override { return base_.lstat(path); }
  Result<std::string> readFile(const std::string& path, uint64_t maxSize) override {
    return base_.readFile(path, maxSize);
  }
  Result<int> open(const std::string& path, int flags, mode_t mode) override {
    return base_.open(path, flags, mode);
  }
  Error rename(const std::string& from, const std::string& to) override {
    return base_.rename(from, to);
  }
  Error remove(const std::string& path) override { return base_.remove(path); }
  Error chown(const std::string& path, uid_t uid, gid_t gid) override {
    return base_.chown(path, uid, gid);
  }
  Error chmod(const std::string& path, mode_t mode) override { return base_.chmod(path, mode); }
  Error syncDir(const std::string& path) override { return base_.syncDir(path); }

 protected:
  FileSystem& base_;
};

// The POSIX metadata directory: one descriptor for the operation's calls.
class HeldMetadataDir final : public ForwardingMetadataDir {
 public:
  HeldMetadataDir(FileSystem& base, const std::string& path)
      : ForwardingMetadataDir(base), path_(path) {
    if (hasNul(path) || basePath(path) != kMetadataDir) return;
    fd_ = openRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    syncable_ = fd_ >= 0;
    // Entries can still be reached without the right to list the directory.
    if (fd_ < 0 && errno == EACCES) {
      fd_ = openRetry(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    }
  }
  ~HeldMetadataDir() override {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldMetadataDir(const HeldMetadataDir&) = delete;
  HeldMetadataDir& operator=(const HeldMetadataDir&) = delete;

  Result<FileInfo> stat(const std::string& path) override { return statAt(path, 0, "stat"); }
  Result<FileInfo> lstat(const std::string& path) override {
    return statAt(path, AT_SYMLINK_NOFOLLOW, "lstat");
  }
  Result<std::string> readFile(const std::string& path, uint64_t maxSize) override {
    const char* name = entry(path);
    if (name == nullptr) return base_.readFile(path, maxSize);
    return readAt(fd_, name, O_NOFOLLOW, path, maxSize);
  }
  Result<int> open(const std::string& path, int flags, mode_t mode) override {
    const char* name = entry(path);
    if (name == nullptr) return base_.open(path, flags, mode);
    int fd = openRetry(fd_, name, flags | O_NOFOLLOW, mode);
    if (fd < 0) return {-1, Error::sys(errno, "open", path)};
    return {fd, {}};
  }
  Error rename(const std::string& from, const std::string& to) override {
    const char* a = entry(from);
    const char* b = entry(to);
    if (a == nullptr || b == nullptr) return base_.rename(from, to);
    if (::renameat(fd_, a, fd_, b) == 0) return {};
    return Error::sys(errno, "rename", from + " " + to);
  }
  Error remove(const std::string& path) override {
    const char* name = entry(path);
    if (name == nullptr) return base_.remove(path);
    return removeAt(fd_, name, path);
  }
  Error chown(const std::string& path, uid_t uid, gid_t gid) override {
    const char* name = entry(path);
    if (name == nullptr) return base_.chown(path, uid, gid);
    return chownAt(fd_, name, path, uid, gid);
  }
  Error chmod(const std::string& path, mode_t mode) override {
    const char* name = entry(path);
    if (name == nullptr) return base_.chmod(path, mode);
    return chmodNoFollowAt(fd_, name, path, mode);
  }
  Error syncDir(const std::string& path) override {
    if (!syncable_ || path != path_) return base_.syncDir(path);
    return fsyncDirFd(fd_, path);
  }

 private:
  // The name of `path` inside the held directory, or nullptr when `path`
  // is not directly inside it (or the directory is not held).
  const char* entry(const std::string& path) const {
    if (fd_ < 0 || path.size() <= path_.size() + 1 || path[path_.size()] != '/' ||
        path.compare(0, path_.size(), path_) != 0 || hasNul(path)) {
      return nullptr;
    }
    std::string_view name = std::string_view(path).substr(path_.size() + 1);
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos) return nullptr;
    return path.c_str() + path_.size() + 1;
  }

  Result<FileInfo> statAt(const std::string& path, int flags, const char* op) {
    const char* name = entry(path);
    if (name == nullptr) return flags == 0 ? base_.stat(path) : base_.lstat(path);
    struct stat st;
    if (::fstatat(fd_, name, &st, flags) != 0) return {{}, Error::sys(errno, op, path)};
    return {toInfo(st), {}};
  }

  std::string path_;
  int fd_ = -1;
  bool syncable_ = false;  // fd_ is no O_PATH descriptor
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<FileInfo> stat(const std::string& path) override {
    if (hasNul(path)) return {{}, Error::sys(EINVAL, "stat", path)};
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {{}, Error::sys(errno, "stat", path)};
    return {toInfo(st), {}};
  }

  Result<FileInfo> lstat(const std::string& path) override {
    if (hasNul(path)) return {{}, Error::sys(EINVAL, "lstat", path)};
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {{}, Error::sys(errno, "lstat", path)};
    return {toInfo(st), {}};
  }

  Result<std::string> readFile(const std::string& path, uint64_t maxSize) override {
    if (hasNul(path)) return {{}, Error::sys(EINVAL, "open", path)};
    Anchor at(path);
    if (at.openError()) return {{}, Error::sys(at.openError(), "open", path)};
    return readAt(at.dirfd(), at.name(), at.noFollow(), path, maxSize);
  }

  Result<int> open(const std::string& path, int flags, mode_t mode) override {
    if (hasNul(path)) return {-1, Error::sys(EINVAL, "open", path)};
    Anchor at(path);
    if (at.openError()) return {-1, Error::sys(at.openError(), "open", path)};
    int fd = openRetry(at.dirfd(), at.name(), flags | at.noFollow(), mode);
    if (fd < 0) return {-1, Error::sys(errno, "open", path)};
    return {fd, {}};
  }

  Result<size_t> write(int fd, const std::string& path, std::string_view data) override {
    for (;;) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n >= 0) return {static_cast<size_t>(n), {}};
      if (errno != EINTR) return {0, Error::sys(errno, "write", path)};
    }
  }

  Error fsync(int fd, const std::string& path) override {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return Error::sys(errno, "sync", path);
    }
    return {};
  }

  Error close(int fd, const std::string& path) override {
    // Linux releases the descriptor even when close reports an error, so
    // it is never retried.
    if (::close(fd) != 0) return Error::sys(errno, "close", path);
    return {};
  }

  Error rename(const std::string& from, const std::string& to) override {
    if (hasNul(from) || hasNul(to)) return renameError(EINVAL, from, to);
    Anchor a(from);
    Anchor b(to);
    int err = a.openError() ? a.openError() : b.openError();
    if (err == 0 && ::renameat(a.dirfd(), a.name(), b.dirfd(), b.name()) != 0) err = errno;
    if (err) return renameError(err, from, to);
    return {};
  }

  Error remove(const std::string& path) override {
    if (hasNul(path)) return Error::sys(EINVAL, "remove", path);
    Anchor at(path);
    if (at.openError()) return Error::sys(at.openError(), "remove", path);
    return removeAt(at.dirfd(), at.name(), path);
  }

  Error mkdirAll(const std::string& path, mode_t mode) override {
    if (hasNul(path)) return Error::sys(EINVAL, "mkdir", path);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return Error::sys(ENOTDIR, "mkdir", path);
    }
    size_t i = path.size();
    while (i > 0 && path[i - 1] == '/') --i;
    size_t j = i;
    while (j > 0 && path[j - 1] != '/') --j;
    if (j > 1) {
      Error err = mkdirAll(path.substr(0, j - 1), mode);
      if (err) return err;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
      int e = errno;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return Error::sys(e, "mkdir", path);
    }
    return {};
  }

  Error chown(const std::string& path, uid_t uid, gid_t gid) override {
    if (hasNul(path)) return Error::sys(EINVAL, "chown", path);
    Anchor at(path);
    if (at.openError()) return Error::sys(at.openError(), "chown", path);
    return chownAt(at.dirfd(), at.name(), path, uid, gid);
  }

  Result<int> openDir(const std::string& path) override {
    if (hasNul(path)) return {-1, Error::sys(EINVAL, "open", path)};
    if (basePath(path) == kMetadataDir) return openMetadataDirForListing(path);
    int fd = openRetry(AT_FDCWD, path.c_str(), O_RDONLY, 0);
    if (fd < 0) return {-1, Error::sys(errno, "open", path)};
    return {fd, {}};
  }

  Result<std::vector<std::string>> readDirNames(int fd, const std::string& path) override {
    int dupfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dupfd < 0) return {{}, Error::sys(errno, "readdirent", path)};
    DIR* d = ::fdopendir(dupfd);
    if (d == nullptr) {
      int e = errno;
      ::close(dupfd);
      return {{}, Error::sys(e, "readdirent", path)};
    }
    Result<std::vector<std::string>> out;
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) {
          out.err = Error::sys(errno, "readdirent", path);
          out.value.clear();
        }
        break;
      }
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      out.value.emplace_back(name);
    }
    ::closedir(d);
    return out;
  }

  Error syncDir(const std::string& path) override {
    if (hasNul(path)) return Error::sys(EINVAL, "open", path);
    // A metadata directory is never synced through a link.
    int extra = basePath(path) == kMetadataDir ? O_NOFOLLOW : 0;
    int fd = openRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | extra, 0);
    if (fd < 0) return Error::sys(extra ? linkAware(path, errno) : errno, "open", path);
    Error err = fsyncDirFd(fd, path);
    ::close(fd);
    return err;
  }

  std::unique_ptr<MetadataDir> openMetadataDir(const std::string& path) override {
    return std::make_unique<HeldMetadataDir>(*this, path);
  }

 private:
  // A metadata directory is listed only when it is one: a link is refused,
  // and a FIFO or device is never opened (O_DIRECTORY fails before the
  // driver is reached). A plain file still opens, so that listing it fails
  // as it does for any other path.
  static Result<int> openMetadataDirForListing(const std::string& path) {
    int fd = openRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (fd >= 0) return {fd, {}};
    int err = errno;
    struct stat st;
    if (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        err = ELOOP;
      } else if (S_ISREG(st.st_mode)) {
        fd = openRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
        if (fd >= 0) return {fd, {}};
        err = errno;
      }
    }
    return {-1, Error::sys(err, "open", path)};
  }

  static Error renameError(int err, const std::string& from, const std::string& to) {
    std::string both;
    both.reserve(from.size() + to.size() + 1);
    both.append(from).push_back(' ');
    both.append(to);
    return Error::sys(err, "rename", both);
  }
};

std::atomic<FileSystem*> g_current{nullptr};

// Writes all of `data`, looping over short writes; a write that makes no
// progress fails with `shortText`.
Error writeAll(FileSystem& f, int fd, const std::string& path, std::string_view data,
               const char* shortText) {
  while (!data.empty()) {
    auto [n, err] = f.write(fd, path, data);
    if (err) return err;
    if (n == 0) return Error::msg(shortText);
    data.remove_prefix(std::min(n, data.size()));
  }
  return {};
}

}  // namespace

Error FileSystem::chmod(const std::string& path, mode_t mode) {
  if (hasNul(path)) return Error::sys(EINVAL, "chmod", path);
  Anchor at(path);
  if (at.openError()) return Error::sys(at.openError(), "chmod", path);
  if (!at.anchored()) {
    if (::chmod(path.c_str(), mode) != 0) return Error::sys(errno, "chmod", path);
    return {};
  }
  return chmodNoFollowAt(at.dirfd(), at.name(), path, mode);
}

Result<std::string> FileSystem::readLink(const std::string& path) {
  if (hasNul(path)) return {{}, Error::sys(EINVAL, "readlink", path)};
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return {{}, Error::sys(errno, "readlink", path)};
  // A full buffer may hold a cut-off target.
  if (static_cast<size_t>(n) == sizeof buf) return {{}, Error::sys(ENAMETOOLONG, "readlink", path)};
  return {std::string(buf, static_cast<size_t>(n)), {}};
}

std::unique_ptr<MetadataDir> FileSystem::openMetadataDir(const std::string& /*path*/) {
  return std::make_unique<ForwardingMetadataDir>(*this);
}

FileSystem& posixFileSystem() {
  static PosixFileSystem instance;
  return instance;
}

FileSystem& fs() {
  FileSystem* f = g_current.load(std::memory_order_acquire);
  return f ? *f : posixFileSystem();
}

FileSystem* setFileSystem(FileSystem* replacement) {
  FileSystem* prev = g_current.exchange(replacement, std::memory_order_acq_rel);
  return prev ? prev : &posixFileSystem();
}

Error writeFileSynced(const std::string& path, std::string_view data, mode_t mode,
                      const char* shortWriteText) {
  FileSystem& f = fs();
  auto [fd, err] = f.open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (err) return err;
  err = writeAll(f, fd, path, data, shortWriteText);
  if (!err) err = f.fsync(fd, path);
  if (err) {
    (void)f.close(fd, path);  // the write error is the one to report
    return err;
  }
  (void)f.close(fd, path);  // synced already: a failed close loses nothing
  return {};
}

Result<std::string> resolveFinalLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
  FileSystem& f = fs();
  std::string p = path;
  for (int hops = 0;; ++hops) {
    auto [info, err] = f.lstat(p);
    // Nothing there (or no directory on the way): the caller's open says why.
    if (err.code() == ENOENT || err.code() == ENOTDIR) return {std::move(p), {}};
    if (err) return {{}, err};
    if (!info.isLink) return {std::move(p), {}};
    if (hops == kMaxLinks) return {{}, Error::sys(ELOOP, "open", path)};
    auto [target, linkErr] = f.readLink(p);
    if (linkErr) return {{}, linkErr};
    if (!target.empty() && target.front() == '/') {
      p = std::move(target);
    } else {
      // Not cleaned: ".." after a linked directory is the kernel's to resolve.
      size_t slash = p.rfind('/');
      p = slash == std::string::npos ? std::move(target) : p.substr(0, slash + 1) + target;
    }
  }
}

Error replaceFileAtomically(const std::string& path, const std::string& tmpPath,
                            std::string_view data, mode_t newMode) {
  FileSystem& f = fs();
  auto [target, statErr] = f.stat(path);
  const bool exists = !statErr;
  // An entry that cannot be examined for another reason might be replaced
  // with the wrong owner or mode; refuse rather than guess.
  if (statErr && statErr.code() != ENOENT && statErr.code() != ENOTDIR) return statErr;

  // A temporary file left by a crash may carry another mode; start afresh.
  (void)f.remove(tmpPath);  // mostly absent; the exclusive open below decides
  auto [fd, err] = f.open(tmpPath, O_WRONLY | O_CREAT | O_EXCL, newMode);
  if (err) return err;
  err = writeAll(f, fd, tmpPath, data, "short write");
  if (!err && exists && (target.uid != ::geteuid() || target.gid != ::getegid())) {
    err = f.chown(tmpPath, target.uid, target.gid);
  }
  // After the chown, which may clear set-id bits.
  if (!err && exists) err = f.chmod(tmpPath, target.mode & 07777);
  if (!err) err = f.fsync(fd, tmpPath);
  Error closeErr = f.close(fd, tmpPath);
  if (!err) err = closeErr;
  if (!err) err = f.rename(tmpPath, path);
  if (err) {
    (void)f.remove(tmpPath);  // best effort; the first error is the one to report
    return err;
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return f.syncDir(dir);
}

}  // namespace hxutil
