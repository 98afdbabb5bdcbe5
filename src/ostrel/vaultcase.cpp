#include "ostrel/vaultcase.h"

#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>

#include "hxutil/fs.h"
#include "hxutil/paths.h"

namespace ostrel {

namespace {

// A reader-writer lock that prefers waiting writers, so a stream of reads
// never starves an update of the same vaultcase. Not reentrant.
class VaultcaseMutex {
 public:
  VaultcaseMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  VaultcaseMutex(const VaultcaseMutex&) = delete;
  VaultcaseMutex& operator=(const VaultcaseMutex&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void lockShared() { pthread_rwlock_rdlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Locks live for the whole process: a lock found under mapLock stays valid
// after mapLock is released, so the wait happens outside it.
std::map<std::string, std::unique_ptr<VaultcaseMutex>>& vcLocks() {
  static auto* table = new std::map<std::string, std::unique_ptr<VaultcaseMutex>>();
  return *table;
}
// Leaf lock guarding vcLocks: held for one lookup and one insertion.
std::mutex mapLock;

// Two spellings of one directory ("/a/b", "/a/b/", "/a//b") write the same
// files, so they share a lock. Links are not resolved.
std::string lockKey(const std::string& path) { return hxutil::cleanPath(path); }

VaultcaseMutex& lockFor(const std::string& path) {
  std::lock_guard<std::mutex> guard(mapLock);
  auto& slot = vcLocks()[lockKey(path)];
  if (!slot) slot = std::make_unique<VaultcaseMutex>();
  return *slot;
}

}  // namespace

void lockVaultcase(const std::string& path) { lockFor(path).lock(); }

void lockVaultcaseShared(const std::string& path) { lockFor(path).lockShared(); }

void unlockVaultcase(const std::string& path) {
  VaultcaseMutex* m = nullptr;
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
