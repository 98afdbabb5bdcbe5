// State of the directory registry shared by its module and the directory
// routes.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "hxutil/thread_annotations.h"
#include "ostrel/lock_order.h"

namespace ostrel {

// The registered directories, exactly as clients gave them.
extern std::vector<std::string> vcDirs GUARDED_BY(directoriesLock);
// The vaultcase index: identifier -> vaultcase path. Replaced whole by a
// scan, never changed in place.
extern std::unordered_map<std::string, std::string> vcPaths GUARDED_BY(directoriesLock);

// Puts `table` in the index's place; the only way the index changes, so
// that lookups can tell it has.
void replaceVCPaths(std::unordered_map<std::string, std::string> table) REQUIRES(directoriesLock);

}  // namespace ostrel
