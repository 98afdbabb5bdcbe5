#include "ostrel/vaultcase.h"

#include <sys/stat.h>

#include <map>
#include <memory>

#include "hxutil/paths.h"
#include "hxutil/rwlock.h"
#include "hxutil/thread_annotations.h"

namespace ostrel {

namespace {

// Leaf lock guarding vcLocks: held for one lookup and at most one
// insertion. Lookups of a known identity share it.
hxutil::RWLock mapLock;
// Locks live for the whole process: a lock found under mapLock stays valid
// after mapLock is released, so the wait happens outside it.
auto* const vcLocks PT_GUARDED_BY(mapLock) =
    new std::map<VaultcaseId, std::unique_ptr<hxutil::RWLock>>();

hxutil::RWLock* findLock(const VaultcaseId& id) EXCLUDES(mapLock) {
  hxutil::ReaderLock guard(mapLock);
  auto it = vcLocks->find(id);
  return it == vcLocks->end() ? nullptr : it->second.get();
}

hxutil::RWLock& lockFor(const VaultcaseId& id) EXCLUDES(mapLock) {
  if (hxutil::RWLock* found = findLock(id)) return *found;
  hxutil::WriterLock guard(mapLock);
  auto& slot = (*vcLocks)[id];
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

// The per-identity locks are found at run time and held past return: the
// analysis cannot name them.
VaultcaseId lockVaultcase(const std::string& path) NO_THREAD_SAFETY_ANALYSIS {
  VaultcaseId id = vaultcaseId(path);
  lockFor(id).lock();
  return id;
}

VaultcaseId lockVaultcaseShared(const std::string& path) NO_THREAD_SAFETY_ANALYSIS {
  VaultcaseId id = vaultcaseId(path);
  lockFor(id).lock_shared();
  return id;
}

// Releases a hold taken in another function (see above).
void unlockVaultcase(const VaultcaseId& id) NO_THREAD_SAFETY_ANALYSIS {
  if (hxutil::RWLock* m = findLock(id)) m->unlock();
}

}  // namespace ostrel
