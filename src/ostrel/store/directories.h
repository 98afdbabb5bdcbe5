// The registry of directories that hold vaultcases, the configuration that
// stores it, and the index from vaultcase identifier to directory.
#pragma once

#include <string>
#include <vector>

#include "hxutil/config.h"
#include "hxutil/status.h"
#include "hxutil/thread_annotations.h"
#include "ostrel/lock_order.h"

namespace ostrel {

inline constexpr const char* configName = "ostrel.json";

// directoriesLock (lock_order.h) guards config, vcDirs and vcPaths while
// the router serves.
// The service's configuration, set by loadConfig before serving.
hxutil::ConfigFile& config();

// Start-up: takes "directories" from config and prints them.
void loadDirectories() EXCLUDES(directoriesLock);
// Writes vcDirs into config and saves it.
hxutil::Error saveDirectories() REQUIRES(directoriesLock);
// Rebuilds the index by scanning the registered directories.
void loadVCPaths() EXCLUDES(directoriesLock);
// The vaultcase path of an identifier, rescanning once on a miss.
hxutil::Result<std::string> locateVCMetadata(const std::string& id) EXCLUDES(directoriesLock);

// A snapshot of the registered directories (tests, diagnostics).
std::vector<std::string> registeredDirectories() EXCLUDES(directoriesLock);

}  // namespace ostrel
