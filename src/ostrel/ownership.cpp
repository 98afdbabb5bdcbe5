/*
 * Copies the vaultcase directory's owner and group onto a path. A failed stat of vcPath returns
 * before any change; otherwise chown goes by path or through a directory handle.
 */
#include "ostrel/ownership.h"

namespace ostrel {

hxutil::Error fixPermissions(const std::string& vcPath, const std::string& targetPath) {
  auto [info, err] = hxutil::fs().stat(vcPath);
  if (err) return err;
  return hxutil::fs().chown(targetPath, info.uid, info.gid);
}

hxutil::Error fixPermissions(const std::string& vcPath, hxutil::MetadataDir& dir,
                             const std::string& targetPath) {
  auto [info, err] = hxutil::fs().stat(vcPath);
  if (err) return err;
  return dir.chown(targetPath, info.uid, info.gid);
}

}  // namespace ostrel
