// The registry of vaultcase directories and the index from vaultcase
// identifier to vaultcase path, built by scanning each registered directory
// one level deep.
#include "ostrel/store/directories.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "hxutil/waiting.h"
#include "hxutil/fd_write.h"
#include "hxutil/fs/fs.h"
#include "hxutil/json/value.h"
#include "hxutil/paths.h"
#include "ostrel/store/directories_internal.h"
#include "ostrel/store/identity.h"
#include "ostrel/service_log.h"
#include "ostrel/store/vaultcase.h"

namespace ostrel {

hxutil::RWLock directoriesLock;
std::vector<std::string> vcDirs;
std::unordered_map<std::string, std::string> vcPaths;

namespace {

// Counts the replacements of the index. A thread's last hit stays good
// while the count is unchanged, so a client's run of requests for one
// vaultcase reads no shared lock.
std::atomic<uint64_t> vcPathsGeneration{1};

struct RecentLookup {
  uint64_t generation = 0;
  std::string id;
  std::string path;
};
thread_local RecentLookup recentLookup;

}  // namespace

void replaceVCPaths(std::unordered_map<std::string, std::string> table) {
  vcPaths.swap(table);
  vcPathsGeneration.fetch_add(1, std::memory_order_release);
}

hxutil::ConfigFile& config() {
  static hxutil::ConfigFile* c = new hxutil::ConfigFile();
  return *c;
}

void loadDirectories() {
  // Start-up runs before any request, so the lock is never waited for.
  hxutil::WriterLock guard(directoriesLock);
  auto [dirs, err] = config().GetStringArray("directories");
  vcDirs = err ? std::vector<std::string>{} : std::move(dirs);
  std::string line = "Directories containing vaultcases:  [";
  for (size_t i = 0; i < vcDirs.size(); ++i) {
    if (i > 0) line += ' ';
    line += vcDirs[i];
  }
  line += "]\n";
  hxutil::writeAllBestEffort(STDOUT_FILENO, line);
}

hxutil::Error saveDirectories() {
  hxutil::Json list = hxutil::Json::array();
  for (const std::string& d : vcDirs) list.push_back(d);
  config().data()["directories"] = std::move(list);
  return config().SaveConfigFile(configName);
}

void loadVCPaths() {
  hxutil::FileSystem& fs = hxutil::fs();
  hxutil::WriterLock guard(directoriesLock);
  std::unordered_map<std::string, std::string> table;
  for (const std::string& dir : vcDirs) {
    auto [fd, openErr] = fs.openDir(dir);
    if (openErr) {
      if (!openErr.isNotExist()) log(nullptr, {"Failed to open directory:", dir, "-", openErr});
      continue;
    }
    auto [names, listErr] = fs.readDirNames(fd, dir);
    (void)fs.close(fd, dir);  // only read from; nothing to lose
    if (listErr) {
      log(nullptr, {"Failed to list vaultcases in directory:", dir, "-", listErr});
      continue;
    }
    for (const std::string& name : names) {
      VaultcaseHandle vc = VaultcaseHandle::open(hxutil::joinPath({dir, name}));
      auto [id, idErr] = readVaultcaseID(vc);
      if (idErr) {
        if (!idErr.isNotExist()) {
          log(nullptr, {"Failed to read vaultcase ID for directory:", dir, "-", idErr});
        }
        continue;
      }
      // Of several vaultcases with one identifier, the one met last wins.
      table.insert_or_assign(std::move(id), vc.text());
    }
  }
  replaceVCPaths(std::move(table));
}

namespace {

bool lookUp(const std::string& id, std::string& path) EXCLUDES(directoriesLock) {
  RecentLookup& recent = recentLookup;
  if (recent.generation == vcPathsGeneration.load(std::memory_order_acquire) && recent.id == id) {
    path = recent.path;
    return true;
  }
  // Lookups share the lock; they still wait for a running scan, but not
  // on an I/O thread.
  hxutil::ReaderLock guard(directoriesLock, hxutil::tryOnIoThread);
  auto it = vcPaths.find(id);
  if (it == vcPaths.end()) return false;
  path = it->second;
  recent.generation = vcPathsGeneration.load(std::memory_order_relaxed);
  recent.id = id;
  recent.path = it->second;
  return true;
}

}  // namespace

hxutil::Result<std::string> locateVCMetadata(const std::string& id) {
  std::string path;
  if (lookUp(id, path)) return {std::move(path), {}};
  hxutil::beforeWaiting();  // the scan reads the registered directories
  loadVCPaths();
  if (lookUp(id, path)) return {std::move(path), {}};
  return {"", hxutil::Error::msg("Unable to locate vaultcase: " + id)};
}

std::vector<std::string> registeredDirectories() {
  hxutil::WriterLock guard(directoriesLock);
  return vcDirs;
}

}  // namespace ostrel
