// The identifier store: the vaultcase identifier file "id".
#include "ostrel/identity.h"

#include <mutex>
#include <string>

#include "hxutil/fs.h"
#include "hxutil/paths.h"
#include "ostrel/layout.h"
#include "ostrel/util/fileio.h"

namespace ostrel {

namespace {

// Serialises identifier replacements across the whole process. The
// vaultcase lock already covers requests that spell a path the same way
// once cleaned; this also covers spellings it cannot relate (a link to the
// vaultcase directory), which would otherwise share the temporary file.
// Comes after the vaultcase lock and before the key-registry lock.
std::mutex idWriteLock;

}  // namespace

hxutil::Error writeVaultcaseID(const std::string& vcPath, std::string_view id) {
  std::lock_guard<std::mutex> guard(idWriteLock);
  auto& fs = hxutil::fs();
  const std::string metaDir = metadataDir(vcPath);
  const std::string idPath = idFilePath(vcPath);
  const std::string tmpPath = hxutil::joinPath({metaDir, kIdTempName});

  // An existing regular file hands its mode and owner to its replacement; a
  // missing file, or a link (replaced, never followed), gives a new file of
  // ours with 0600.
  auto [old, statErr] = fs.lstat(idPath);
  if (statErr && !statErr.isNotExist()) return statErr;
  const bool keep = !statErr && !old.isDir && !old.isLink;

  if (auto err = replaceAndSync(idPath, tmpPath, id, keep ? &old : nullptr)) return err;
  return fs.syncDir(metaDir);
}

}  // namespace ostrel
