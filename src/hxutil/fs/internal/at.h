// Internal to the POSIX seam: the system calls on one directory entry,
// reached as a name relative to a directory descriptor, shared by the
// POSIX FileSystem and the held protected directory. `path` names the
// entry in errors.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hxutil/fs/fs.h"

namespace hxutil::fsat {

FileInfo toInfo(const struct stat& st);

// A NUL byte would end the path early at the system call, which would then
// act on another file; such a path is refused as the system refuses it.
inline bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Whether `path`'s last element is the protected directory's name.
bool isProtectedDir(std::string_view path);

// O_DIRECTORY|O_NOFOLLOW on a link says "not a directory"; name the link
// for what it is.
int linkAware(const std::string& path, int err);

// openat(2) with O_CLOEXEC, retried on EINTR.
int openRetry(int dirfd, const char* name, int flags, mode_t mode);

// `noFollow` is O_NOFOLLOW for an entry of the protected directory.
Result<std::string> readAt(int dirfd, const char* name, int noFollow, const std::string& path,
                           uint64_t maxSize);
Error removeAt(int dirfd, const char* name, const std::string& path);
Error fsyncDirFd(int fd, const std::string& path);

// Where `path` is an entry of a protected directory: the index of the slash
// before its name; 0 for any other path.
size_t protectedEntry(std::string_view path);

// readAt's read of `rel` (relative to `dirfd`) in one openat2 with
// `resolve`. Settles success and absence; for anything else (a link on the
// way, no openat2) it returns nothing and the caller goes step by step,
// which reports what it finds in its own terms.
std::optional<Result<std::string>> readResolved(int dirfd, const char* rel, uint64_t resolve,
                                                const std::string& path, uint64_t maxSize);
// The same, leaving the file it read open in `kept` (the caller closes it).
std::optional<Result<std::string>> readResolvedKept(int dirfd, const char* rel, uint64_t resolve,
                                                    const std::string& path, uint64_t maxSize,
                                                    OpenFile& kept);
// Reads the open regular file `fd` whole from its start, `size` being its
// size as last seen: readFile's bound and errors.
Error readSized(int fd, uint64_t size, const std::string& path, uint64_t maxSize,
                std::string& out);
// The read of a protected entry by its path, refusing a link anywhere on it.
std::optional<Result<std::string>> readWithoutLinks(const std::string& path, uint64_t maxSize);

// Where an entry is reached: through a handle on its protected parent
// (dirfd >= 0, name = the last element) or by its path as given.
class Anchor {
 public:
  explicit Anchor(const std::string& path);
  ~Anchor();
  Anchor(const Anchor&) = delete;
  Anchor& operator=(const Anchor&) = delete;

  int openError() const { return err_; }
  bool anchored() const { return dirfd_ >= 0; }
  int dirfd() const;
  const char* name() const { return dirfd_ >= 0 ? name_.c_str() : path_.c_str(); }
  // Added to open flags: no final link inside the protected directory.
  int noFollow() const;

 private:
  const std::string& path_;
  int dirfd_ = -1;
  int err_ = 0;
  std::string name_;
};

// The MetadataDir that sends every call by path to `base`.
std::unique_ptr<MetadataDir> forwardingMetadataDir(FileSystem& base);
// The POSIX one: holds the protected directory `path` open, falling back
// to `base` for anything it does not hold.
std::unique_ptr<MetadataDir> heldMetadataDir(FileSystem& base, const std::string& path);

}  // namespace hxutil::fsat
