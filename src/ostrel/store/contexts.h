// The context revision store: load with fallback to the backups, update,
// and crash-safe save with rotation, cold backup and recovery file.
#pragma once

#include <string>
#include <vector>

#include "hxutil/status.h"

namespace ostrel {

class VaultcaseHandle;

using RevisionList = std::vector<std::string>;

// The file a load took its list from; None when no file of the context
// exists (or none was valid).
enum class ContextSource { None, Context, Backup, ColdBackup };

// `source`, when given, is set to the file the list came from. Only the
// first `keep` revisions are decoded; every file is still checked whole.
// Every file of the context is reached through the handle's "metadata2".
hxutil::Result<RevisionList> loadContext(VaultcaseHandle& vc, const std::string& context,
                                         ContextSource* source = nullptr,
                                         size_t keep = static_cast<size_t>(-1));
// The newest revision alone, as a read returns it: `size` bytes of `bytes`
// from `offset` (the file's own bytes where they need no decoding, so a
// large revision is not copied). Not `found` where loadContext gives the
// empty list.
struct NewestRevision {
  bool found = false;
  std::string bytes;
  size_t offset = 0;
  size_t size = 0;
};
hxutil::Result<NewestRevision> loadNewestRevision(VaultcaseHandle& vc, const std::string& context);
// How many of the loaded revisions an update keeps behind the new one.
size_t revisionsKeptByUpdate();
// Moves the new text and the kept revisions into the new list.
RevisionList updateContext(const std::string& context, RevisionList contextData,
                           std::string json);
// `loadedFrom` is where the caller's load found the list that `contextData`
// was made from. Only a context file that list came from is rotated to
// ".backup"; any other (a damaged one) is replaced and the backups are left
// as they are, so the loaded list stays on disk until the new one is. The
// new file goes to the owner of the held vaultcase directory.
hxutil::Error saveContext(VaultcaseHandle& vc, const std::string& context,
                          const RevisionList& contextData,
                          ContextSource loadedFrom = ContextSource::Context);

}  // namespace ostrel
