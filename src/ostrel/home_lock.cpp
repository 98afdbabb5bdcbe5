#include "ostrel/home_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "hxutil/fs/fs.h"
#include "hxutil/log.h"
#include "hxutil/paths.h"

namespace ostrel {

std::string homeLockPath() { return hxutil::joinPath({hxutil::GetHomeDir(), kHomeLockName}); }

hxutil::Error lockHome() {
  const std::string& home = hxutil::GetHomeDir();
  const std::string path = homeLockPath();
  const std::string prefix = "Failed to lock home directory '" + home + "': ";
  auto& fs = hxutil::fs();
  // flock, not fcntl record locks: those belong to the process and go away
  // when any descriptor of the file is closed, while a flock belongs to
  // this one open file description and lasts until the process ends (the
  // kernel drops it then, whatever killed the process). The seam adds
  // O_CLOEXEC, so no child keeps it.
  auto [fd, openErr] = fs.open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (openErr) {
    // O_NOFOLLOW says ELOOP for a final link; name it plainly.
    if (openErr.code() == ELOOP) {
      auto [info, lstatErr] = fs.lstat(path);
      if (!lstatErr && info.isLink) {
        return hxutil::Error::withCode(ELOOP, prefix + "the lock file '" + path + "' is a symbolic link");
      }
    }
    // A home that cannot hold the file (read-only, not a directory) cannot
    // hold a configuration or journal write of any service either, so no
    // second service can undo this one's changes there: serve as before.
    hxutil::LogWarning(openErr.prefixed(prefix).text() + "; serving without the lock");
    return {};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    (void)fs.close(fd, path);  // the lock was not taken: nothing to keep
    if (err == EWOULDBLOCK) {
      return hxutil::Error::withCode(
          err, prefix + "the lock file '" + path + "' is held by another ostrel service on this home");
    }
    return hxutil::Error::sys(err, "flock", path).prefixed(prefix);
  }
  // The descriptor stays open, unreferenced, until the process ends.
  return {};
}

}  // namespace ostrel
