// State of the directory registry shared by its module and the directory
// routes. Everything here is guarded by directoriesLock while serving.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel {

// The registered directories, exactly as clients gave them.
extern std::vector<std::string> vcDirs;
// The vaultcase index: identifier -> vaultcase path. Replaced whole by a
// scan, never changed in place.
extern std::unordered_map<std::string, std::string> vcPaths;

}  // namespace ostrel
