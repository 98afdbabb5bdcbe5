#include "hxutil/fs/internal/at.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "hxutil/large_buffers.h"
#include "hxutil/paths.h"

namespace hxutil {
namespace {

// Set once at start, before any file access; empty protects nothing.
std::string& protectedName() {
  static std::string name;
  return name;
}

// Checks the opened file and reads it whole; `status` gets what fstat said.
Error readOpened(int fd, const std::string& path, uint64_t maxSize, std::string& out,
                 FileInfo* status = nullptr) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::sys(errno, "read", path);
  if (S_ISDIR(st.st_mode)) return Error::sys(EISDIR, "read", path);
  if (!S_ISREG(st.st_mode)) return Error::withCode(EINVAL, "read " + path + ": not a regular file");
  if (status != nullptr) *status = fsat::toInfo(st);
  return fsat::readSized(fd, static_cast<uint64_t>(st.st_size), path, maxSize, out);
}

// Reads the opened file whole and closes it; nothing is kept on failure.
Result<std::string> readAndClose(int fd, const std::string& path, uint64_t maxSize) {
  Result<std::string> out;
  out.err = readOpened(fd, path, maxSize, out.value);
  ::close(fd);
  if (out.err) std::string().swap(out.value);
  return out;
}

bool isProtectedName(std::string_view base) {
  const std::string& name = protectedName();
  return !name.empty() && base == name;
}

}  // namespace

void setProtectedDirName(std::string_view name) {
  // Repeating the same name writes nothing, so tests may name it freely.
  if (protectedName() != name) protectedName() = std::string(name);
}

namespace fsat {

Error readSized(int fd, uint64_t size, const std::string& path, uint64_t maxSize,
                std::string& out) {
  if (size > maxSize) return Error::sys(EFBIG, "read", path);
  // At most maxSize + 1 bytes, so neither the size given nor a file growing
  // under us decides how much is held. The bytes land in `out` directly,
  // sized for the file and one byte more; reads are positioned, so a kept
  // descriptor reads from the start every time.
  const uint64_t limit = maxSize == FileSystem::kNoSizeLimit ? maxSize : maxSize + 1;
  constexpr uint64_t kGrowth = 64 * 1024;
  size_t filled = 0;
  const size_t first = static_cast<size_t>(std::min(size + 1, limit));
  if (out.capacity() < first) out = takeLargeBuffer(first);
  out.resize(first);
  while (filled < limit) {
    if (filled == out.size()) {
      // Grown since its size was taken: more room, still within the limit.
      const uint64_t more = std::max<uint64_t>(filled, kGrowth);
      out.resize(static_cast<size_t>(std::min<uint64_t>(limit, filled + more)));
    }
    const size_t want = out.size() - filled;
    ssize_t n = ::pread(fd, out.data() + filled, want, static_cast<off_t>(filled));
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
    filled += static_cast<size_t>(n);
    // A regular file reads short only at its end: once the size given is
    // in, a short read saves the read that would say so.
    if (n == 0 || (static_cast<size_t>(n) < want && filled >= size)) {
      out.resize(filled);
      return {};
    }
  }
  return Error::sys(EFBIG, "read", path);
}

FileInfo toInfo(const struct stat& st) {
  FileInfo fi;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isLink = S_ISLNK(st.st_mode);
  fi.mode = st.st_mode;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.size = st.st_size;
  fi.mtime = st.st_mtim;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

bool isProtectedDir(std::string_view path) { return isProtectedName(basePath(path)); }

int linkAware(const std::string& path, int err) {
  struct stat st;
  if (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

int openRetry(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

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
  return readAndClose(fd, path, maxSize);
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

Error fsyncDirFd(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno == EBADF) {
      // An O_PATH descriptor cannot be synced: open the same directory
      // through it ("." never leaves it) and sync that.
      int dir = openRetry(fd, ".", O_RDONLY | O_DIRECTORY, 0);
      if (dir < 0) return Error::sys(errno, "sync", path);
      Error err = fsyncDirFd(dir, path);
      ::close(dir);
      return err;
    }
    if (errno != EINTR) return Error::sys(errno, "sync", path);
  }
  return {};
}

size_t protectedEntry(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return 0;
  std::string_view name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return 0;
  std::string_view dir = path.substr(0, slash);
  size_t dslash = dir.rfind('/');
  std::string_view dirBase = dslash == std::string_view::npos ? dir : dir.substr(dslash + 1);
  return isProtectedName(dirBase) ? slash : 0;
}

namespace {

// readResolved's open alone.
std::optional<Result<int>> openResolved(int dirfd, const char* rel, uint64_t resolve,
                                       const std::string& path) {
  // A kernel without openat2 (or a sandbox that answers ENOSYS for it)
  // takes the step-by-step way from then on; any other refusal falls back
  // one call at a time.
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed)) return std::nullopt;
  struct open_how how {};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOATIME | O_CLOEXEC;
  how.resolve = resolve;
  auto open2 = [&] {
    int fd;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel, &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = open2();
  // O_NOATIME needs ownership (or CAP_FOWNER); without it, read as usual.
  if (fd < 0 && errno == EPERM) {
    how.flags &= ~static_cast<uint64_t>(O_NOATIME);
    fd = open2();
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ENOSYS) unsupported.store(true, std::memory_order_relaxed);
    // Nothing missing follows a link here, so a directory on the way or the
    // entry is truly absent, as the step-by-step opens would find too.
    if (err == ENOENT) return Result<int>{-1, Error::sys(ENOENT, "open", path)};
    return std::nullopt;
  }
  return Result<int>{fd, {}};
}

}  // namespace

std::optional<Result<std::string>> readResolved(int dirfd, const char* rel, uint64_t resolve,
                                                const std::string& path, uint64_t maxSize) {
  auto opened = openResolved(dirfd, rel, resolve, path);
  if (!opened) return std::nullopt;
  if (opened->err) return Result<std::string>{{}, opened->err};
  return readAndClose(opened->value, path, maxSize);
}

std::optional<Result<std::string>> readResolvedKept(int dirfd, const char* rel, uint64_t resolve,
                                                    const std::string& path, uint64_t maxSize,
                                                    OpenFile& kept) {
  auto opened = openResolved(dirfd, rel, resolve, path);
  if (!opened) return std::nullopt;
  Result<std::string> out;
  if (opened->err) {
    out.err = opened->err;
    return out;
  }
  const int fd = opened->value;
  out.err = readOpened(fd, path, maxSize, out.value, &kept.status);
  if (out.err) {
    ::close(fd);
    std::string().swap(out.value);
    return out;
  }
  kept.fd = fd;
  return out;
}

std::optional<Result<std::string>> readWithoutLinks(const std::string& path, uint64_t maxSize) {
  return readResolved(AT_FDCWD, path.c_str(), RESOLVE_NO_SYMLINKS, path, maxSize);
}

Anchor::Anchor(const std::string& path) : path_(path) {
  const size_t slash = protectedEntry(path);
  if (slash == 0) return;
  std::string_view name = std::string_view(path).substr(slash + 1);
  std::string_view dir = std::string_view(path).substr(0, slash);
  std::string dirPathText(dir.empty() ? std::string_view("/") : dir);
  // The protected directory itself must not be a link either.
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

Anchor::~Anchor() {
  if (dirfd_ >= 0) ::close(dirfd_);
}

int Anchor::dirfd() const { return dirfd_ >= 0 ? dirfd_ : AT_FDCWD; }

int Anchor::noFollow() const { return dirfd_ >= 0 ? O_NOFOLLOW : 0; }

}  // namespace fsat
}  // namespace hxutil
