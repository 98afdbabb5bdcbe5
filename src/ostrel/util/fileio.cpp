#include "ostrel/util/fileio.h"

#include "hxutil/fs.h"
#include "ostrel/util/crypto.h"

namespace ostrel {

hxutil::Result<std::string> readFile(const std::string& filename) {
  auto [content, err] = hxutil::fs().readFile(filename);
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

}  // namespace ostrel
