// One service per home directory: the configuration and the journal are
// rewritten whole from memory, so a second service on the same home would
// silently undo the first one's changes.
#pragma once

#include <string>

#include "hxutil/status.h"

namespace ostrel {

// The lock file's name in the home directory. Nothing else the service
// writes there has this name; the file is never removed.
inline constexpr const char* kHomeLockName = "ostrel.lock";

// <home>/ostrel.lock
std::string homeLockPath();

// Takes the exclusive lock on the home's lock file without waiting,
// creating the file (mode 0600) when it is missing, and keeps it for the
// life of the process. The error names the home and the lock file: another
// process holds it, or the name is a symbolic link. A lock file that cannot
// be opened at all is only warned about (see the definition).
hxutil::Error lockHome();

}  // namespace ostrel
