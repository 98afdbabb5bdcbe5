// The identifier store: the vaultcase identifier file "id".
#include "ostrel/identity.h"

#include <mutex>
#include <string>
#include <string_view>

#include "hxutil/fs.h"
#include "hxutil/paths.h"
#include "ostrel/layout.h"
#include "ostrel/util/fileio.h"

namespace ostrel {

namespace {

// Serialises identifier replacements across the whole process. The
// vaultcase lock already covers requests that spell a path the same way
// once cleaned; this also covers spellings it cannot relate (a link to the
// vaultcase directory), which would otherwise share the temporary file.
// Comes after the vaultcase lock and before the key-registry lock.
std::mutex idWriteLock;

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

// Removes Unicode White_Space from both ends of a UTF-8 text.
std::string trimUnicodeSpace(const std::string& s) {
  std::string_view v(s);
  while (size_t n = spaceAtFront(v)) v.remove_prefix(n);
  while (size_t n = spaceAtBack(v)) v.remove_suffix(n);
  return std::string(v);
}

}  // namespace

hxutil::Result<std::string> readVaultcaseID(const std::string& vcPath) {
  auto [content, err] = readFile(idFilePath(vcPath), kMaxIdFileSize);
  if (err) return {"", err};
  return {trimUnicodeSpace(content), {}};
}

hxutil::Error writeVaultcaseID(const std::string& vcPath, std::string_view id) {
  std::lock_guard<std::mutex> guard(idWriteLock);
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
