// File ownership: the service runs as root, and what it creates in a
// vaultcase belongs to the vaultcase directory's owner.
#pragma once

#include <string>

#include "hxutil/status.h"

namespace ostrel {

class VaultcaseHandle;

// Gives the file open as `fd` (named `targetPath` in errors) the owner user
// and group of the vaultcase directory the handle holds. Owners change only
// through a descriptor: a name may stand for another file by then.
hxutil::Error fixPermissions(const VaultcaseHandle& vc, int fd, const std::string& targetPath);

}  // namespace ostrel
