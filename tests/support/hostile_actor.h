// A hostile vaultcase owner for end-to-end race tests: this very test
// executable, run again as an unprivileged user through setpriv, loops over
// one role against the files of the vaultcases it owns while a test drives
// the service (which runs as root) at them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// The user and group the hostile owner runs as, and owns its files under.
inline constexpr uid_t kHostileUid = 65534;
inline constexpr gid_t kHostileGid = 65534;

// Why a hostile owner cannot run here ("" when it can): it needs root, to
// take on another user, and setpriv.
std::string hostileActorUnavailable();

// One hostile owner running a role until the object goes (or 30 s pass).
// Roles:
//   "swap-link" VICTIM SCRATCH NAME...: whenever a NAME holds a file other
//     than VICTIM (one the service just put there), renames a fresh hard
//     link to VICTIM (made as SCRATCH/l) over it. A missing NAME is left
//     alone.
//   "exchange" A B: swaps the entries A and B (renameat2 RENAME_EXCHANGE)
//     over and over.
class HostileActor {
 public:
  HostileActor(std::string role, std::vector<std::string> args);
  // Kills the actor and reaps it.
  ~HostileActor();
  HostileActor(const HostileActor&) = delete;
  HostileActor& operator=(const HostileActor&) = delete;

  // Whether it runs as the owner and has been through its loop once
  // (waited for, at most 10 s).
  bool started() const { return started_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

// Runs argv (argv[0] found on PATH) to its end as the hostile owner: its exit
// status, or -1 when it could not run or was killed.
int runAsOwner(const std::vector<std::string>& argv);

}  // namespace testsupport
