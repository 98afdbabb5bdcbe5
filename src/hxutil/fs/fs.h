// The file-system seam: every file operation of the toolkit and the service
// goes through one FileSystem, so tests can wrap it and inject failures
// (CI runs as root, where permission bits cannot produce them).
//
// Error texts follow the form "<op> <path>: <reason>", e.g.
// "open /srv/vc/meta/x: no such file or directory", and keep the errno.
//
// The protected directory: the service names it once at start
// (setProtectedDirName). Entries whose parent directory has that name are
// reached through a handle on that directory opened with
// O_DIRECTORY|O_NOFOLLOW, and the entry itself is opened, renamed and
// removed without following a link: a link planted there fails with
// the system's error instead of leading the service (which may run as root)
// elsewhere. stat() follows links, as callers that only ask "does it exist"
// expect.
//
// A whole-file read never blocks on a FIFO or device and reads only regular
// files, up to a size the caller names: a hostile file fails that one read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hxutil/status.h"

namespace hxutil {

struct FileInfo {
  bool isDir = false;
  bool isLink = false;  // only from lstat
  mode_t mode = 0;      // full st_mode
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t size = 0;
  timespec mtime{};
  dev_t dev = 0;
  ino_t ino = 0;
};

// A file left open for reading again, and its status when it was opened.
struct OpenFile {
  int fd = -1;
  FileInfo status;
};

// An owner to hand a file.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

enum class FsOp {
  Stat,
  Lstat,
  ReadFile,
  Open,
  Write,
  Fsync,
  Close,
  Rename,
  Remove,
  MkdirAll,
  Chown,
  OpenDir,
  ReadDirNames,
  SyncDir,
  Chmod,
  ReadLink,
  Fstat,
  Mkdir,
};
const char* fsOpName(FsOp op);

class MetadataDir;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<FileInfo> stat(const std::string& path) = 0;   // follows links
  virtual Result<FileInfo> lstat(const std::string& path) = 0;  // does not
  // Reads a whole regular file of at most `maxSize` bytes ("open"/"read"
  // errors). The open never blocks. A directory fails as "is a directory"
  // (EISDIR), any other kind of file as "not a regular file" (EINVAL), a
  // larger file as "file too large" (EFBIG); none of them says "does not
  // exist". The size is checked again while reading, so a file that grows
  // under the read fails as well.
  virtual Result<std::string> readFile(const std::string& path, uint64_t maxSize) = 0;
  // Without a size cap: only for files the service alone controls.
  Result<std::string> readFile(const std::string& path) { return readFile(path, kNoSizeLimit); }
  static constexpr uint64_t kNoSizeLimit = UINT64_MAX;
  // open(2) semantics; returns a descriptor. O_CLOEXEC is always added.
  virtual Result<int> open(const std::string& path, int flags, mode_t mode) = 0;
  // One write(2) call (may be short); `path` only names the file in errors.
  virtual Result<size_t> write(int fd, const std::string& path, std::string_view data) = 0;
  virtual Error fsync(int fd, const std::string& path) = 0;
  virtual Error close(int fd, const std::string& path) = 0;
  // Error text "rename <from> <to>: <reason>".
  virtual Error rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or an empty directory.
  virtual Error remove(const std::string& path) = 0;
  // Creates the directory and missing parents with `mode`; an existing
  // directory is no error ("mkdir" errors).
  virtual Error mkdirAll(const std::string& path, mode_t mode) = 0;
  // Opens anything for listing (a plain file opens; listing it then fails).
  // The protected directory is never opened through a link (ELOOP),
  // and one that is a FIFO, device or socket is not opened at all (ENOTDIR).
  virtual Result<int> openDir(const std::string& path) = 0;
  // All names but "." and "..", in the order the system lists them;
  // does not close `fd` ("readdirent" errors).
  virtual Result<std::vector<std::string>> readDirNames(int fd, const std::string& path) = 0;
  // Forces a directory's entries to disk ("sync" errors).
  virtual Error syncDir(const std::string& path) = 0;
  // The target text of a symbolic link ("readlink" errors). Defaults to the
  // POSIX call.
  virtual Result<std::string> readLink(const std::string& path);
  // Holds `path` open for one operation's calls when it is the protected
  // directory. Never fails: any other directory, or one that cannot be
  // held, leaves every call to go the FileSystem's way. Defaults to a
  // MetadataDir that does just that.
  virtual std::unique_ptr<MetadataDir> openMetadataDir(const std::string& path);
  // The wall clock that modification times are measured against.
  // Defaults to CLOCK_REALTIME.
  virtual timespec now();

  // Descriptor-relative operations. `name` is one element directly inside
  // the directory `dirfd`; `path` is the caller's full text for it, used in
  // error texts only. A final link is never followed unless said.

