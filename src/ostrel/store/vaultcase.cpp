#include "ostrel/store/vaultcase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <map>
#include <memory>
#include <string_view>

#include "hxutil/waiting.h"
#include "hxutil/paths.h"
#include "ostrel/limits.h"
#include "ostrel/store/layout.h"
#include "hxutil/read_mostly_lock.h"
#include "hxutil/rwlock.h"
#include "hxutil/thread_annotations.h"

namespace ostrel {

namespace {

// Leaf lock guarding vcLocks: held for one lookup and at most one
// insertion. Lookups of a known identity share it.
hxutil::RWLock mapLock;
// Locks live for the whole process: a lock found under mapLock stays valid
// after mapLock is released, so the wait happens outside it.
auto* const vcLocks PT_GUARDED_BY(mapLock) =
    new std::map<VaultcaseId, std::unique_ptr<hxutil::ReadMostlyLock>>();

// The locks this thread found last. A lock is never removed, so a pointer
// once found stays good; the lock and the unlock of one request, and a
// client's next request, find theirs here without touching mapLock, which
// every thread would otherwise share.
struct RecentLock {
  VaultcaseId id;
  hxutil::ReadMostlyLock* lock = nullptr;
};
thread_local std::array<RecentLock, 4> recentLocks;
thread_local size_t nextRecent = 0;

hxutil::ReadMostlyLock* findLock(const VaultcaseId& id) EXCLUDES(mapLock) {
  for (const RecentLock& r : recentLocks) {
    if (r.lock != nullptr && r.id == id) return r.lock;
  }
  hxutil::ReadMostlyLock* found = nullptr;
  {
    hxutil::ReaderLock guard(mapLock);
    auto it = vcLocks->find(id);
    if (it == vcLocks->end()) return nullptr;
    found = it->second.get();
  }
  recentLocks[nextRecent] = {id, found};
  nextRecent = (nextRecent + 1) % recentLocks.size();
  return found;
}

hxutil::ReadMostlyLock& lockFor(const VaultcaseId& id) EXCLUDES(mapLock) {
  if (hxutil::ReadMostlyLock* found = findLock(id)) return *found;
  hxutil::WriterLock guard(mapLock);
  auto& slot = (*vcLocks)[id];
  if (!slot) slot = std::make_unique<hxutil::ReadMostlyLock>();
  return *slot;
}

}  // namespace

// Straight to the system rather than through the file-system seam: this
// names a lock, it is none of the file operations of a request, and a
// failure only falls back to the text.
VaultcaseId identityOfPath(const std::string& path) {
  VaultcaseId id;
  struct stat st;
  if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0) {
    id.byInode = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  } else {
    id.cleaned = hxutil::cleanPath(path);
  }
  return id;
}

// Releases a hold taken in another function (see above).
void unlockVaultcase(const VaultcaseId& id) NO_THREAD_SAFETY_ANALYSIS {
  if (hxutil::ReadMostlyLock* m = findLock(id)) m->unlock();
}

namespace {

// How a hold was taken: a shared one as ReadMostlyLock gives it (its slot
// or kInnerHold), an exclusive one as this.
constexpr int kExclusiveHold = -2;

// The per-identity locks are found at run time and held past return: the
// analysis cannot name them.
int lockId(const VaultcaseId& id, LockMode mode) NO_THREAD_SAFETY_ANALYSIS {
  if (mode == LockMode::Shared) return lockFor(id).lockSharedUnlessWaiting();
  hxutil::beforeWaiting();  // a writer flushes to disk
  lockFor(id).lock();
  return kExclusiveHold;
}

}  // namespace

