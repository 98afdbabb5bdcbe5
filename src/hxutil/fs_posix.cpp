// The POSIX implementation of the file-system seam.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "hxutil/fs_at.h"

namespace hxutil {
namespace {

using fsat::Anchor;
using fsat::chownAt;
using fsat::fsyncDirFd;
using fsat::hasNul;
using fsat::isProtectedDir;
using fsat::linkAware;
using fsat::openRetry;
using fsat::protectedEntry;
using fsat::readAt;
using fsat::readWithoutLinks;
using fsat::removeAt;
using fsat::toInfo;

// Every method that takes a path first checks it with hasNul and answers EINVAL before any system
// call. Errors carry the operation name and the path. Path-relative work goes through an Anchor's
// directory descriptor and name, and an Anchor's open error is reported as the operation's error.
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
      // When readWithoutLinks yields a result, that result is returned as is; an empty one falls
      // through to the anchored read below.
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
    // The anchor's noFollow bits are ORed into the caller's flags, and the open is made relative
    // to the anchor's directory descriptor.
    int fd = openRetry(at.dirfd(), at.name(), flags | at.noFollow(), mode);
    if (fd < 0) return {-1, Error::sys(errno, "open", path)};
    return {fd, {}};
  }

  Result<size_t> write(int fd, const std::string& path, std::string_view data) override {
    // Only EINTR is retried. A short write returns its count, so the caller must loop to send the
    // rest of the data.
    for (;;) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n >= 0) return {static_cast<size_t>(n), {}};
      if (errno != EINTR) return {0, Error::sys(errno, "write", path)};
    }
  }

  Error fsync(int fd, const std::string& path) override {
    // Retries on EINTR only; any other failure is reported under the name "sync".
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
    // The source's anchor error takes precedence over the destination's, and renameat runs only
    // when both anchors opened. Its errno is stored in err before renameError builds any strings.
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
    // An existing directory, reached through links too, counts as success; any other existing
    // entry gives ENOTDIR.
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return Error::sys(ENOTDIR, "mkdir", path);
    }
    // Trailing slashes are skipped, then the last component. For "/a/b/c/", i stops at 6 and j at
    // 5, so "/a/b" is made first. For "/a" or "a", j is at most 1 and nothing above is made.
    size_t i = path.size();
    while (i > 0 && path[i - 1] == '/') --i;
    size_t j = i;
    while (j > 0 && path[j - 1] != '/') --j;
    if (j > 1) {
      Error err = mkdirAll(path.substr(0, j - 1), mode);
      if (err) return err;
    }
    // errno is saved before lstat can overwrite it. The failure is forgiven if the path is now a
    // directory, for example one made between the stat and the mkdir.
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
    // Other paths are opened relative to the working directory and follow links.
    if (isProtectedDir(path)) return openProtectedDirForListing(path);
    int fd = openRetry(AT_FDCWD, path.c_str(), O_RDONLY, 0);
    if (fd < 0) return {-1, Error::sys(errno, "open", path)};
    return {fd, {}};
  }

  Result<std::vector<std::string>> readDirNames(int fd, const std::string& path) override {
    // fdopendir takes over the descriptor it is given, and closedir closes it, so a close-on-exec
    // duplicate is used and the caller's fd stays open.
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
      // A null readdir means either the end or an error, and only errno tells them apart, so it is
      // cleared before each call.
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) {
          out.err = Error::sys(errno, "readdirent", path);
          // On an error the partial list is dropped: the caller gets every name or none.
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
    // For the protected directory, O_NOFOLLOW makes a link fail, and that errno is passed through
    // linkAware.
    int fd = openRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | extra, 0);
    if (fd < 0) return Error::sys(extra ? linkAware(path, errno) : errno, "open", path);
    // The descriptor is closed whatever fsyncDirFd reports; the sync error is returned and any
    // close error is ignored.
    Error err = fsyncDirFd(fd, path);
    ::close(fd);
    return err;
  }

  std::unique_ptr<MetadataDir> openMetadataDir(const std::string& path) override {
    return fsat::heldMetadataDir(*this, path);
  }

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
    // Only ENOTDIR is examined. lstat tells a link, reported as ELOOP, from a regular file, which
    // is reopened without O_DIRECTORY. Any other type keeps ENOTDIR.
    if (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        err = ELOOP;
      } else if (S_ISREG(st.st_mode)) {
        // O_NONBLOCK keeps this open from waiting should the path have become a FIFO since the
        // lstat.
        fd = openRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
        if (fd >= 0) return {fd, {}};
        err = errno;
      }
    }
    return {-1, Error::sys(err, "open", path)};
  }

  static Error renameError(int err, const std::string& from, const std::string& to) {
    std::string both;
    // Both paths go into one string separated by a space: "a" and "b" give "a b".
    both.reserve(from.size() + to.size() + 1);
    both.append(from).push_back(' ');
    both.append(to);
    return Error::sys(err, "rename", both);
  }
};

}  // namespace

FileSystem& posixFileSystem() {
  // One instance is shared by every caller. It is built on the first call, and C++11 makes that
  // initialization thread-safe.
  static PosixFileSystem instance;
  return instance;
}

}  // namespace hxutil