  // Opens a directory by the caller's text (links in it are followed) and
  // holds it for *at calls, fstat and syncDir, not for reading its entries
  // ("open" errors).
  virtual Result<int> openDirectory(const std::string& path) = 0;
  // Opens the directory `name`: a link fails as ELOOP, anything else that
  // is no directory as ENOTDIR without being opened ("open" errors).
  virtual Result<int> openDirectoryAt(int dirfd, const std::string& name,
                                      const std::string& path) = 0;
  virtual Result<FileInfo> statAt(int dirfd, const std::string& name, const std::string& path,
                                  bool follow = false) = 0;
  virtual Result<FileInfo> fstat(int fd, const std::string& path) = 0;
  // readFile's rules, for the entry `name`; a link fails as ELOOP.
  virtual Result<std::string> readFileAt(int dirfd, const std::string& name,
                                         const std::string& path, uint64_t maxSize) = 0;
  // readFile's rules for `rel`, a path below `dirfd` ("dir/name"), in one
  // open that follows no link anywhere on it and never leaves `dirfd`.
  // Settles only a file it opened (read or refused by readFile's rules) or
  // one that is not there ("open" ENOENT: no link hides a missing name);
  // for anything else (a link or no directory on the way, a kernel without
  // such an open) it returns nothing, and the caller goes one level at a
  // time, which says why in its own words.
  virtual std::optional<Result<std::string>> readFileBeneath(int dirfd, const std::string& rel,
                                                             const std::string& path,
                                                             uint64_t maxSize) = 0;
  // readFileBeneath, leaving the file it read open in `kept` for
  // readOpenFile; the caller closes it. Nothing is left open on failure.
  virtual std::optional<Result<std::string>> readFileBeneathKept(int dirfd, const std::string& rel,
                                                                 const std::string& path,
                                                                 uint64_t maxSize,
                                                                 OpenFile& kept) = 0;
  // The status of `rel` below `dirfd` (links on the way followed, a final
  // one not: "stat" errors).
  virtual Result<FileInfo> statBeneath(int dirfd, const std::string& rel,
                                       const std::string& path) = 0;
  // Reads a file kept open by readFileBeneathKept whole again, from its
  // start; `size` is its size as a status just gave it. readFile's bound
  // and errors.
  virtual Result<std::string> readOpenFile(int fd, uint64_t size, const std::string& path,
                                           uint64_t maxSize) = 0;
  // openat(2); O_NOFOLLOW and O_CLOEXEC are always added.
  virtual Result<int> openAt(int dirfd, const std::string& name, const std::string& path,
                             int flags, mode_t mode) = 0;
  // Both names inside `dirfd`; errors as rename's.
  virtual Error renameAt(int dirfd, const std::string& from, const std::string& to,
                         const std::string& fromPath, const std::string& toPath) = 0;
  // Removes a file or an empty directory.
  virtual Error removeAt(int dirfd, const std::string& name, const std::string& path) = 0;
  virtual Error mkdirAt(int dirfd, const std::string& name, const std::string& path,
                        mode_t mode) = 0;
  virtual Error fchown(int fd, const std::string& path, uid_t uid, gid_t gid) = 0;
  virtual Error fchmod(int fd, const std::string& path, mode_t mode) = 0;
  // Forces the opened directory's entries to disk ("sync" errors).
  virtual Error syncDir(int fd, const std::string& path) = 0;
};

// The protected directory held open (O_RDONLY|O_DIRECTORY|O_NOFOLLOW) for
// the length of an operation, so that its entries are reached by *at calls
// on one descriptor and the directory is forced to disk through it, instead
// of a fresh open of the directory per call. Each method takes full paths
// and acts as the FileSystem method of the same name, errors, their texts
// and the no-link policy included. A path that is not directly inside the
// directory, or a directory that could not be held (missing, a link, not a
// directory), goes the FileSystem's way, which then reports why. Holding the
// directory also pins it: an entry swapped in for it mid-operation
// is not followed. Used by one thread at a time. Any other directory gets
// one that only forwards each call to the FileSystem.
class MetadataDir {
 public:
  virtual ~MetadataDir() = default;
  virtual Result<FileInfo> stat(const std::string& path) = 0;   // follows a final link
  virtual Result<FileInfo> lstat(const std::string& path) = 0;
  virtual Result<std::string> readFile(const std::string& path, uint64_t maxSize) = 0;
  virtual Result<int> open(const std::string& path, int flags, mode_t mode) = 0;
  virtual Error rename(const std::string& from, const std::string& to) = 0;
  virtual Error remove(const std::string& path) = 0;
  // Forces `path` (the held directory, or any other) to disk.
  virtual Error syncDir(const std::string& path) = 0;
};

// A directory the caller opened (`fd`, owned from here on, closed with the
// result), named `dirPath` in texts: each call takes a full path directly
// inside `dirPath` and goes to `f`'s descriptor-relative call on its name.
// stat never follows a final link (it differs from lstat only in the word
// of its errors); syncDir takes `dirPath` itself. A path anywhere else is a
// caller's mistake and fails as EINVAL: nothing is reached by its text.
// With `fd` < 0 (the directory could not be opened), every call fails as
// the open did: `openErr` with the call's own word and path.
std::unique_ptr<MetadataDir> holdDirectory(FileSystem& f, int fd, std::string dirPath,
                                           int openErr);

// The POSIX implementation.
FileSystem& posixFileSystem();

// The seam in force: the POSIX implementation unless a test installed another.
FileSystem& fs();
// Installs `replacement` (nullptr restores POSIX); returns the previous one.
// Only for tests, before or between concurrent use.
FileSystem* setFileSystem(FileSystem* replacement);

// The file that `path` names once the links of its last element are
// followed, one readLink at a time: `path` itself when it is no link, the
// missing name at the end of a dangling chain (so that a write creates the
// link's target), ELOOP after 40 links. A relative target is taken from the
// link's own directory.
Result<std::string> resolveFinalLinks(const std::string& path);

// Names the protected directory (a base name, e.g. the service's metadata
// directory). Called once at start, before any file access; until then no
// directory is protected. Naming the same directory again changes nothing.
void setProtectedDirName(std::string_view name);

}  // namespace hxutil
