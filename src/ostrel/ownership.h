// File ownership: the service runs as root, and what it creates in a
// vaultcase belongs to the vaultcase directory's owner.
#pragma once

#include <string>

#include "hxutil/fs.h"
#include "hxutil/status.h"

namespace ostrel {

// Gives targetPath the owner user and group of vcPath; never follows a
// link at targetPath.
hxutil::Error fixPermissions(const std::string& vcPath, const std::string& targetPath);
// The same, changing the owner through the handle on targetPath's directory.
hxutil::Error fixPermissions(const std::string& vcPath, hxutil::MetadataDir& dir,
                             const std::string& targetPath);

}  // namespace ostrel
