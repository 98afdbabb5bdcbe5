// The identifier store: the vaultcase identifier file "id".
#include "ostrel/identity.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "hxutil/fs.h"
#include "hxutil/paths.h"
#include "hxutil/utf8.h"
#include "ostrel/layout.h"
#include "ostrel/lock_order.h"
#include "ostrel/ownership.h"
#include "ostrel/util/fileio.h"
#include "ostrel/vaultcase.h"

namespace ostrel {

// Serialises identifier replacements across the whole process. The
// vaultcase lock already covers requests that spell a path the same way
// once cleaned; this also covers spellings it cannot relate (a link to the
// vaultcase directory), which would otherwise share the temporary file.
// Lock order: see lock_order.h.
hxutil::Mutex idWriteLock;

namespace {

// Unicode White_Space.
bool isUnicodeSpace(int32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Byte length of a White_Space character at the front of s, 0 when none.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  auto [r, width] = hxutil::decodeUtf8(s, 0);
  return isUnicodeSpace(r) ? width : 0;
}

// Byte length of a White_Space character at the end of s, 0 when none.
// Every such character is at most three bytes long and starts with a lead
// byte, so the last character is a space exactly when one of the last
// three tails decodes whole to one.
size_t spaceAtBack(std::string_view s) {
  for (size_t len : {size_t{1}, size_t{2}, size_t{3}}) {
    if (s.size() < len) break;
    if (spaceAtFront(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// Removes Unicode White_Space from both ends of a UTF-8 text.
std::string trimUnicodeSpace(const std::string& s) {
  std::string_view v(s);
  while (size_t n = spaceAtFront(v)) v.remove_prefix(n);
  while (size_t n = spaceAtBack(v)) v.remove_suffix(n);
  return std::string(v);
}

}  // namespace

hxutil::Result<std::string> readIdFile(VaultcaseHandle& vc) {
  return readFile(vc, idFilePath(vc.text()), kMaxIdFileSize);
}

hxutil::Result<std::string> readVaultcaseID(VaultcaseHandle& vc) {
  auto [content, err] = readIdFile(vc);
  if (err) return {"", err};
  return {trimUnicodeSpace(content), {}};
}

hxutil::Error writeVaultcaseID(VaultcaseHandle& vc, std::string_view id) {
  hxutil::MutexLock guard(idWriteLock);
  const std::string idPath = idFilePath(vc.text());
  const std::string tmpPath = hxutil::joinPath({vc.metadataPath(), kIdTempName});

  // An existing regular file hands its mode and owner to its replacement; a
  // missing file, or a link (replaced, never followed), gives a new file of
  // ours with 0600.
  return replaceAndSync(vc, idPath, id,
                        {.tmpPath = tmpPath, .keep = hxutil::KeepOwnerAndMode::FromTarget})
      .err;
}

namespace {

// A directory held while the init runs, with its path for texts.
struct HeldLevel {
  int fd = -1;
  std::string path;
};

class HeldLevels {
 public:
  ~HeldLevels() {
    for (const HeldLevel& l : levels_) {
      if (l.fd >= 0) ::close(l.fd);
    }
  }
  std::vector<HeldLevel>& all() { return levels_; }
  // Hands the deepest one over (the vaultcase directory).
  int release(size_t i) {
    int fd = levels_[i].fd;
    levels_[i].fd = -1;
    return fd;
  }

 private:
  std::vector<HeldLevel> levels_;
};

// Makes `name` inside the held `parent` and opens what it made without
// following a link; one that exists already is taken as it is.
hxutil::Result<int> makeLevel(hxutil::FileSystem& f, int parent, const std::string& name,
                              const std::string& path) {
  if (hxutil::Error err = f.mkdirAt(parent, name, path, 0700); err && err.code() != EEXIST) {
    return {-1, err};
  }
  return f.openDirectoryAt(parent, name, path);
}

}  // namespace

InitResult initializeMetadata(VaultcaseHandle& vc, std::string_view id) {
  hxutil::FileSystem& f = hxutil::fs();
  const std::string& metaDir = vc.metadataPath();
  const std::string vcDir = hxutil::dirPath(metaDir);
  auto fail = [](InitStep step, hxutil::Error err) { return InitResult{step, std::move(err), {}}; };

  // The levels above the vaultcase that it took to make it, and the
  // existing one above the topmost of them, top first.
  HeldLevels held;
  if (vc.vaultcaseFd() >= 0) {
    auto [info, statErr] = f.statAt(vc.vaultcaseFd(), metadataName, metaDir);
    if (!statErr) return {};
    if (!statErr.isNotExist()) return fail(InitStep::Check, statErr);
  } else {
    const int openErr = vc.metadataError().code();
    if (openErr != ENOENT) return fail(InitStep::Check, hxutil::Error::sys(openErr, "stat", metaDir));
    // The deepest ancestor that exists, opened by the caller's text; the
    // levels below it are made one inside the other.
    std::vector<std::string> missing = {vcDir};
    int top = -1;
    std::string topPath;
    for (;;) {
      std::string parent = hxutil::dirPath(missing.back());
      auto [fd, err] = f.openDirectory(parent);
      if (!err) {
        top = fd;
        topPath = std::move(parent);
        break;
      }
      if (!err.isNotExist() || parent == missing.back()) return fail(InitStep::Create, err);
      missing.push_back(std::move(parent));
    }
    held.all().push_back({top, topPath});
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      auto [fd, err] = makeLevel(f, held.all().back().fd, hxutil::basePath(*it), *it);
      if (err) return fail(InitStep::Create, err);
      held.all().push_back({fd, *it});
    }
    vc.adoptVaultcaseDir(held.release(held.all().size() - 1));
    held.all().pop_back();
    if (vc.vaultcaseFd() < 0) return fail(InitStep::Create, vc.owner().err);
  }

  auto [metaFd, mkErr] = makeLevel(f, vc.vaultcaseFd(), metadataName, metaDir);
  if (mkErr) return fail(InitStep::Create, mkErr);
  vc.adoptMetadataDir(metaFd);

  // Every new entry must be on disk before an identifier is acknowledged in
  // it: each new directory, and the one that holds the topmost of them.
  if (hxutil::Error err = f.syncDir(metaFd, metaDir)) return fail(InitStep::Create, err);
  if (hxutil::Error err = f.syncDir(vc.vaultcaseFd(), vcDir)) return fail(InitStep::Create, err);
  for (auto it = held.all().rbegin(); it != held.all().rend(); ++it) {
    if (hxutil::Error err = f.syncDir(it->fd, it->path)) return fail(InitStep::Create, err);
  }
  InitResult out;
  out.ownerErr = fixPermissions(vc, metaFd, metaDir);
  // Forces "metadata2" to disk as well, which also settles its new owner.
  if (hxutil::Error err = writeVaultcaseID(vc, id)) {
    out.failedAt = InitStep::WriteId;
    out.err = err;
  }
  return out;
}

}  // namespace ostrel
