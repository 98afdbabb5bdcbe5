// Per-vaultcase locks.
#pragma once

#include <sys/types.h>

#include <compare>
#include <string>

namespace ostrel {

// Which vaultcase a path text names: the device and inode of the directory
// (one stat, following links), so that "/srv/vc", "/srv/vc/", a relative
// spelling and a link to it are one vaultcase. While nothing exists at the
// path, the cleaned text stands in. Locks and the question whether a table
// entry holds a snapshot go by it; every text shown keeps the caller's
// spelling.
struct VaultcaseId {
  bool byInode = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string cleaned;  // only when !byInode

  auto operator<=>(const VaultcaseId&) const = default;
};
VaultcaseId vaultcaseId(const std::string& path);

// One lock per vaultcase identity, created on first use. lockVaultcase
// takes it exclusively; lockVaultcaseShared lets requests that only read the
// vaultcase's files run together, while any exclusive holder still excludes
// them all (waiting writers go first). Both return the identity they locked
// under; release with that, not with the path: the directory may appear (or
// be replaced) while the lock is held.
VaultcaseId lockVaultcase(const std::string& path);
VaultcaseId lockVaultcaseShared(const std::string& path);
// Releases either kind of hold; an identity that was never locked: no effect.
void unlockVaultcase(const VaultcaseId& id);

enum class LockMode { Exclusive, Shared };

class VaultcaseLock {
 public:
  explicit VaultcaseLock(const std::string& path, LockMode mode = LockMode::Exclusive)
      : id_(mode == LockMode::Shared ? lockVaultcaseShared(path) : lockVaultcase(path)) {}
  ~VaultcaseLock() { unlockVaultcase(id_); }
  VaultcaseLock(const VaultcaseLock&) = delete;
  VaultcaseLock& operator=(const VaultcaseLock&) = delete;

  const VaultcaseId& id() const { return id_; }

 private:
  VaultcaseId id_;
};

}  // namespace ostrel
