// Durable writes through the file-system seam: a file replaced whole, so
// that at every instant its name holds either the old or the new bytes,
// never a torn mix. The bytes arrive ready to store: any encryption is the
// caller's.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "hxutil/fs/fs.h"
#include "hxutil/status.h"

namespace hxutil {

// What happens when the target's last element is a symbolic link.
enum class FinalLink {
  Replace,  // the link itself is replaced by the new file; nothing is followed
  Follow,   // the links are followed (resolveFinalLinks) and the file they end
            // at is replaced, so the links stay and a missing end is created
};

// Whose owner and mode the new file gets.
enum class KeepOwnerAndMode {
  No,          // ours, with the options' newMode less the umask
  FromTarget,  // an existing regular file's; a missing file, a link or a
               // directory hands nothing over
  FromInfo,    // the options' keepFrom
};

struct ReplaceOptions {
  // The temporary file, in the target's directory. When empty: the target's
  // path (after any link is followed) with tmpSuffix appended.
  std::string tmpPath{};
  const char* tmpSuffix = ".tmp";
  mode_t newMode = 0600;
  KeepOwnerAndMode keep = KeepOwnerAndMode::No;
  const FileInfo* keepFrom = nullptr;  // with KeepOwnerAndMode::FromInfo
  // When set (and keep is No), the new file is handed to this owner through
  // its descriptor before it takes the target's name. A failure there does
  // not stop the replacement: see ReplaceResult::ownerErr.
  const FileOwner* giveTo = nullptr;
  FinalLink finalLink = FinalLink::Replace;
  // False: stop once the temporary file is complete and forced to disk,
  // and leave it for the caller to rename over the target or remove (the
  // caller moves other files first). The directory is then not synced.
  bool renameIntoPlace = true;
  // False when the caller forces the directory to disk itself, after more
  // changes to it.
  bool syncDir = true;
  // The handle every call on the target, the temporary file and the
  // directory goes through; when null, one is opened on the target's
  // directory for the call (see FileSystem::openMetadataDir).
  MetadataDir* dir = nullptr;
  const char* shortWriteText = "short write";
};

// The step of a replacement that failed, for callers that word each one.
enum class ReplaceStep {
  None,
  Prepare,  // following links, examining the target
  Write,    // creating, writing, re-owning and forcing the temporary file
  Rename,   // putting it in place
  SyncDir,  // forcing the directory; the new file is in place
};

struct ReplaceResult {
  Error err{};  // the first failure, as the seam reported it
  ReplaceStep failedAt = ReplaceStep::None;
  // A failed removal of the temporary file after a failed write or rename.
  Error cleanupErr{};
  // A failed hand-over to options.giveTo, naming the target; the new file
  // (without renameIntoPlace, the temporary one) keeps the service's owner.
  Error ownerErr{};
  explicit operator bool() const { return static_cast<bool>(err); }
};

// Replaces `path` whole: creates the temporary file afresh (O_EXCL; a
// leftover of an interrupted replacement is removed first, so its mode or a
// link there never carries over), writes `data`, gives it the kept owner and
// mode (or giveTo's owner) through its descriptor, forces it to disk, closes it and renames it over the target, then
// forces the directory to disk when asked. Any failure before the rename is
// in place leaves the target as it was and removes the temporary file.
ReplaceResult replaceFileDurably(const std::string& path, std::string_view data,
                                 const ReplaceOptions& options);

}  // namespace hxutil
