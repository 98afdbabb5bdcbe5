#include "ostrel/vaultcase.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "hxutil/fs.h"
#include "hxutil/paths.h"
#include "hxutil/rwlock.h"

namespace ostrel {

namespace {

// Locks live for the whole process: a lock found under mapLock stays valid
// after mapLock is released, so the wait happens outside it.
std::map<std::string, std::unique_ptr<hxutil::RWLock>>& vcLocks() {
  static auto* table = new std::map<std::string, std::unique_ptr<hxutil::RWLock>>();
  return *table;
}
// Leaf lock guarding vcLocks: held for one lookup and at most one
// insertion. Lookups of a known path share it.
hxutil::RWLock mapLock;

// Two spellings of one directory ("/a/b", "/a/b/", "/a//b") write the same
// files, so they share a lock. Links are not resolved.
std::string lockKey(const std::string& path) { return hxutil::cleanPath(path); }

hxutil::RWLock* findLock(const std::string& key) {
  std::shared_lock<hxutil::RWLock> guard(mapLock);
  auto it = vcLocks().find(key);
  return it == vcLocks().end() ? nullptr : it->second.get();
}

hxutil::RWLock& lockFor(const std::string& path) {
  std::string key = lockKey(path);
  if (hxutil::RWLock* found = findLock(key)) return *found;
  std::lock_guard<hxutil::RWLock> guard(mapLock);
  auto& slot = vcLocks()[key];
  if (!slot) slot = std::make_unique<hxutil::RWLock>();
  return *slot;
}

}  // namespace

void lockVaultcase(const std::string& path) { lockFor(path).lock(); }

void lockVaultcaseShared(const std::string& path) { lockFor(path).lock_shared(); }

void unlockVaultcase(const std::string& path) {
  if (hxutil::RWLock* m = findLock(lockKey(path))) m->unlock();
}

hxutil::Error fixPermissions(const std::string& vcPath, const std::string& targetPath) {
  auto [info, err] = hxutil::fs().stat(vcPath);
  if (err) return err;
  return hxutil::fs().chown(targetPath, info.uid, info.gid);
}

hxutil::Error fixPermissions(const std::string& vcPath, hxutil::MetadataDir& dir,
                             const std::string& targetPath) {
  auto [info, err] = hxutil::fs().stat(vcPath);
  if (err) return err;
  return dir.chown(targetPath, info.uid, info.gid);
}

hxutil::AppErrorPtr requireVaultcasePath(const hxutil::Request& req, std::string& vcPath) {
  std::string value = req.header("VaultcasePath");
  if (value.empty()) {
    return hxutil::makeAppError({}, "Missing 'VaultcasePath' header for request", 400);
  }
  vcPath = std::move(value);
  return nullptr;
}

}  // namespace ostrel
