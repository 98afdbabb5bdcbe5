/*
 * Hands a file, through its descriptor, to the vaultcase directory's owner user and group.
 */
#include "ostrel/store/ownership.h"

#include "hxutil/fs/fs.h"
#include "ostrel/store/vaultcase.h"

namespace ostrel {

hxutil::Error fixPermissions(const VaultcaseHandle& vc, int fd, const std::string& targetPath) {
  auto [owner, err] = vc.owner();
  // With no owner known, the file is left unchanged.
  if (err) return err;
  return hxutil::fs().fchown(fd, targetPath, owner.uid, owner.gid);
}

}  // namespace ostrel
