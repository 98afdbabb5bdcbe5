// The service's file routines: whole-file read and durable write, with
// AES-GCM encryption while a registered key applies to the path.
#pragma once

#include <string>
#include <string_view>

#include "hxutil/fs.h"
#include "hxutil/status.h"

namespace ostrel {

// Reads a whole file and decrypts it when a key applies. Errors unchanged.
hxutil::Result<std::string> readFile(const std::string& filename);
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

inline constexpr const char* kShortWriteText = "Failed to write all bytes of context to file";

}  // namespace ostrel
