#include "ostrel/encryption/fileio.h"

#include <algorithm>

#include "hxutil/fs/durable_write.h"
#include "hxutil/fs/fs.h"
#include "hxutil/large_buffers.h"
#include "hxutil/paths.h"
#include "ostrel/limits.h"
#include "ostrel/options.h"
#include "ostrel/encryption/crypto.h"
#include "ostrel/store/vaultcase.h"

namespace ostrel {

uint64_t contextFileCap() {
  // Each body byte becomes at most six bytes of JSON (\u00xx, \ufffd); each
  // entry adds a tab, two quotes, a comma and a line feed; the file adds its
  // brackets, a line feed and the cipher envelope.
  constexpr uint64_t kPerEntry = 6 * uint64_t{kMaxContextBody} + 5;
  constexpr uint64_t kPerFile = 3 + kNonceSize + kTagSize;
  const uint64_t k = static_cast<uint64_t>(std::max<int64_t>(options().keepHistory, 1));
  if (k > (hxutil::FileSystem::kNoSizeLimit - kPerFile) / kPerEntry) {
    return hxutil::FileSystem::kNoSizeLimit;
  }
  return k * kPerEntry + kPerFile;
}

hxutil::Result<std::string> readFile(VaultcaseHandle& vc, const std::string& path,
                                     uint64_t maxSize) {
  auto [content, err] = vc.readMetadataFile(path, maxSize);
  if (err) return {{}, err};
  return decryptData(vc.key(), std::move(content));
}

hxutil::ReplaceResult writeAndSync(VaultcaseHandle& vc, const std::string& path,
                                     std::string_view data, hxutil::ReplaceOptions options) {
  std::string sealed;
  auto [prepared, err] = bytesToStore(vc.key(), data, sealed);
  if (err) return {err, hxutil::ReplaceStep::Prepare, {}};
  options.shortWriteText = kShortWriteText;
  if (options.dir == nullptr) options.dir = &vc.meta();
  hxutil::ReplaceResult done = hxutil::replaceFileDurably(path, prepared, options);
  hxutil::giveLargeBuffer(std::move(sealed));
  return done;
}

}  // namespace ostrel
