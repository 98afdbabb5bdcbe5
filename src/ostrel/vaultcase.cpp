#include "ostrel/vaultcase.h"

#include <map>
#include <memory>
#include <mutex>

#include "hxutil/fs.h"
#include "hxutil/paths.h"

namespace ostrel {

namespace {

// Mutexes live for the whole process: a mutex found under mapLock stays
// valid after mapLock is released, so the wait happens outside it.
std::map<std::string, std::unique_ptr<std::mutex>>& vcLocks() {
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>();
  return *table;
}
// Leaf lock guarding vcLocks: held for one lookup and one insertion.
std::mutex mapLock;

// Two spellings of one directory ("/a/b", "/a/b/", "/a//b") write the same
// files, so they share a lock. Links are not resolved.
std::string lockKey(const std::string& path) { return hxutil::cleanPath(path); }

}  // namespace

void lockVaultcase(const std::string& path) {
  std::mutex* m;
  {
    std::lock_guard<std::mutex> guard(mapLock);
    auto& slot = vcLocks()[lockKey(path)];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  m->lock();
}

void unlockVaultcase(const std::string& path) {
  std::mutex* m = nullptr;
  {
    std::lock_guard<std::mutex> guard(mapLock);
    auto it = vcLocks().find(lockKey(path));
    if (it != vcLocks().end()) m = it->second.get();
  }
  if (m != nullptr) m->unlock();
}

hxutil::Error fixPermissions(const std::string& vcPath, const std::string& targetPath) {
  auto [info, err] = hxutil::fs().stat(vcPath);
  if (err) return err;
  return hxutil::fs().chown(targetPath, info.uid, info.gid);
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
