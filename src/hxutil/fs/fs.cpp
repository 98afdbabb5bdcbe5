#include "hxutil/fs/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "hxutil/fs/internal/at.h"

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
    case FsOp::Fstat: return "fstat";
    case FsOp::Mkdir: return "mkdir";
  }
  return "?";
}

namespace {

std::atomic<FileSystem*> g_current{nullptr};

}  // namespace

Result<std::string> FileSystem::readLink(const std::string& path) {
  if (fsat::hasNul(path)) return {{}, Error::sys(EINVAL, "readlink", path)};
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return {{}, Error::sys(errno, "readlink", path)};
  // A full buffer may hold a cut-off target.
  if (static_cast<size_t>(n) == sizeof buf) return {{}, Error::sys(ENAMETOOLONG, "readlink", path)};
  return {std::string(buf, static_cast<size_t>(n)), {}};
}

std::unique_ptr<MetadataDir> FileSystem::openMetadataDir(const std::string& /*path*/) {
  return fsat::forwardingMetadataDir(*this);
}

timespec FileSystem::now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

FileSystem& fs() {
  FileSystem* f = g_current.load(std::memory_order_acquire);
  return f ? *f : posixFileSystem();
}

FileSystem* setFileSystem(FileSystem* replacement) {
  FileSystem* prev = g_current.exchange(replacement, std::memory_order_acq_rel);
  return prev ? prev : &posixFileSystem();
}

}  // namespace hxutil
