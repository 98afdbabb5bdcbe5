// The vaultcase a request opened, and the per-vaultcase locks.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hxutil/fs/fs.h"
#include "hxutil/status.h"
#include "ostrel/encryption/keys.h"

namespace ostrel {

// Which vaultcase a directory is: its device and inode, so that "/srv/vc",
// "/srv/vc/", a relative spelling and a link to it are one vaultcase. While
// nothing exists at the path, the cleaned text stands in. Locks go by the
// identity of the directory a request holds; every text shown keeps the
// caller's spelling.
struct VaultcaseId {
  bool byInode = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string cleaned;  // only when !byInode

  auto operator<=>(const VaultcaseId&) const = default;
};
// The identity of what a text names now (one stat, following links): only
// to tell whether two journal entries name one vaultcase, never to pick a
// lock.
VaultcaseId identityOfPath(const std::string& path);

// One lock per vaultcase identity, created on first use: VaultcaseLock
// takes it exclusively, or shared by requests that only read the
// vaultcase's files, while any exclusive holder still excludes them all
// (waiting writers go first). A hold is released with the identity it was
// taken under: the directory may appear (or be replaced) while it is held.
// unlockVaultcase releases an exclusive hold; an identity that was never
// locked: no effect.
void unlockVaultcase(const VaultcaseId& id);

enum class LockMode { Exclusive, Shared };


// The vaultcase one request works on: the directory its text named when
// the request opened it, and its "metadata2" once needed, both held until
// the request ends. The lock, the owner, the key and every file operation
// go by them, so a name swapped along the text afterwards changes nothing;
// the text is kept for error texts, log lines, journal keys and the key
// registry. Used by one thread at a time.
class VaultcaseHandle {
 public:
  // Opens the text once (links in it are followed, as the caller wrote
  // them) and looks the key up once; "metadata2" is opened inside it,
  // without following a link, on first need. Never fails: what could not
  // be opened fails each later operation on its own path, with the errno
  // of that open.
  static VaultcaseHandle open(std::string text, hxutil::FileSystem& f = hxutil::fs());
  VaultcaseHandle(VaultcaseHandle&& other) noexcept;
  VaultcaseHandle& operator=(VaultcaseHandle&&) = delete;
  VaultcaseHandle(const VaultcaseHandle&) = delete;
  VaultcaseHandle& operator=(const VaultcaseHandle&) = delete;
  ~VaultcaseHandle();

  const std::string& text() const { return text_; }
  // The held directory's device and inode; the cleaned text when none.
  const VaultcaseId& id() const { return id_; }
  // The held directory's owner; else "stat <text>: <reason>".
  hxutil::Result<hxutil::FileOwner> owner() const;
  int vaultcaseFd() const { return vcFd_; }
  // The calls on "metadata2"'s entries, by their full paths. This and the
  // three below open "metadata2" when it has not been looked for yet.
  hxutil::MetadataDir& meta();
  int metadataFd();
  // Why "metadata2" is not held ("open <text>/metadata2: ..."); none when it is.
  hxutil::Error metadataError();
  // "metadata2" could not be held because it is a regular file.
  bool metadataIsRegularFile();
  const std::string& metadataPath() const { return metaPath_; }
  // The path of `name` inside "metadata2", as contextFilePath(text(), name)
  // spells it.
  std::string metadataFilePath(const std::string& name) const;
  // Reads the entry `path` of "metadata2" as meta().readFile does. Until
  // "metadata2" is looked for, one open from the vaultcase that follows no
  // link settles a read that finds the file or finds nothing, and
  // "metadata2" stays unopened; anything else is read through it.
  hxutil::Result<std::string> readMetadataFile(const std::string& path, uint64_t maxSize);
  // Tries "metadata2" again when it was missing: an initialisation may have
  // made it while this request waited for the lock.
  void refreshMetadata();
  // Initialisation: the vaultcase directory it made (its "metadata2" not
  // looked for yet), and the "metadata2" it made.
  void adoptVaultcaseDir(int fd);
  void adoptMetadataDir(int fd);
  const FoundKey& key() const { return key_; }

 private:
  VaultcaseHandle(std::string text, hxutil::FileSystem& f);
  bool takeKept();
  // The identity and owner of the directory held, from its status.
  void takeIdentity(const hxutil::FileInfo& info);
  void keepOpened();
  // readMetadataFile's one open from a kept vaultcase, through the files
  // the thread keeps open.
  std::optional<hxutil::Result<std::string>> readKeptFile(const std::string& rel,
                                                          const std::string& path,
                                                          uint64_t maxSize);
  void releaseVaultcaseDir();
  void holdMetadata(int fd, int err);
  void seekMetadata();

  hxutil::FileSystem* f_;
  std::string text_;
  std::string metaPath_;
  VaultcaseId id_;
  int vcFd_ = -1;
  int kept_ = -1;  // the I/O thread's kept slot that vcFd_ belongs to
  int vcErr_ = 0;
  hxutil::FileOwner owner_{};
  bool metaSought_ = false;  // the fields below tell what was found
  int metaFd_ = -1;          // owned by meta_
  int metaErr_ = 0;
  bool metaIsFile_ = false;
  std::unique_ptr<hxutil::MetadataDir> meta_;
  FoundKey key_;
};

// On the HTTP server's I/O threads, requests keep the vaultcases they open
// for the next requests there, for a moment (see vaultcase.cpp). Called once,
// before serving.
void keepVaultcasesOnIoThreads();

class VaultcaseLock {
 public:
  ~VaultcaseLock();
  VaultcaseLock(const VaultcaseLock&) = delete;
  VaultcaseLock& operator=(const VaultcaseLock&) = delete;

  // The vaultcase the handle holds (never a text); then looks again for a
  // "metadata2" that was missing.
  explicit VaultcaseLock(VaultcaseHandle& vc, LockMode mode = LockMode::Exclusive);

  const VaultcaseId& id() const { return id_; }

 private:
  VaultcaseId id_;
  int hold_;  // which kind of hold, to release it the same way
};

}  // namespace ostrel
