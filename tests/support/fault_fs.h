// A FileSystem wrapper for tests: counts and records every call, and fails
// chosen calls (an errno, or a short write) so that failure branches can be
// driven as root, where permission bits cannot produce them.
//
// Typical fault matrix:
//   for (size_t k = 1;; ++k) {
//     FaultFs f;
//     f.failNth(k, EIO);
//     ScopedFileSystem use(f);
//     Error err = operationUnderTest();
//     if (!f.injected()) { EXPECT_FALSE(err); break; }  // ran past every call
//     ... check err and the files left behind ...
//   }
//
// An injected failure has the text the POSIX implementation would give for
// that operation ("open <path>: input/output error", "rename <from> <to>:
// ..."; a whole-file read fails as "read <path>: ..."). A failed close
// still releases the descriptor. Thread-safe.
//
// Power-loss mode (see power_loss.h): armed after a fault-free setup, it
// follows what the calls that go through force to disk under the given
// directories; cutPower() then throws away everything else on the real
// files there, as a power cut would. A cut in the middle of an operation:
//   f.failNth(k, EIO, true);   // the power is gone from call k on
//   f.armPowerLoss({dir});
//   operationUnderTest();
//   EXPECT_THAT(f.cutPower(), IsEmpty());
//   ... reload from disk with the faults lifted ...
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hxutil/fs/fs.h"
#include "support/power_loss.h"

namespace testsupport {

using hxutil::Error;
using hxutil::FileInfo;
using hxutil::FsOp;
using hxutil::Result;

class FaultFs : public hxutil::FileSystem {
 public:
  struct Call {
    FsOp op;
    std::string path;  // for rename: "<from> <to>"
    bool injected;     // this call was failed or shortened
  };

  explicit FaultFs(hxutil::FileSystem& base = hxutil::posixFileSystem()) : base_(base) {}

  // Fails the k-th call (1-based) of any operation with `err`; persistent:
  // that call and every later one.
  void failNth(size_t k, int err, bool persistent = false);
  // Fails the k-th call that matches `op` (any op when absent) and whose path
  // contains `pathPart` (any path when empty).
  void failMatching(std::optional<FsOp> op, std::string pathPart, size_t k, int err,
                    bool persistent = false);
  // Shorthand: the k-th call of `op` on a path containing `pathPart`.
  void failOp(FsOp op, int err, std::string pathPart = "", size_t k = 1,
              bool persistent = false) {
    failMatching(op, std::move(pathPart), k, err, persistent);
  }
  // The k-th matching write writes at most `maxBytes` bytes and reports no
  // error (0 makes no progress at all).
  void shortWrite(size_t maxBytes, std::string pathPart = "", size_t k = 1,
                  bool persistent = false);

  // Runs `fn` once, just before the k-th call of `op` on a path containing
  // `pathPart` goes ahead (outside the wrapper's lock; `fn` may use the file
  // system directly). Lets a test change the files between two steps of an
  // operation, as a racing process could.
  void onCall(FsOp op, std::string pathPart, std::function<void()> fn, size_t k = 1);

  // Drops every rule; counts and the call list stay.
  void clearFaults();
  // Drops rules, counts and the call list.
  void reset();

  size_t callCount() const;
  size_t countOf(FsOp op) const;
  // How many calls were failed or shortened.
  size_t injectedCount() const;
  bool injected() const { return injectedCount() > 0; }
  std::vector<Call> calls() const;

  // Starts the power-loss mode: what is under `roots` now counts as on
  // disk, and later calls are followed from here.
  void armPowerLoss(std::vector<std::string> roots);
  // The cut: rewrites the files under the roots to what the calls since
  // armPowerLoss forced to disk, and ends the mode. Returns what the model
  // could not account for (empty when all is well), e.g. a change there
  // that did not go through the seam.
  std::vector<std::string> cutPower();

