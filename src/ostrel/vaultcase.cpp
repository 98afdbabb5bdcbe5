#include "ostrel/vaultcase.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "hxutil/paths.h"
#include "hxutil/rwlock.h"

namespace ostrel {

namespace {

// Locks live for the whole process: a lock found under mapLock stays valid
// after mapLock is released, so the wait happens outside it.
std::map<VaultcaseId, std::unique_ptr<hxutil::RWLock>>& vcLocks() {
  static auto* table = new std::map<VaultcaseId, std::unique_ptr<hxutil::RWLock>>();
  return *table;
}
// Leaf lock guarding vcLocks: held for one lookup and at most one
// insertion. Lookups of a known identity share it.
hxutil::RWLock mapLock;

hxutil::RWLock* findLock(const VaultcaseId& id) {
  std::shared_lock<hxutil::RWLock> guard(mapLock);
  auto it = vcLocks().find(id);
  return it == vcLocks().end() ? nullptr : it->second.get();
}

hxutil::RWLock& lockFor(const VaultcaseId& id) {
  if (hxutil::RWLock* found = findLock(id)) return *found;
  std::lock_guard<hxutil::RWLock> guard(mapLock);
  auto& slot = vcLocks()[id];
  if (!slot) slot = std::make_unique<hxutil::RWLock>();
  return *slot;
}

}  // namespace

// Straight to the system rather than through the file-system seam: this
// names a lock, it is none of the file operations of a request, and a
// failure only falls back to the text.
VaultcaseId vaultcaseId(const std::string& path) {
  VaultcaseId id;
  struct stat st;
  if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0) {
    id.byInode = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  } else {
    id.cleaned = hxutil::cleanPath(path);
  }
  return id;
}

VaultcaseId lockVaultcase(const std::string& path) {
  VaultcaseId id = vaultcaseId(path);
  lockFor(id).lock();
  return id;
}

VaultcaseId lockVaultcaseShared(const std::string& path) {
  VaultcaseId id = vaultcaseId(path);
  lockFor(id).lock_shared();
  return id;
}

void unlockVaultcase(const VaultcaseId& id) {
  if (hxutil::RWLock* m = findLock(id)) m->unlock();
}

}  // namespace ostrel
