// The service's file routines: whole-file read and durable write, with
// AES-GCM encryption while a registered key applies to the path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hxutil/fs.h"
#include "hxutil/request.h"
#include "hxutil/status.h"
#include "ostrel/util/crypto.h"

namespace ostrel {

// Read caps for files in a metadata directory, which belongs to another user.
// The "id" file: an identifier from a JSON body or a URL, sealed.
inline constexpr uint64_t kMaxIdFileSize = hxutil::kMaxJsonBody + kNonceSize + kTagSize;
// A context file, its backups and its rollback snapshot: what an update could
// write under the body bound and keepHistory (read at each call).
uint64_t contextFileCap();

// Reads a whole regular file of at most `maxSize` bytes and decrypts it when
// a key applies. Errors unchanged; a file that is too large or not a regular
// file fails as a read error that does not say "does not exist".
hxutil::Result<std::string> readFile(const std::string& filename,
                                     uint64_t maxSize = contextFileCap());
// The same, through the caller's handle on the file's metadata directory.
hxutil::Result<std::string> readFile(hxutil::MetadataDir& dir, const std::string& filename,
                                     uint64_t maxSize = contextFileCap());
// Encrypts when a key applies, creates (0600) or truncates, writes every
// byte, fsyncs. Errors unchanged.
hxutil::Error writeAndSync(const std::string& filename, std::string_view data);

// Replaces `path` whole: writes `data` (encrypted when a key applies to
// `path`) to the fresh temporary file `tmpPath`, gives it the owner and mode
// of `keepFrom` when one is given (else it stays 0600 and ours), forces it to
// disk and renames it over `path`. The temporary file is removed on failure.
// The caller forces the directory to disk.
hxutil::Error replaceAndSync(const std::string& path, const std::string& tmpPath,
                             std::string_view data, const hxutil::FileInfo* keepFrom);
// The same, every call on the two names going through `dir`, the handle on
// their metadata directory.
hxutil::Error replaceAndSync(hxutil::MetadataDir& dir, const std::string& path,
                             const std::string& tmpPath, std::string_view data,
                             const hxutil::FileInfo* keepFrom);

inline constexpr const char* kShortWriteText = "Failed to write all bytes of context to file";

}  // namespace ostrel
