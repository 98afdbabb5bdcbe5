// Small file helpers shared by the test suites.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "hxutil/log.h"
#include "support/temp_dir.h"

namespace testsupport {

// A whole file's bytes ("" when it cannot be read).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces a file's bytes with `data` (creating it), without the service's
// care: fixtures set up what a test starts from.
inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// One home directory for the whole test executable, set up once with the
// toolkit's start-up: the toolkit fixes its home at init.
inline const std::string& toolkitHome() {
  static TempDir dir;  // removed at exit
  static const bool initialised = [] {
    setenv("HALVEX_HOME", dir.path().c_str(), 1);
    hxutil::init();
    return true;
  }();
  (void)initialised;
  return dir.path();
}

}  // namespace testsupport
