// Per-vaultcase locks, file ownership and the VaultcasePath header check.
#pragma once

#include <string>

#include "hxutil/errors.h"
#include "hxutil/fs.h"
#include "hxutil/request.h"
#include "hxutil/status.h"

namespace ostrel {

inline constexpr const char* metadataName = "metadata2";

// One lock per vaultcase, created on first use. Keyed by the lexically
// cleaned path, so "/a/b" and "/a/b/" serialise against each other.
// lockVaultcase takes it exclusively; lockVaultcaseShared lets requests that
// only read the vaultcase's files run together, while any exclusive holder
// still excludes them all (waiting writers go first).
void lockVaultcase(const std::string& path);
void lockVaultcaseShared(const std::string& path);
// Releases either kind of hold.
void unlockVaultcase(const std::string& path);

enum class LockMode { Exclusive, Shared };

class VaultcaseLock {
 public:
  explicit VaultcaseLock(std::string path, LockMode mode = LockMode::Exclusive)
      : path_(std::move(path)) {
    if (mode == LockMode::Shared) {
      lockVaultcaseShared(path_);
    } else {
      lockVaultcase(path_);
    }
  }
  ~VaultcaseLock() { unlockVaultcase(path_); }
  VaultcaseLock(const VaultcaseLock&) = delete;
  VaultcaseLock& operator=(const VaultcaseLock&) = delete;

 private:
  std::string path_;
};

// Gives targetPath the owner user and group of vcPath; never follows a
// link at targetPath.
hxutil::Error fixPermissions(const std::string& vcPath, const std::string& targetPath);
// The same, changing the owner through the handle on targetPath's directory.
hxutil::Error fixPermissions(const std::string& vcPath, hxutil::MetadataDir& dir,
                             const std::string& targetPath);

// The VaultcasePath header check: sets vcPath, or returns the 400.
hxutil::AppErrorPtr requireVaultcasePath(const hxutil::Request& req, std::string& vcPath);

}  // namespace ostrel
