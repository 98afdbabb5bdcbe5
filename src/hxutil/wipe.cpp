/*
 * Resizes to full capacity so the cleanse reaches every byte, then clears.
 */
#include "hxutil/wipe.h"

#include <openssl/crypto.h>

namespace hxutil {

void wipeString(std::string& s) {
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace hxutil
