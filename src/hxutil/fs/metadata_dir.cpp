// The MetadataDir implementations: one that forwards every call to a
// FileSystem, and the POSIX one that holds the protected directory open.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "hxutil/fs/internal/at.h"

namespace hxutil::fsat {
namespace {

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
  Error syncDir(const std::string& path) override { return base_.syncDir(path); }

 protected:
  FileSystem& base_;
};

// The POSIX protected directory: one descriptor for the operation's calls.
class HeldMetadataDir final : public ForwardingMetadataDir {
 public:
  HeldMetadataDir(FileSystem& base, const std::string& path)
      : ForwardingMetadataDir(base), path_(path) {
    if (hasNul(path) || !isProtectedDir(path)) return;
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

}  // namespace

std::unique_ptr<MetadataDir> forwardingMetadataDir(FileSystem& base) {
  return std::make_unique<ForwardingMetadataDir>(base);
}

std::unique_ptr<MetadataDir> heldMetadataDir(FileSystem& base, const std::string& path) {
  return std::make_unique<HeldMetadataDir>(base, path);
}

}  // namespace hxutil::fsat

namespace hxutil {
namespace {

class HeldDirectory final : public MetadataDir {
 public:
  HeldDirectory(FileSystem& f, int fd, std::string dirPath, int openErr)
      : f_(f), fd_(fd), dirPath_(std::move(dirPath)), openErr_(fd >= 0 ? 0 : openErr) {}
  ~HeldDirectory() override {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  Result<FileInfo> stat(const std::string& path) override { return statAt(path, "stat"); }
  Result<FileInfo> lstat(const std::string& path) override { return statAt(path, "lstat"); }
  Result<std::string> readFile(const std::string& path, uint64_t maxSize) override {
    if (int e = refusal(path)) return {{}, Error::sys(e, "open", path)};
    return f_.readFileAt(fd_, name(path), path, maxSize);
  }
  Result<int> open(const std::string& path, int flags, mode_t mode) override {
    if (int e = refusal(path)) return {-1, Error::sys(e, "open", path)};
    return f_.openAt(fd_, name(path), path, flags, mode);
  }
  Error rename(const std::string& from, const std::string& to) override {
    int e = refusal(from);
    if (e == 0) e = refusal(to);
    if (e) return Error::sys(e, "rename", from + " " + to);
    return f_.renameAt(fd_, name(from), name(to), from, to);
  }
  Error remove(const std::string& path) override {
    if (int e = refusal(path)) return Error::sys(e, "remove", path);
    return f_.removeAt(fd_, name(path), path);
  }
  Error syncDir(const std::string& path) override {
    if (openErr_) return Error::sys(openErr_, "open", path);
    if (path != dirPath_) return Error::sys(EINVAL, "sync", path);
    return f_.syncDir(fd_, path);
  }

 private:
  // Why a call on `path` goes nowhere, or 0.
  int refusal(const std::string& path) const {
    if (openErr_) return openErr_;
    const bool inside = path.size() > dirPath_.size() + 1 && path[dirPath_.size()] == '/' &&
                        path.compare(0, dirPath_.size(), dirPath_) == 0 &&
                        path.find('/', dirPath_.size() + 1) == std::string::npos;
    return inside ? 0 : EINVAL;
  }
  std::string name(const std::string& path) const { return path.substr(dirPath_.size() + 1); }

  Result<FileInfo> statAt(const std::string& path, const char* word) {
    if (int e = refusal(path)) return {{}, Error::sys(e, word, path)};
    Result<FileInfo> r = f_.statAt(fd_, name(path), path);
    if (r.err && std::string_view(word) != "stat") r.err = Error::sys(r.err.code(), word, path);
    return r;
  }

  FileSystem& f_;
  int fd_;
  std::string dirPath_;
  int openErr_;
};

}  // namespace

std::unique_ptr<MetadataDir> holdDirectory(FileSystem& f, int fd, std::string dirPath,
                                           int openErr) {
  return std::make_unique<HeldDirectory>(f, fd, std::move(dirPath), openErr);
}

}  // namespace hxutil
