#include "hxutil/fs/durable_write.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "hxutil/paths.h"

namespace hxutil {
namespace {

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

// The owner and mode the new file takes over, if any.
Result<std::optional<FileInfo>> ownerAndModeToKeep(MetadataDir& dir, const std::string& target,
                                                   const ReplaceOptions& o) {
  switch (o.keep) {
    case KeepOwnerAndMode::No: return {std::nullopt, {}};
    case KeepOwnerAndMode::FromInfo:
      if (o.keepFrom == nullptr) return {std::nullopt, {}};
      return {*o.keepFrom, {}};
    case KeepOwnerAndMode::FromTarget: break;
  }
  auto [info, err] = dir.lstat(target);
  // A followed chain already took a missing directory on the way for a
  // missing file; the open of the temporary file then says why.
  const bool missing =
      err.isNotExist() || (o.finalLink == FinalLink::Follow && err.code() == ENOTDIR);
  if (missing) return {std::nullopt, {}};
  // An entry that cannot be examined might be replaced with the wrong owner
  // or mode; refuse rather than guess.
  if (err) return {std::nullopt, err};
  if (info.isDir || info.isLink) return {std::nullopt, {}};
  return {info, {}};
}

// Creates `tmp` afresh; a leftover is removed and the create tried again.
Result<int> createFresh(MetadataDir& dir, const std::string& tmp, mode_t mode) {
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL;
  Result<int> opened = dir.open(tmp, kCreate, mode);
  if (opened.err.code() == EEXIST) {
    if (Error err = dir.remove(tmp); err && !err.isNotExist()) return {-1, err};
    opened = dir.open(tmp, kCreate, mode);
  }
  return opened;
}

// Writes the opened temporary file whole, hands it the kept owner and mode
// (or gives it to `giveTo`) and forces it to disk. Owner and mode change
// through the descriptor only: the name may already stand for another file.
// A close error counts: nothing reaches the target's name unless every step
// said it worked. A failed gift of the owner is only reported in `ownerErr`.
Error fillTemporary(int fd, const std::string& tmp, const std::string& target,
                    std::string_view data, const std::optional<FileInfo>& keep,
                    const FileOwner* giveTo, const char* shortWriteText, Error& ownerErr) {
  FileSystem& f = fs();
  Error err = writeAll(f, fd, tmp, data, shortWriteText);
  if (!err && keep) {
    auto [fresh, statErr] = f.fstat(fd, tmp);
    err = statErr;
    if (!err && (fresh.uid != keep->uid || fresh.gid != keep->gid)) {
      err = f.fchown(fd, tmp, keep->uid, keep->gid);
    }
    // After the chown, which may clear set-id bits; also undoes the umask.
    if (!err) err = f.fchmod(fd, tmp, keep->mode & 07777);
  } else if (!err && giveTo != nullptr) {
    // Named after the file it becomes.
    ownerErr = f.fchown(fd, target, giveTo->uid, giveTo->gid);
  }
  // Owner and mode are forced to disk with the data.
  if (!err) err = f.fsync(fd, tmp);
  Error closeErr = f.close(fd, tmp);
  return err ? err : closeErr;
}

ReplaceResult replaceThrough(MetadataDir& dir, const std::string& target, std::string_view data,
                             const ReplaceOptions& o) {
  const std::string tmp = o.tmpPath.empty() ? target + o.tmpSuffix : o.tmpPath;
  auto [keep, keepErr] = ownerAndModeToKeep(dir, target, o);
  if (keepErr) return {keepErr, ReplaceStep::Prepare, {}};

  auto [fd, openErr] = createFresh(dir, tmp, o.newMode);
  if (openErr) return {openErr, ReplaceStep::Write, {}};
  ReplaceResult out;
  Error ownerErr;
  if (Error err = fillTemporary(fd, tmp, target, data, keep, o.giveTo, o.shortWriteText,
                                ownerErr)) {
    out = {err, ReplaceStep::Write, {}};
  } else if (!o.renameIntoPlace) {
    out.ownerErr = std::move(ownerErr);
    return out;
  } else if (Error renameErr = dir.rename(tmp, target)) {
    out = {renameErr, ReplaceStep::Rename, {}};
  }
  if (out.err) {
    out.cleanupErr = dir.remove(tmp);
    return out;
  }
  out.ownerErr = std::move(ownerErr);
  if (o.syncDir) {
    if (Error err = dir.syncDir(dirPath(target))) {
      out.err = err;
      out.failedAt = ReplaceStep::SyncDir;
    }
  }
  return out;
}

}  // namespace

ReplaceResult replaceFileDurably(const std::string& path, std::string_view data,
                                 const ReplaceOptions& options) {
  std::string target = path;
  if (options.finalLink == FinalLink::Follow) {
    auto [resolved, err] = resolveFinalLinks(path);
    if (err) return {err, ReplaceStep::Prepare, {}};
    target = std::move(resolved);
  }
  if (options.dir != nullptr) return replaceThrough(*options.dir, target, data, options);
  auto dir = fs().openMetadataDir(dirPath(target));
  return replaceThrough(*dir, target, data, options);
}

}  // namespace hxutil
