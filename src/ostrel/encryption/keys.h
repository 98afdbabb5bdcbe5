// The in-memory key registry: vaultcase path text -> raw AES key bytes,
// filled and emptied only by the "/encrypt" routes and never stored.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "hxutil/thread_annotations.h"
#include "ostrel/lock_order.h"

namespace ostrel {

// Key bytes that are wiped from memory when the holder goes away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  const std::string& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  // Overwrites the bytes and empties the holder.
  void wipe();

 private:
  std::string bytes_;
};

// The registry, guarded by encryptionLock (lock_order.h). Change it only
// through setEncryptionKey / removeEncryptionKey / clearEncryptionKeys, which
// keep the compiled expressions current.
extern std::map<std::string, SecretBytes> encryptionKeys GUARDED_BY(encryptionLock);

// Registers (or replaces, wiping the old bytes) the key under `vcPath`.
void setEncryptionKey(const std::string& vcPath, std::string_view key) EXCLUDES(encryptionLock);
// Withdraws and wipes the key under exactly `vcPath`; none: no effect.
void removeEncryptionKey(const std::string& vcPath) EXCLUDES(encryptionLock);
// Empties the registry (start-up, tests).
void clearEncryptionKeys() EXCLUDES(encryptionLock);

struct FoundKey {
  SecretBytes key;
  bool found = false;
};

// The key that applies to `filename`: the path is cut before its
// "metadata2" element, then compared exactly with the registered texts and
// otherwise searched with each text read as an unanchored expression; among
// several matching expressions the longest text wins, ties in byte order.
FoundKey findEncryptionKey(const std::string& filename) EXCLUDES(encryptionLock);

// Whether any key is registered: with none, a lookup finds nothing, and its
// caller need not build the path to look up.
bool anyEncryptionKeys();

}  // namespace ostrel
