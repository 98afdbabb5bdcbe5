// The registry of vaultcase directories and the index from vaultcase
// identifier to vaultcase path, built by scanning each registered directory
// one level deep.
#include "ostrel/directories.h"

#include <unistd.h>

#include <cerrno>

#include "hxutil/fs.h"
#include "hxutil/paths.h"
#include "ostrel/directories_internal.h"
#include "ostrel/service_log.h"
#include "ostrel/util/fileio.h"
#include "ostrel/vaultcase.h"

namespace ostrel {

hxutil::RWLock directoriesLock;
std::vector<std::string> vcDirs;
std::unordered_map<std::string, std::string> vcPaths;

hxutil::ConfigFile& config() {
  static hxutil::ConfigFile* c = new hxutil::ConfigFile();
  return *c;
}

namespace {

// Byte length of a White_Space character at the front of s, 0 when none.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  const unsigned c1 = b(1), c2 = b(2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of a White_Space character at the end of s, 0 when none.
// Every such character starts with a lead byte, so matching the trailing
// bytes decodes the last character exactly as a UTF-8 decoder would.
size_t spaceAtBack(std::string_view s) {
  for (size_t len : {size_t{1}, size_t{2}, size_t{3}}) {
    if (s.size() < len) break;
    std::string_view tail = s.substr(s.size() - len);
    if (spaceAtFront(tail) == len) return len;
  }
  return 0;
}

void writeStdout(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string trimUnicodeSpace(const std::string& s) {
  std::string_view v(s);
  while (size_t n = spaceAtFront(v)) v.remove_prefix(n);
  while (size_t n = spaceAtBack(v)) v.remove_suffix(n);
  return std::string(v);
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
  writeStdout(line);
}

hxutil::Error saveDirectories() {
  hxutil::Json list = hxutil::Json::array();
  for (const std::string& d : vcDirs) list.push_back(d);
  config().data()["directories"] = std::move(list);
  return config().SaveConfigFile(configName);
}

hxutil::Result<std::string> readVaultcaseID(const std::string& vcPath) {
  auto [content, err] = readFile(hxutil::joinPath({vcPath, metadataName, "id"}), kMaxIdFileSize);
  if (err) return {"", err};
  return {trimUnicodeSpace(content), {}};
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
      std::string vcPath = hxutil::joinPath({dir, name});
      auto [id, idErr] = readVaultcaseID(vcPath);
      if (idErr) {
        if (!idErr.isNotExist()) {
          log(nullptr, {"Failed to read vaultcase ID for directory:", dir, "-", idErr});
        }
        continue;
      }
      // Of several vaultcases with one identifier, the one met last wins.
      table.insert_or_assign(std::move(id), std::move(vcPath));
    }
  }
  vcPaths.swap(table);
}

namespace {

bool lookUp(const std::string& id, std::string& path) EXCLUDES(directoriesLock) {
  // Lookups share the lock; they still wait for a running scan.
  hxutil::ReaderLock guard(directoriesLock);
  auto it = vcPaths.find(id);
  if (it == vcPaths.end()) return false;
  path = it->second;
  return true;
}

}  // namespace

hxutil::Result<std::string> locateVCMetadata(const std::string& id) {
  std::string path;
  if (lookUp(id, path)) return {std::move(path), {}};
  loadVCPaths();
  if (lookUp(id, path)) return {std::move(path), {}};
  return {"", hxutil::Error::msg("Unable to locate vaultcase: " + id)};
}

std::vector<std::string> registeredDirectories() {
  hxutil::WriterLock guard(directoriesLock);
  return vcDirs;
}

}  // namespace ostrel
