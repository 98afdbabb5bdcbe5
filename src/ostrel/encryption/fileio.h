// The service's file routines: whole-file read and durable replacement of a
// vaultcase's metadata files, with AES-GCM encryption while a registered key
// applies to the vaultcase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hxutil/fs/durable_write.h"
#include "hxutil/fs/fs.h"
#include "hxutil/http/request.h"
#include "hxutil/status.h"
#include "ostrel/encryption/crypto.h"

namespace ostrel {

// Read caps for files in a metadata directory, which belongs to another user.
// The "id" file: an identifier from a JSON body or a URL, sealed.
inline constexpr uint64_t kMaxIdFileSize = hxutil::kMaxJsonBody + kNonceSize + kTagSize;
// A context file, its backups and its rollback snapshot: what an update could
// write under the body bound and keepHistory (read at each call).
uint64_t contextFileCap();

class VaultcaseHandle;

// Reads the entry `path` of the vaultcase's held "metadata2", a whole
// regular file of at most `maxSize` bytes, and decrypts it under the
// handle's key. Errors unchanged; a file that is too large or not a regular
// file (whatever its number of links) fails as a read error that does not
// say "does not exist".
hxutil::Result<std::string> readFile(VaultcaseHandle& vc, const std::string& path,
                                     uint64_t maxSize = contextFileCap());
// Replaces the entry `path` of the held "metadata2" (of options.dir when
// set: the directory an init builds) whole through
// hxutil::replaceFileDurably with `options`, the bytes encrypted first under
// the handle's key (a cipher failure touches nothing). A write that makes no
// progress fails with kShortWriteText. The full result, for callers that
// give the file an owner.
hxutil::ReplaceResult writeAndSync(VaultcaseHandle& vc, const std::string& path,
                                     std::string_view data, hxutil::ReplaceOptions options);

inline constexpr const char* kShortWriteText = "Failed to write all bytes of context to file";

}  // namespace ostrel
