// Per-vaultcase locks, file ownership and the VaultcasePath header check.
#pragma once

#include <string>

#include "hxutil/errors.h"
#include "hxutil/request.h"
#include "hxutil/status.h"

namespace ostrel {

inline constexpr const char* metadataName = "metadata2";

// One mutex per vaultcase, created on first use. Keyed by the lexically
// cleaned path, so "/a/b" and "/a/b/" serialise against each other.
void lockVaultcase(const std::string& path);
void unlockVaultcase(const std::string& path);

class VaultcaseLock {
 public:
  explicit VaultcaseLock(std::string path) : path_(std::move(path)) { lockVaultcase(path_); }
  ~VaultcaseLock() { unlockVaultcase(path_); }
  VaultcaseLock(const VaultcaseLock&) = delete;
  VaultcaseLock& operator=(const VaultcaseLock&) = delete;

 private:
  std::string path_;
};

// Gives targetPath the owner user and group of vcPath; never follows a
// link at targetPath.
hxutil::Error fixPermissions(const std::string& vcPath, const std::string& targetPath);

// The VaultcasePath header check: sets vcPath, or returns the 400.
hxutil::AppErrorPtr requireVaultcasePath(const hxutil::Request& req, std::string& vcPath);

}  // namespace ostrel
