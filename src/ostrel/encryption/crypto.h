// AES-GCM envelopes: nonce (12 bytes) | ciphertext | tag (16 bytes), no
// additional data, the key used directly (16, 24 or 32 bytes).
#pragma once

#include <string>
#include <string_view>

#include "hxutil/status.h"
#include "ostrel/encryption/keys.h"

namespace ostrel {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr const char* kAuthFailedText = "cipher: message authentication failed";

// Seals `plaintext` under `key` with a fresh random nonce.
hxutil::Result<std::string> sealEnvelope(std::string_view key, std::string_view plaintext);
// Opens an envelope; anything that does not authenticate (short data
// included) fails with kAuthFailedText.
hxutil::Result<std::string> openEnvelope(std::string_view key, std::string_view envelope);

// The bytes to store for `data` under `key`: `data` itself when no key was
// found, so a large plain file is never copied; else `data` sealed into
// `sealed`, which the returned view then points into. Errors unchanged.
hxutil::Result<std::string_view> bytesToStore(const FoundKey& key, std::string_view data,
                                              std::string& sealed);
// `data` opened with `key`, or unchanged when no key was found.
hxutil::Result<std::string> decryptData(const FoundKey& key, std::string data);

}  // namespace ostrel
