// What this process holds open, as the system shows it: for tests that an
// operation closed every file and directory it opened, whatever failed.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

// The paths, at or below `dir`, that descriptors of this process refer to.
inline std::vector<std::string> openFilesUnder(const std::string& dir) {
  namespace fsys = std::filesystem;
  std::error_code ec;
  const std::string root = fsys::weakly_canonical(dir, ec).string();
  std::vector<std::string> open;
  for (const auto& fd : fsys::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = fsys::read_symlink(fd.path(), ec).string();
    if (ec) continue;  // closed meanwhile, or the listing's own descriptor
    if (target == root || target.starts_with(root + "/")) open.push_back(target);
  }
  return open;
}

}  // namespace testsupport
