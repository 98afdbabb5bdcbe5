// The identifier store: the vaultcase identifier file "id".
#include "ostrel/identity.h"

#include <string>
#include <string_view>

#include "hxutil/fs.h"
#include "hxutil/paths.h"
#include "hxutil/utf8.h"
#include "ostrel/layout.h"
#include "ostrel/lock_order.h"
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

hxutil::Error writeVaultcaseID(const std::string& vcPath, std::string_view id) {
  hxutil::MutexLock guard(idWriteLock);
  const std::string metaDir = metadataDir(vcPath);
  const std::string idPath = idFilePath(vcPath);
  const std::string tmpPath = hxutil::joinPath({metaDir, kIdTempName});

  // An existing regular file hands its mode and owner to its replacement; a
  // missing file, or a link (replaced, never followed), gives a new file of
  // ours with 0600.
  return replaceAndSync(idPath, id,
                        {.tmpPath = tmpPath, .keep = hxutil::KeepOwnerAndMode::FromTarget});
}

}  // namespace ostrel
