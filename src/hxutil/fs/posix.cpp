// The POSIX implementation of the file-system seam.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <cerrno>

#include "hxutil/fs/internal/at.h"

namespace hxutil {
namespace {

using fsat::Anchor;
using fsat::fsyncDirFd;
using fsat::hasNul;
using fsat::isProtectedDir;
using fsat::linkAware;
using fsat::openRetry;
using fsat::protectedEntry;
using fsat::readAt;
using fsat::readWithoutLinks;
using fsat::toInfo;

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
    if (protectedEntry(path) != 0) {
      if (auto done = readWithoutLinks(path, maxSize)) return std::move(*done);
    }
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
    return fsat::removeAt(at.dirfd(), at.name(), path);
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

  Result<int> openDir(const std::string& path) override {
    if (hasNul(path)) return {-1, Error::sys(EINVAL, "open", path)};
    if (isProtectedDir(path)) return openProtectedDirForListing(path);
    int fd = openRetry(AT_FDCWD, path.c_str(), O_RDONLY, 0);
    if (fd < 0) return {-1, Error::sys(errno, "open", path)};
    return {fd, {}};
  }

  Result<std::vector<std::string>> readDirNames(int fd, const std::string& path) override {
    int dupfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dupfd < 0) return {{}, Error::sys(errno, "readdirent", path)};
    // The copy shares the offset: a held directory listed before starts over.
    (void)::lseek(dupfd, 0, SEEK_SET);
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
    // The protected directory is never synced through a link.
    int extra = isProtectedDir(path) ? O_NOFOLLOW : 0;
    int fd = openRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | extra, 0);
    if (fd < 0) return Error::sys(extra ? linkAware(path, errno) : errno, "open", path);
    Error err = fsyncDirFd(fd, path);
    ::close(fd);
    return err;
  }

  std::unique_ptr<MetadataDir> openMetadataDir(const std::string& path) override {
    return fsat::heldMetadataDir(*this, path);
  }

  Result<int> openDirectory(const std::string& path) override {
    if (hasNul(path)) return {-1, Error::sys(EINVAL, "open", path)};
    // O_PATH: a request only walks from this directory and fstats it, and
    // such a descriptor costs less to open and close on every request; a
    // failure takes the full open again for its error text.
    int fd = openRetry(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY, 0);
    if (fd >= 0) return {fd, {}};
    return openDirectoryFd(AT_FDCWD, path.c_str(), 0, path);
  }

  Result<int> openDirectoryAt(int dirfd, const std::string& name,
                              const std::string& path) override {
    if (!isEntryName(name)) return {-1, Error::sys(EINVAL, "open", path)};
    return openDirectoryFd(dirfd, name.c_str(), O_NOFOLLOW, path);
  }

  Result<FileInfo> statAt(int dirfd, const std::string& name, const std::string& path,
                          bool follow) override {
    if (!isEntryName(name)) return {{}, Error::sys(EINVAL, "stat", path)};
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      return {{}, Error::sys(errno, "stat", path)};
    }
    return {toInfo(st), {}};
  }

  Result<FileInfo> fstat(int fd, const std::string& path) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return {{}, Error::sys(errno, "stat", path)};
    return {toInfo(st), {}};
  }

  Result<std::string> readFileAt(int dirfd, const std::string& name, const std::string& path,
                                 uint64_t maxSize) override {
    if (!isEntryName(name)) return {{}, Error::sys(EINVAL, "open", path)};
    return readAt(dirfd, name.c_str(), O_NOFOLLOW, path, maxSize);
  }

  std::optional<Result<std::string>> readFileBeneath(int dirfd, const std::string& rel,
                                                     const std::string& path,
                                                     uint64_t maxSize) override {
    if (!isBeneath(rel)) return std::nullopt;
    return fsat::readResolved(dirfd, rel.c_str(), RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, path,
                              maxSize);
  }

  std::optional<Result<std::string>> readFileBeneathKept(int dirfd, const std::string& rel,
                                                         const std::string& path,
                                                         uint64_t maxSize,
                                                         OpenFile& kept) override {
    if (!isBeneath(rel)) return std::nullopt;
    return fsat::readResolvedKept(dirfd, rel.c_str(), RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, path,
                                  maxSize, kept);
  }

  Result<FileInfo> statBeneath(int dirfd, const std::string& rel,
                               const std::string& path) override {
    // Followed links may lead anywhere, but no ".." leads up on its own.
    if (!isBeneath(rel) || hasDotDot(rel)) return {{}, Error::sys(EINVAL, "stat", path)};
    struct stat st;
    if (::fstatat(dirfd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return {{}, Error::sys(errno, "stat", path)};
    }
    return {toInfo(st), {}};
  }

  Result<std::string> readOpenFile(int fd, uint64_t size, const std::string& path,
                                   uint64_t maxSize) override {
    Result<std::string> out;
    out.err = fsat::readSized(fd, size, path, maxSize, out.value);
    if (out.err) std::string().swap(out.value);
    return out;
  }

  Result<int> openAt(int dirfd, const std::string& name, const std::string& path, int flags,
                     mode_t mode) override {
    if (!isEntryName(name)) return {-1, Error::sys(EINVAL, "open", path)};
    int fd = openRetry(dirfd, name.c_str(), flags | O_NOFOLLOW, mode);
    if (fd < 0) return {-1, Error::sys(errno, "open", path)};
    return {fd, {}};
  }

  Error renameAt(int dirfd, const std::string& from, const std::string& to,
                 const std::string& fromPath, const std::string& toPath) override {
    if (!isEntryName(from) || !isEntryName(to)) return renameError(EINVAL, fromPath, toPath);
    if (::renameat(dirfd, from.c_str(), dirfd, to.c_str()) != 0) {
      return renameError(errno, fromPath, toPath);
    }
    return {};
  }

  Error removeAt(int dirfd, const std::string& name, const std::string& path) override {
    if (!isEntryName(name)) return Error::sys(EINVAL, "remove", path);
    return fsat::removeAt(dirfd, name.c_str(), path);
  }

  Error mkdirAt(int dirfd, const std::string& name, const std::string& path,
                mode_t mode) override {
    if (!isEntryName(name)) return Error::sys(EINVAL, "mkdir", path);
    if (::mkdirat(dirfd, name.c_str(), mode) != 0) return Error::sys(errno, "mkdir", path);
    return {};
  }

  Error fchown(int fd, const std::string& path, uid_t uid, gid_t gid) override {
    if (::fchown(fd, uid, gid) != 0) return Error::sys(errno, "chown", path);
    return {};
  }

  Error fchmod(int fd, const std::string& path, mode_t mode) override {
    if (::fchmod(fd, mode) != 0) return Error::sys(errno, "chmod", path);
    return {};
  }

  Error syncDir(int fd, const std::string& path) override { return fsyncDirFd(fd, path); }

 private:
  // The protected directory is listed only when it is one: a link is refused,
  // and a FIFO or device is never opened (O_DIRECTORY fails before the
  // driver is reached). A plain file still opens, so that listing it fails
  // as it does for any other path.
  static Result<int> openProtectedDirForListing(const std::string& path) {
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

  // A relative path, as the calls below a directory take it.
  static bool isBeneath(const std::string& rel) {
    return !rel.empty() && rel.front() != '/' && !hasNul(rel);
  }

  static bool hasDotDot(std::string_view rel) {
    for (size_t start = 0; start <= rel.size();) {
      size_t slash = std::min(rel.find('/', start), rel.size());
      if (rel.substr(start, slash - start) == "..") return true;
      start = slash + 1;
    }
    return false;
  }

  // One element of a directory: never empty, ".", ".." or holding a slash
  // (or a NUL, which would cut it short at the system call).
  static bool isEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && !hasNul(name);
  }

  // O_DIRECTORY keeps a FIFO or device from being opened at all. A
  // directory that may not be listed is still held for *at calls.
  static Result<int> openDirectoryFd(int dirfd, const char* name, int noFollow,
                                     const std::string& path) {
    int fd = openRetry(dirfd, name, O_RDONLY | O_DIRECTORY | noFollow, 0);
    if (fd < 0 && errno == EACCES) fd = openRetry(dirfd, name, O_PATH | O_DIRECTORY | noFollow, 0);
    if (fd >= 0) return {fd, {}};
    int err = errno;
    struct stat st;
    if (err == ENOTDIR && noFollow != 0 && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      err = ELOOP;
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

}  // namespace

FileSystem& posixFileSystem() {
  static PosixFileSystem instance;
  return instance;
}

}  // namespace hxutil
