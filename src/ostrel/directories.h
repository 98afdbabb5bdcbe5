// The registry of directories that hold vaultcases, the configuration that
// stores it, and the index from vaultcase identifier to directory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "hxutil/config.h"
#include "hxutil/rwlock.h"
#include "hxutil/status.h"

namespace ostrel {

inline constexpr const char* configName = "ostrel.json";

// Guards config, vcDirs and vcPaths while the router serves.
extern hxutil::RWLock directoriesLock;
// The service's configuration, set by loadConfig before serving.
hxutil::ConfigFile& config();

// Start-up: takes "directories" from config and prints them.
void loadDirectories();
// Writes vcDirs into config and saves it; caller holds directoriesLock.
hxutil::Error saveDirectories();
// Rebuilds the index by scanning the registered directories.
void loadVCPaths();
// The vaultcase path of an identifier, rescanning once on a miss.
hxutil::Result<std::string> locateVCMetadata(const std::string& id);

// A snapshot of the registered directories (tests, diagnostics).
std::vector<std::string> registeredDirectories();

}  // namespace ostrel
