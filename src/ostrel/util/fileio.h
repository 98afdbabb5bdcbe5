// The service's file routines: whole-file read and durable write, with
// AES-GCM encryption while a registered key applies to the path.
#pragma once

#include <string>
#include <string_view>

#include "hxutil/status.h"

namespace ostrel {

// Reads a whole file and decrypts it when a key applies. Errors unchanged.
hxutil::Result<std::string> readFile(const std::string& filename);
// Encrypts when a key applies, creates (0600) or truncates, writes every
// byte, fsyncs. Errors unchanged.
hxutil::Error writeAndSync(const std::string& filename, std::string_view data);

inline constexpr const char* kShortWriteText = "Failed to write all bytes of context to file";

}  // namespace ostrel