  Result<FileInfo> stat(const std::string& path) override;
  Result<FileInfo> lstat(const std::string& path) override;
  using hxutil::FileSystem::readFile;
  Result<std::string> readFile(const std::string& path, uint64_t maxSize) override;
  Result<int> open(const std::string& path, int flags, mode_t mode) override;
  Result<size_t> write(int fd, const std::string& path, std::string_view data) override;
  Error fsync(int fd, const std::string& path) override;
  Error close(int fd, const std::string& path) override;
  Error rename(const std::string& from, const std::string& to) override;
  Error remove(const std::string& path) override;
  Error mkdirAll(const std::string& path, mode_t mode) override;
  Result<int> openDir(const std::string& path) override;
  Result<std::vector<std::string>> readDirNames(int fd, const std::string& path) override;
  Error syncDir(const std::string& path) override;
  Result<std::string> readLink(const std::string& path) override;
  // Wraps the base's directory: its calls are counted, recorded (with the
  // ops and full paths of the FileSystem calls they stand for) and failed by
  // the same rules. Holding the directory is no call of its own.
  std::unique_ptr<hxutil::MetadataDir> openMetadataDir(const std::string& path) override;
  // The descriptor-relative calls are counted, recorded and failed by the
  // full path their caller names (for renameAt: "<fromPath> <toPath>").
  Result<int> openDirectory(const std::string& path) override;
  Result<int> openDirectoryAt(int dirfd, const std::string& name,
                              const std::string& path) override;
  Result<FileInfo> statAt(int dirfd, const std::string& name, const std::string& path,
                          bool follow = false) override;
  Result<FileInfo> fstat(int fd, const std::string& path) override;
  Result<std::string> readFileAt(int dirfd, const std::string& name, const std::string& path,
                                 uint64_t maxSize) override;
  // Recorded as a ReadFile of `path`; an injected failure settles the read.
  std::optional<Result<std::string>> readFileBeneath(int dirfd, const std::string& rel,
                                                     const std::string& path,
                                                     uint64_t maxSize) override;
  // Recorded as an Open, then a ReadFile, of `path`: the open is what a
  // later readOpenFile of the kept file (a ReadFile) goes without.
  std::optional<Result<std::string>> readFileBeneathKept(int dirfd, const std::string& rel,
                                                         const std::string& path,
                                                         uint64_t maxSize,
                                                         hxutil::OpenFile& kept) override;
  Result<FileInfo> statBeneath(int dirfd, const std::string& rel,
                               const std::string& path) override;
  Result<std::string> readOpenFile(int fd, uint64_t size, const std::string& path,
                                   uint64_t maxSize) override;
  Result<int> openAt(int dirfd, const std::string& name, const std::string& path, int flags,
                     mode_t mode) override;
  Error renameAt(int dirfd, const std::string& from, const std::string& to,
                 const std::string& fromPath, const std::string& toPath) override;
  Error removeAt(int dirfd, const std::string& name, const std::string& path) override;
  Error mkdirAt(int dirfd, const std::string& name, const std::string& path,
                mode_t mode) override;
  Error fchown(int fd, const std::string& path, uid_t uid, gid_t gid) override;
  Error fchmod(int fd, const std::string& path, mode_t mode) override;
  Error syncDir(int fd, const std::string& path) override;
  // The base's clock: neither counted nor failed.
  timespec now() override { return base_.now(); }

 private:
  class Dir;
  enum class Kind { Fail, Short };
  struct Rule {
    Kind kind;
    std::optional<FsOp> op;  // absent: every op
    std::string pathPart;
    size_t nth;
    bool persistent;
    int err;
    size_t maxBytes;
    size_t seen = 0;
  };
  struct Hook {
    FsOp op;
    std::string pathPart;
    size_t nth;
    std::function<void()> fn;
    size_t seen = 0;
  };
  struct Verdict {
    int err = 0;                      // fail with this errno
    std::optional<size_t> maxBytes;   // shorten a write
  };

  // Counts the call, records it and applies the rules.
  Verdict enter(FsOp op, const std::string& path);
  Verdict decide(FsOp op, const std::string& path, std::vector<std::function<void()>>& due);
  // Tells the power-loss model, when armed, of a call that succeeded.
  template <typename F>
  void note(F&& tell) {
    std::shared_ptr<PowerLossModel> model;
    {
      std::lock_guard<std::mutex> lock(mu_);
      model = power_;
    }
    if (model) tell(*model);
  }

  hxutil::FileSystem& base_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Hook> hooks_;
  std::vector<Call> calls_;
  size_t injected_ = 0;
  std::shared_ptr<PowerLossModel> power_;
};

// Installs a FileSystem for the current scope and restores the previous one.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(hxutil::FileSystem& f) : prev_(hxutil::setFileSystem(&f)) {}
  ~ScopedFileSystem() { hxutil::setFileSystem(prev_); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  hxutil::FileSystem* prev_;
};

}  // namespace testsupport
