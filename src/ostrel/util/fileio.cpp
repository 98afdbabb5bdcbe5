#include "ostrel/util/fileio.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "hxutil/fs.h"
#include "hxutil/paths.h"
#include "ostrel/options.h"
#include "ostrel/util/crypto.h"

namespace ostrel {

uint64_t contextFileCap() {
  // Each body byte becomes at most six bytes of JSON (\u00xx, \ufffd); each
  // entry adds a tab, two quotes, a comma and a line feed; the file adds its
  // brackets, a line feed and the cipher envelope.
  constexpr uint64_t kPerEntry = 6 * uint64_t{hxutil::kMaxContextBody} + 5;
  constexpr uint64_t kPerFile = 3 + kNonceSize + kTagSize;
  const uint64_t k = static_cast<uint64_t>(std::max<int64_t>(options().keepHistory, 1));
  if (k > (hxutil::FileSystem::kNoSizeLimit - kPerFile) / kPerEntry) {
    return hxutil::FileSystem::kNoSizeLimit;
  }
  return k * kPerEntry + kPerFile;
}

hxutil::Result<std::string> readFile(const std::string& filename, uint64_t maxSize) {
  auto [content, err] = hxutil::fs().readFile(filename, maxSize);
  if (err) return {{}, err};
  return decryptData(filename, std::move(content));
}

hxutil::Result<std::string> readFile(hxutil::MetadataDir& dir, const std::string& filename,
                                     uint64_t maxSize) {
  auto [content, err] = dir.readFile(filename, maxSize);
  if (err) return {{}, err};
  return decryptData(filename, std::move(content));
}

hxutil::Error writeAndSync(const std::string& filename, std::string_view data) {
  // Encrypt before the file is opened, so a cipher failure leaves an
  // existing file as it was.
  auto [prepared, err] = encryptData(filename, data);
  if (err) return err;
  return hxutil::writeFileSynced(filename, prepared, 0600, kShortWriteText);
}

hxutil::Error replaceAndSync(const std::string& path, const std::string& tmpPath,
                             std::string_view data, const hxutil::FileInfo* keepFrom) {
  auto dir = hxutil::fs().openMetadataDir(hxutil::dirPath(path));
  return replaceAndSync(*dir, path, tmpPath, data, keepFrom);
}

hxutil::Error replaceAndSync(hxutil::MetadataDir& dir, const std::string& path,
                             const std::string& tmpPath, std::string_view data,
                             const hxutil::FileInfo* keepFrom) {
  hxutil::FileSystem& fs = hxutil::fs();
  // Encrypted before anything is created, so a cipher failure touches nothing.
  auto [prepared, encErr] = encryptData(path, data);
  if (encErr) return encErr;

  // A leftover of an interrupted replacement may carry another mode: it is
  // removed and the file made afresh.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL;
  hxutil::Result<int> opened = dir.open(tmpPath, kCreate, 0600);
  if (opened.err.code() == EEXIST) {
    if (auto err = dir.remove(tmpPath); err && !err.isNotExist()) return err;
    opened = dir.open(tmpPath, kCreate, 0600);
  }
  if (opened.err) return opened.err;
  const int fd = opened.value;

  hxutil::Error err;
  std::string_view rest = prepared;
  while (!err && !rest.empty()) {
    auto [n, werr] = fs.write(fd, tmpPath, rest);
    if (werr) {
      err = werr;
    } else if (n == 0) {
      err = hxutil::Error::msg(kShortWriteText);
    } else {
      rest.remove_prefix(n);
    }
  }
  if (!err && keepFrom != nullptr) {
    auto [fresh, lerr] = dir.lstat(tmpPath);
    err = lerr;
    if (!err && (fresh.uid != keepFrom->uid || fresh.gid != keepFrom->gid)) {
      err = dir.chown(tmpPath, keepFrom->uid, keepFrom->gid);
    }
    // After the chown, which may clear set-id bits; also undoes the umask.
    if (!err) err = dir.chmod(tmpPath, keepFrom->mode & 07777);
  }
  // Owner and mode are forced to disk with the data.
  if (!err) err = fs.fsync(fd, tmpPath);
  (void)fs.close(fd, tmpPath);  // the data is on disk; the close adds nothing
  if (!err) err = dir.rename(tmpPath, path);
  if (err) {
    (void)dir.remove(tmpPath);  // best effort; the first error is the one to report
    return err;
  }
  return {};
}

}  // namespace ostrel