namespace {

// Vaultcase directories kept open by the I/O thread that opened them, so
// that reads by identifier, the commonest request, need not open and close
// their vaultcase each time. A request still resolves its text once: it
// stats it and takes a kept descriptor only of the very directory the text
// names now (its device and inode, which the kept descriptor holds, so no
// other directory can take them over); otherwise it opens the text. What
// went unused between two ticks of its thread is closed, so a kept
// directory holds its file system busy (an unmount) for a moment at most.
struct KeptVaultcase {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  bool used = false;  // since the last tick
  bool busy = false;  // a handle holds it
};
// The files those reads read last stay open with them: the next read of
// one stats its name and, when that is still the very file (its device and
// inode, which the open descriptor holds) with the same mode and owner (a
// changed permission is left to an open to check), reads it again without
// opening it. Closed on the same ticks.
struct KeptFile {
  hxutil::OpenFile file;
  bool used = false;  // since the last tick
  void close() {
    if (file.fd >= 0) ::close(file.fd);
    *this = KeptFile{};
  }
};
struct KeptVaultcases {
  std::array<KeptVaultcase, 4> slots;
  std::array<KeptFile, 4> files;
  size_t nextFile = 0;
  ~KeptVaultcases() {
    for (KeptVaultcase& k : slots) {
      if (k.fd >= 0) ::close(k.fd);
    }
    for (KeptFile& f : files) f.close();
  }
};
thread_local KeptVaultcases kept;

void dropUnusedVaultcases() {
  for (KeptVaultcase& k : kept.slots) {
    if (k.fd >= 0 && !k.used && !k.busy) {
      ::close(k.fd);
      k = KeptVaultcase{};
    }
    k.used = false;
  }
  for (KeptFile& f : kept.files) {
    if (!f.used) f.close();
    f.used = false;
  }
}

KeptFile* findKeptFile(const hxutil::FileInfo& now) {
  for (KeptFile& f : kept.files) {
    const hxutil::FileInfo& was = f.file.status;
    if (f.file.fd < 0 || was.dev != now.dev || was.ino != now.ino) continue;
    if (was.mode == now.mode && was.uid == now.uid && was.gid == now.gid) return &f;
    f.close();
    return nullptr;
  }
  return nullptr;
}

void keepFile(const hxutil::OpenFile& opened) {
  KeptFile* slot = nullptr;
  for (KeptFile& f : kept.files) {
    if (f.file.fd < 0) {
      slot = &f;
      break;
    }
  }
  if (slot == nullptr) {
    slot = &kept.files[kept.nextFile];
    kept.nextFile = (kept.nextFile + 1) % kept.files.size();
    slot->close();
  }
  *slot = KeptFile{opened, true};
}

}  // namespace

void keepVaultcasesOnIoThreads() { hxutil::setIoThreadTick(dropUnusedVaultcases); }

