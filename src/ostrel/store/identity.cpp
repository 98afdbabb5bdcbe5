// The identifier store: the vaultcase identifier file "id".
#include "ostrel/store/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hxutil/fs/fs.h"
#include "hxutil/paths.h"
#include "hxutil/utf8.h"
#include "ostrel/store/layout.h"
#include "ostrel/lock_order.h"
#include "ostrel/store/ownership.h"
#include "ostrel/encryption/fileio.h"
#include "ostrel/store/vaultcase.h"

namespace ostrel {

// Serialises identifier replacements, and the inits that build a metadata
// directory with its identifier, across the whole process. The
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
  return writeAndSync(vc, idPath, id,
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

// A descriptor closed with its scope unless handed on; only read through.
class HeldFd {
 public:
  explicit HeldFd(int fd) : fd_(fd) {}
  ~HeldFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Removes what an init cut short left at "metadata2#new" in the held
// vaultcase directory: the identifier file and its temporary file, then the
// directory. Anything else there, or anything but a directory (a link) in
// its place, is not the service's: it is left alone and the init fails.
hxutil::Error removeUnfinishedMetadata(hxutil::FileSystem& f, int vcFd,
                                       const std::string& tmpDir) {
  auto [info, err] = f.statAt(vcFd, kMetadataTempName, tmpDir);
  if (err) return err.isNotExist() ? hxutil::Error{} : err;
  if (!info.isDir) return hxutil::Error::sys(ENOTDIR, "remove", tmpDir);
  auto [fd, openErr] = f.openDirectoryAt(vcFd, kMetadataTempName, tmpDir);
  if (openErr) return openErr;
  HeldFd dir(fd);
  auto [names, listErr] = f.readDirNames(dir.get(), tmpDir);
  if (listErr) return listErr;
  for (const std::string& name : names) {
    if (name != kIdFileName && name != kIdTempName) {
      return hxutil::Error::withCode(
          ENOTEMPTY, "remove " + tmpDir + ": holds " + name + ", which the service never writes");
    }
  }
  for (const std::string& name : names) {
    hxutil::Error e = f.removeAt(dir.get(), name, hxutil::joinPath({tmpDir, name}));
    if (e && !e.isNotExist()) return e;
  }
  return f.removeAt(vcFd, kMetadataTempName, tmpDir);
}

}  // namespace

InitResult initializeMetadata(VaultcaseHandle& vc, std::string_view id) {
  hxutil::FileSystem& f = hxutil::fs();
  const std::string& metaDir = vc.metadataPath();
  const std::string vcDir = hxutil::dirPath(metaDir);
  const std::string tmpDir = hxutil::joinPath({vcDir, kMetadataTempName});
  auto fail = [](InitStep step, hxutil::Error err) { return InitResult{step, std::move(err), {}}; };

  // Two spellings of a missing vaultcase directory that the vaultcase lock
  // cannot relate would build the same temporary directory.
  hxutil::MutexLock guard(idWriteLock);

  // The levels above the vaultcase that it took to make it, and the
  // existing one above the topmost of them, top first.
  HeldLevels held;
  if (vc.vaultcaseFd() < 0) {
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
  const int vcFd = vc.vaultcaseFd();

  // Whatever stands at "metadata2" (a link included) counts as initialised:
  // nothing is repaired. Asked of the held directory also when this init
  // found or made it: another init may have finished in it meanwhile.
  {
    auto [info, statErr] = f.statAt(vcFd, metadataName, metaDir);
    if (!statErr) return {};
    if (!statErr.isNotExist()) return fail(InitStep::Check, statErr);
  }

  // "metadata2" is built whole under a temporary name and renamed into
  // place, so that it never stands without its identifier: an init cut
  // short (a full disk, a crash) leaves at most the temporary directory,
  // which the next init removes.
  if (hxutil::Error err = removeUnfinishedMetadata(f, vcFd, tmpDir)) {
    return fail(InitStep::Create, err);
  }
  if (hxutil::Error err = f.mkdirAt(vcFd, kMetadataTempName, tmpDir, 0700)) {
    return fail(InitStep::Create, err);
  }
  // From here on a failure takes away what this init built.
  auto abandon = [&](InitStep step, hxutil::Error err) {
    (void)removeUnfinishedMetadata(f, vcFd, tmpDir);
    return fail(step, std::move(err));
  };
  auto [tmpFd, openErr] = f.openDirectoryAt(vcFd, kMetadataTempName, tmpDir);
  if (openErr) return abandon(InitStep::Create, openErr);
  // A second descriptor on it, for the handle to hold once it is "metadata2".
  HeldFd built(::fcntl(tmpFd, F_DUPFD_CLOEXEC, 0));
  if (built.get() < 0) {
    hxutil::Error err = hxutil::Error::sys(errno, "open", tmpDir);
    ::close(tmpFd);
    return abandon(InitStep::Create, err);
  }
  std::unique_ptr<hxutil::MetadataDir> building = hxutil::holdDirectory(f, tmpFd, tmpDir, 0);

  InitResult out;
  out.ownerErr = fixPermissions(vc, built.get(), tmpDir);
  // A new file of ours with 0600, as the identifier route makes one. The
  // directory is forced to disk with it, which also settles its new owner.
  hxutil::ReplaceResult written =
      writeAndSync(vc, hxutil::joinPath({tmpDir, kIdFileName}), id,
                     {.tmpPath = hxutil::joinPath({tmpDir, kIdTempName}), .dir = building.get()});
  if (written.err) return abandon(InitStep::WriteId, written.err);
  if (hxutil::Error err = f.renameAt(vcFd, kMetadataTempName, metadataName, tmpDir, metaDir)) {
    return abandon(InitStep::Create, err);
  }
  vc.adoptMetadataDir(built.release());

  // The rename, and each new directory, must be on disk before the
  // identifier is acknowledged: the vaultcase directory, the levels made
  // above it and the existing one above the topmost of them.
  if (hxutil::Error err = f.syncDir(vcFd, vcDir)) return fail(InitStep::Create, err);
  for (auto it = held.all().rbegin(); it != held.all().rend(); ++it) {
    if (hxutil::Error err = f.syncDir(it->fd, it->path)) return fail(InitStep::Create, err);
  }
  return out;
}

}  // namespace ostrel
