// The context revision store.
//
// A save never edits the context file in place: the new list is written to
// a temporary file and forced to disk first; only then is the backup, when
// its data is old enough, renamed to ".backup2", the current file renamed
// aside to ".backup" and the temporary file renamed into place, followed by
// a sync of the directory. A crash therefore leaves the old file or the new
// one at the context's name, never a cut-short one, and a write that fails
// (a full disk) has moved nothing. When the final rename fails the old file
// goes back; when even that fails the backup is parked as ".fixme", which
// refuses further saves until an operator looks at it.
//
// Callers hold the vaultcase lock; the store takes no lock of its own.
#include "ostrel/store/contexts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "hxutil/fs/fs.h"
#include "hxutil/json/json.h"
#include "hxutil/large_buffers.h"
#include "hxutil/paths.h"
#include "ostrel/store/context_codec.h"
#include "ostrel/store/layout.h"
#include "ostrel/options.h"
#include "ostrel/service_log.h"
#include "ostrel/encryption/fileio.h"
#include "ostrel/store/vaultcase.h"

namespace ostrel {

namespace {

using hxutil::Error;

// A cold backup is refreshed only when the data it holds was written more
// than this long before the save.
constexpr int64_t kColdBackupAgeSeconds = 30 * 60;

// A context file is one JSON value: an array of strings, or null for the
// empty list. Only the first `keep` revisions are decoded.
Error parseContextFile(const std::string& content, RevisionList& out,
                       size_t keep = kAllRevisions) {
  return decodeContextFile(content, out, keep);
}

struct RestoreRecord {
  bool fileRenamed = false;
  std::string backupPath;
  std::string contextPath;
  std::string fixmePath;
};

// Puts the context file from before the save back after a failed write;
// when that is impossible the backup is parked as the recovery file.
void restoreBackup(hxutil::MetadataDir& dir, const RestoreRecord& rec) {
  if (!rec.fileRenamed) return;
  Error err = dir.rename(rec.backupPath, rec.contextPath);
  if (!err) return;
  log(nullptr, {"Failed to restore backed up data for " + rec.contextPath + ": " + err.text()});
  err = dir.rename(rec.backupPath, rec.fixmePath);
  if (err) {
    log(nullptr,
        {"Failed to rename backup file to 'fixme' " + rec.contextPath + ": " + err.text()});
  }
}

// Whether `mtime` lies strictly more than `seconds` before now. Computed
// without scaling to nanoseconds, which overflows for times a few centuries
// away; a time in the future is never old.
bool olderThan(const timespec& mtime, int64_t seconds) {
  const timespec now = hxutil::fs().now();
  int64_t ds = 0;
  if (__builtin_sub_overflow(static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(mtime.tv_sec),
                             &ds)) {
    return now.tv_sec > mtime.tv_sec;
  }
  // |nanosecond difference| < 1 s, so only a whole-second difference of
  // exactly `seconds` needs it.
  const long dns = now.tv_nsec - mtime.tv_nsec;
  return ds > seconds || (ds == seconds && dns > 0);
}

}  // namespace

namespace {

// The context file, else its backup, else its cold backup: the first that
// reads and that `parse` (which takes the bytes) accepts. A damaged file is
// logged and passed over; without any valid one, an error when some file
// exists, else nothing (`parse` never called).
template <class Parse>
Error loadFirstValid(VaultcaseHandle& vc, const std::string& context, ContextSource* source,
                     Parse&& parse) {
  if (source != nullptr) *source = ContextSource::None;
  bool notExist = true;
  struct Candidate {
    const char* suffix;
    ContextSource source;
  };
  const std::string& vcPath = vc.text();
  for (const Candidate& c : {Candidate{"", ContextSource::Context},
                             Candidate{kBackupSuffix, ContextSource::Backup},
                             Candidate{kColdBackupSuffix, ContextSource::ColdBackup}}) {
    const std::string name = context + c.suffix;
    auto [content, err] = readFile(vc, vc.metadataFilePath(name));
    if (err) {
      if (err.isNotExist()) continue;
      log(nullptr, {vcPath + " - Failed to read context '" + name + "': " + err.text()});
      notExist = false;
      continue;
    }
    if (Error perr = parse(content)) {
      log(nullptr, {vcPath + " - Failed to parse context '" + name + "': " + perr.text()});
      notExist = false;
      continue;
    }
    if (source != nullptr) *source = c.source;
    return {};
  }
  if (notExist) return {};
  return Error::msg("Failed to load context '" + context + "'.  No valid files were found.");
}

}  // namespace

hxutil::Result<RevisionList> loadContext(VaultcaseHandle& vc, const std::string& context,
                                         ContextSource* source, size_t keep) {
  hxutil::Result<RevisionList> out;
  out.err = loadFirstValid(vc, context, source, [&](std::string& content) {
    Error perr = parseContextFile(content, out.value, keep);
    hxutil::giveLargeBuffer(std::move(content));
    return perr;
  });
  if (out.err) out.value.clear();
  return out;
}

hxutil::Result<NewestRevision> loadNewestRevision(VaultcaseHandle& vc, const std::string& context) {
  hxutil::Result<NewestRevision> out;
  NewestRevision& rev = out.value;
  out.err = loadFirstValid(vc, context, nullptr, [&](std::string& content) {
    hxutil::FirstString first;
    if (Error perr = decodeNewestRevision(content, first)) {
      hxutil::giveLargeBuffer(std::move(content));
      return perr;
    }
    rev.found = first.found;
    if (first.inText) {
      rev.bytes = std::move(content);
      rev.offset = first.at;
      rev.size = first.size;
    } else {
      hxutil::giveLargeBuffer(std::move(content));
      rev.bytes = std::move(first.decoded);
      rev.size = rev.bytes.size();
    }
    return Error{};
  });
  if (out.err) out.value = NewestRevision{};
  return out;
}

size_t revisionsKeptByUpdate() {
  // Start-up refuses a keepHistory below 1; the new text always stays.
  return static_cast<size_t>(std::max<int64_t>(options().keepHistory, 1) - 1);
}

RevisionList updateContext(const std::string& /*context*/, RevisionList contextData,
                           std::string json) {
  const size_t size = std::min(contextData.size(), revisionsKeptByUpdate()) + 1;
  RevisionList out;
  out.reserve(size);
  out.push_back(std::move(json));
  for (size_t i = 0; i + 1 < size; ++i) out.push_back(std::move(contextData[i]));
  return out;
}

hxutil::Error saveContext(VaultcaseHandle& vc, const std::string& context,
                          const RevisionList& contextData, ContextSource loadedFrom) {
  const std::string contextPath = vc.metadataFilePath(context);
  const std::string backupPath = contextPath + kBackupSuffix;
  const std::string coldBackupPath = contextPath + kColdBackupSuffix;
  const std::string fixmePath = contextPath + kFixmeSuffix;
  const std::string tmpPath = contextPath + kContextTempSuffix;
  // Every query, rename, write and the sync of the directory below go
  // through the held metadata directory. No query follows a link: a link
  // counts as present and is never a regular file.
  hxutil::MetadataDir* dir = &vc.meta();

  {
    auto [info, err] = dir->stat(fixmePath);
    if (!err) {
      return Error::msg("A 'fixme' file is present for " + contextPath +
                        ".  Updates will fail until corrected");
    }
    if (!err.isNotExist()) {
      return err.prefixed("Failed to determine if the context is in a safe state: ");
    }
  }

  bool fileRenamed = false;
  auto [ctxInfo, ctxErr] = dir->stat(contextPath);
  if (ctxErr && !ctxErr.isNotExist()) return ctxErr.prefixed("Failed to read existing data: ");
  // A context file the loaded list did not come from (missing when loaded,
  // or damaged) is not rotated: the backups keep the loaded list, and the
  // new file's rename replaces the damaged one.
  const bool rotate = !ctxErr && loadedFrom == ContextSource::Context;
  bool refreshColdBackup = false;
  if (rotate) {
    auto [backupInfo, backupErr] = dir->stat(backupPath);
    if (backupErr && !backupErr.isNotExist()) {
      return backupErr.prefixed("Failed to determine status of backup: ");
    }
    auto [coldInfo, coldErr] = dir->stat(coldBackupPath);
    if (coldErr && !coldErr.isNotExist()) {
      return coldErr.prefixed("Failed to determine status of cold backup: ");
    }

    // A rename keeps the modification time, so the cold backup's age is the
    // age of the data it holds. A time in the future is never "old".
    // A cold backup that is no regular file is due: its age is never read
    // through a link.
    const bool backupExists = !backupErr;
    const bool coldDue = static_cast<bool>(coldErr) || !S_ISREG(coldInfo.mode) ||
                         olderThan(coldInfo.mtime, kColdBackupAgeSeconds);
    if (backupExists && coldDue) {
      auto [content, readErr] = readFile(vc, backupPath);
      if (readErr) return readErr;
      RevisionList ignored;
      refreshColdBackup = !parseContextFile(content, ignored, 0);
      hxutil::giveLargeBuffer(std::move(content));
    }
  }

  // Encoding a list of strings cannot fail (invalid UTF-8 becomes \ufffd).
  std::string data = encodeContextFile(contextData);

  // The new list goes to the temporary file, complete, handed to the
  // vaultcase's owner through its descriptor and forced to disk, before any
  // file is moved: a write that fails (a full disk) leaves the context and
  // both backups as they were. A leftover temporary file of an interrupted
  // save is replaced, never read. On failure the temporary file is gone.
  auto [owner, ownerErr] = vc.owner();
  hxutil::ReplaceResult written = writeAndSync(
      vc, contextPath, data,
      {.tmpPath = tmpPath, .giveTo = ownerErr ? nullptr : &owner, .renameIntoPlace = false,
       .syncDir = false});
  hxutil::giveLargeBuffer(std::move(data));
  if (written.err) {
    return written.err.prefixed("Failed to write updated context '" + context + "': ");
  }

  if (refreshColdBackup) {
    if (Error e = dir->rename(backupPath, coldBackupPath)) {
      (void)dir->remove(tmpPath);
      return e.prefixed("Failed to create cold backup: ");
    }
  }
  if (rotate) {
    if (Error e = dir->rename(contextPath, backupPath)) {
      (void)dir->remove(tmpPath);
      return e.prefixed("Failed to backup old context data: ");
    }
    fileRenamed = true;
  }

  const RestoreRecord rec{fileRenamed, backupPath, contextPath, fixmePath};

  // Only a failure of this rename finds the context file rotated away; the
  // backup then goes back.
  if (Error err = dir->rename(tmpPath, contextPath)) {
    (void)dir->remove(tmpPath);
    restoreBackup(*dir, rec);
    return err.prefixed("Failed to write updated context '" + context + "': ");
  }

  // The renames and the new file's entry reach the disk only with their
  // directory; without this an acknowledged update can vanish on power loss.
  // The new file is complete, so a failure here is reported but not undone.
  Error syncErr = dir->syncDir(hxutil::dirPath(contextPath));

  if (Error err = ownerErr ? ownerErr : written.ownerErr) {
    log(nullptr, {"Failed to fix file ownership for context (" + contextPath + ") - " + err.text()});
  }
  if (syncErr) return syncErr.prefixed("Failed to write updated context '" + context + "': ");
  return {};
}

}  // namespace ostrel