namespace {

// A name that stands for one entry directly inside a directory.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

VaultcaseHandle::VaultcaseHandle(std::string text, hxutil::FileSystem& f)
    : f_(&f), text_(std::move(text)), metaPath_(metadataDir(text_)) {}

VaultcaseHandle::VaultcaseHandle(VaultcaseHandle&& o) noexcept
    : f_(o.f_),
      text_(std::move(o.text_)),
      metaPath_(std::move(o.metaPath_)),
      id_(std::move(o.id_)),
      vcFd_(o.vcFd_),
      kept_(o.kept_),
      vcErr_(o.vcErr_),
      owner_(o.owner_),
      metaSought_(o.metaSought_),
      metaFd_(o.metaFd_),
      metaErr_(o.metaErr_),
      metaIsFile_(o.metaIsFile_),
      meta_(std::move(o.meta_)),
      key_(std::move(o.key_)) {
  o.vcFd_ = -1;
  o.kept_ = -1;
  o.metaFd_ = -1;
}

VaultcaseHandle::~VaultcaseHandle() { releaseVaultcaseDir(); }

void VaultcaseHandle::releaseVaultcaseDir() {
  if (kept_ >= 0) {
    kept.slots[static_cast<size_t>(kept_)].busy = false;
  } else if (vcFd_ >= 0) {
    // Only read through: nothing to lose, so not a call of the seam.
    ::close(vcFd_);
  }
  kept_ = -1;
  vcFd_ = -1;
}

VaultcaseHandle VaultcaseHandle::open(std::string text, hxutil::FileSystem& f) {
  VaultcaseHandle vc(std::move(text), f);
  // Every file of the vaultcase cuts to the same text for the key lookup.
  if (anyEncryptionKeys()) vc.key_ = findEncryptionKey(idFilePath(vc.text_));
  const bool keep = hxutil::onIoThread();
  if (keep && vc.takeKept()) return vc;
  auto [fd, err] = f.openDirectory(vc.text_);
  vc.adoptVaultcaseDir(fd >= 0 ? fd : -1);
  if (fd < 0) {
    vc.vcErr_ = err.code();
    vc.holdMetadata(-1, err.code());
  } else if (keep && vc.id_.byInode) {
    vc.keepOpened();
  }
  return vc;
}

bool VaultcaseHandle::takeKept() {
  bool any = false;
  for (const KeptVaultcase& k : kept.slots) any = any || (k.fd >= 0 && !k.busy);
  if (!any) return false;
  auto [info, err] = f_->stat(text_);
  // Anything but a directory is left to the open, which reports it.
  if (err || !S_ISDIR(info.mode)) return false;
  for (size_t i = 0; i < kept.slots.size(); ++i) {
    KeptVaultcase& k = kept.slots[i];
    if (k.fd < 0 || k.busy || k.dev != info.dev || k.ino != info.ino) continue;
    k.used = true;
    k.busy = true;
    vcFd_ = k.fd;
    kept_ = static_cast<int>(i);
    takeIdentity(info);
    return true;
  }
  return false;
}

void VaultcaseHandle::keepOpened() {
  size_t slot = kept.slots.size();
  for (size_t i = 0; i < kept.slots.size(); ++i) {
    const KeptVaultcase& k = kept.slots[i];
    if (k.fd < 0) {
      slot = i;
      break;
    }
    if (!k.busy && !k.used && slot == kept.slots.size()) slot = i;
  }
  if (slot == kept.slots.size()) return;  // all in use: this one stays the handle's own
  KeptVaultcase& k = kept.slots[slot];
  if (k.fd >= 0) ::close(k.fd);
  k = KeptVaultcase{vcFd_, id_.dev, id_.ino, true, true};
  kept_ = static_cast<int>(slot);
}

void VaultcaseHandle::takeIdentity(const hxutil::FileInfo& info) {
  id_ = VaultcaseId{};
  id_.byInode = true;
  id_.dev = info.dev;
  id_.ino = info.ino;
  owner_ = {info.uid, info.gid};
}

void VaultcaseHandle::adoptVaultcaseDir(int fd) {
  if (vcFd_ != fd) releaseVaultcaseDir();
  vcFd_ = fd;
  vcErr_ = 0;
  id_ = VaultcaseId{};
  if (fd >= 0) {
    auto [info, err] = f_->fstat(fd, text_);
    if (!err) {
      takeIdentity(info);
      // "metadata2" is looked for on first need.
      metaSought_ = false;
      metaFd_ = -1;
      metaErr_ = 0;
      metaIsFile_ = false;
      meta_.reset();
    } else {
      // A directory that cannot be told apart is not held: every
      // operation fails as this did.
      releaseVaultcaseDir();
      vcFd_ = -1;
      vcErr_ = err.code();
      holdMetadata(-1, vcErr_);
    }
  }
  if (!id_.byInode) id_.cleaned = hxutil::cleanPath(text_);
}

void VaultcaseHandle::adoptMetadataDir(int fd) { holdMetadata(fd, 0); }

void VaultcaseHandle::holdMetadata(int fd, int err) {
  metaSought_ = true;
  metaFd_ = fd >= 0 ? fd : -1;
  metaErr_ = fd >= 0 ? 0 : err;
  metaIsFile_ = false;
  if (fd < 0 && err == ENOTDIR && vcFd_ >= 0) {
    auto [info, statErr] = f_->statAt(vcFd_, metadataName, metaPath_);
    metaIsFile_ = !statErr && S_ISREG(info.mode);
  }
  meta_ = hxutil::holdDirectory(*f_, metaFd_, metaPath_, metaErr_);
}

void VaultcaseHandle::seekMetadata() {
  if (metaSought_) return;
  if (vcFd_ < 0) return holdMetadata(-1, vcErr_ ? vcErr_ : EBADF);
  auto [fd, err] = f_->openDirectoryAt(vcFd_, metadataName, metaPath_);
  holdMetadata(fd, err.code());
}

void VaultcaseHandle::refreshMetadata() {
  // Not looked for yet: the first need finds what is there then.
  if (!metaSought_ || metaFd_ >= 0 || metaErr_ != ENOENT || vcFd_ < 0) return;
  auto [fd, err] = f_->openDirectoryAt(vcFd_, metadataName, metaPath_);
  if (fd >= 0) holdMetadata(fd, 0);
}

hxutil::MetadataDir& VaultcaseHandle::meta() {
  seekMetadata();
  return *meta_;
}

int VaultcaseHandle::metadataFd() {
  seekMetadata();
  return metaFd_;
}

bool VaultcaseHandle::metadataIsRegularFile() {
  seekMetadata();
  return metaIsFile_;
}

std::string VaultcaseHandle::metadataFilePath(const std::string& name) const {
  // The "metadata2" path is clean already: a plain name is only appended.
  if (!isPlainName(name)) return contextFilePath(text_, name);
  std::string path;
  path.reserve(metaPath_.size() + 1 + name.size());
  path.append(metaPath_).append("/").append(name);
  return path;
}

namespace {

void reserveRoomFor(off_t size) {
  if (static_cast<uint64_t>(size) > kMostUnreservedRead) {
    hxutil::reserveRoom(static_cast<size_t>(size));
  }
}

}  // namespace

hxutil::Result<std::string> VaultcaseHandle::readMetadataFile(const std::string& path,
                                                              uint64_t maxSize) {
  const size_t n = metaPath_.size();
  if (!metaSought_ && vcFd_ >= 0 && path.size() > n + 1 && path[n] == '/' &&
      path.compare(0, n, metaPath_) == 0) {
    // Only a name directly inside: anything else is refused through the
    // held directory, as it always was.
    const std::string_view name = std::string_view(path).substr(n + 1);
    if (isPlainName(name)) {
      std::string rel = metadataName;
      rel.append("/").append(name);
      if (kept_ >= 0) {
        if (auto done = readKeptFile(rel, path, maxSize)) return std::move(*done);
      } else {
        if (hxutil::reservesRoom()) {
          // Its size, to reserve; the read below settles what the file is.
          auto [now, statErr] = f_->statBeneath(vcFd_, rel, path);
          if (!statErr && S_ISREG(now.mode)) reserveRoomFor(now.size);
        }
        if (auto done = f_->readFileBeneath(vcFd_, rel, path, maxSize)) return std::move(*done);
      }
    }
  }
  return meta().readFile(path, maxSize);
}

std::optional<hxutil::Result<std::string>> VaultcaseHandle::readKeptFile(const std::string& rel,
                                                                         const std::string& path,
                                                                         uint64_t maxSize) {
  auto [now, statErr] = f_->statBeneath(vcFd_, rel, path);
  if (!statErr && S_ISREG(now.mode)) {
    if (static_cast<uint64_t>(now.size) > kMostReadOnIoThread) hxutil::beforeWaiting();
    reserveRoomFor(now.size);
    if (KeptFile* f = findKeptFile(now)) {
      f->used = true;
      return f_->readOpenFile(f->file.fd, static_cast<uint64_t>(now.size), path, maxSize);
    }
  }
  // Anything else is the open's to settle, in its own words.
  hxutil::OpenFile opened;
  auto done = f_->readFileBeneathKept(vcFd_, rel, path, maxSize, opened);
  if (opened.fd >= 0) keepFile(opened);
  return done;
}

hxutil::Result<hxutil::FileOwner> VaultcaseHandle::owner() const {
  if (vcFd_ < 0) return {{}, hxutil::Error::sys(vcErr_ ? vcErr_ : EBADF, "stat", text_)};
  return {owner_, {}};
}

hxutil::Error VaultcaseHandle::metadataError() {
  seekMetadata();
  if (metaFd_ >= 0) return {};
  return hxutil::Error::sys(metaErr_, "open", metaPath_);
}

VaultcaseLock::VaultcaseLock(VaultcaseHandle& vc, LockMode mode)
    : id_(vc.id()), hold_(lockId(id_, mode)) {
  vc.refreshMetadata();
}

VaultcaseLock::~VaultcaseLock() {
  if (hold_ == kExclusiveHold) {
    unlockVaultcase(id_);
  } else if (hxutil::ReadMostlyLock* m = findLock(id_)) {
    m->unlockShared(hold_);
  }
}

}  // namespace ostrel
