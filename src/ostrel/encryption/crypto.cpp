/*
 * Seals and opens AES-GCM envelopes through OpenSSL EVP, picking AES-128, 192 or 256 from the key
 * length, and wraps them for file I/O so that data passes through untouched when no key was found.
 * Sealing writes the nonce, ciphertext and tag into one buffer taken from the large-buffer pool.
 * Opening reads the same layout back and releases plaintext only after the tag verifies. Both
 * cipher calls hold a StackBurner, so the stack is overwritten on every return path.
 */
#include "ostrel/encryption/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "hxutil/large_buffers.h"
#include "ostrel/encryption/keys.h"

namespace ostrel {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest queued OpenSSL error and clears the rest, so a later failure does not report a
// stale reason; ERR_error_string_n truncates to the buffer and ends it with a NUL.
std::string opensslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A 24-byte key selects AES-192-GCM; any other length, say 20, fails here before a context is
// made.
hxutil::Result<const EVP_CIPHER*> cipherFor(std::string_view key) {
  switch (key.size()) {
    case 16: return {EVP_aes_128_gcm(), {}};
    case 24: return {EVP_aes_192_gcm(), {}};
    case 32: return {EVP_aes_256_gcm(), {}};
    default:
      return {nullptr, hxutil::Error::msg("crypto/aes: invalid key size " + std::to_string(key.size()))};
  }
}

hxutil::Error cipherError(const char* step) {
  return hxutil::Error::msg(std::string("cipher: ") + step + ": " + opensslReason());
}

// EVP lengths are ints: feed large buffers in slices.
constexpr size_t kSlice = size_t{1} << 30;

// The cipher's routines leave key material (AES-256's first two round keys
// are the key itself) in stack slots below their caller, where a later
// request's frames may not overwrite it for a long time. Overwriting that
// much stack once the cipher is done keeps the key out of freed memory.
[[gnu::noinline]] void burnStack() {
  unsigned char scratch[48 * 1024];
  OPENSSL_cleanse(scratch, sizeof scratch);
}

// Burns the stack when the enclosing call returns, however it returns.
struct StackBurner {
  StackBurner() = default;
  StackBurner(const StackBurner&) = delete;
  StackBurner& operator=(const StackBurner&) = delete;
  ~StackBurner() { burnStack(); }
};

}  // namespace

hxutil::Result<std::string> sealEnvelope(std::string_view key, std::string_view plaintext) {
  const StackBurner burnOnReturn;
  auto [cipher, keyErr] = cipherFor(key);
  if (keyErr) return {{}, keyErr};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return {{}, cipherError("new context")};
  // The first init sets only the cipher, so the nonce length can be fixed at 12 before the key and
  // nonce arrive in the second init.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return {{}, cipherError("gcm setup")};
  }
  // A 100-byte plaintext gives 12 + 100 + 16 = 128 bytes; the random nonce fills the front.
  std::string out = hxutil::takeLargeBuffer(kNonceSize + plaintext.size() + kTagSize);
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return {{}, hxutil::Error::msg("crypto/rand: " + opensslReason())};
  }
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1) {
    return {{}, cipherError("gcm setup")};
  }
  unsigned char* dst = nonce + kNonceSize;
  const auto* src = reinterpret_cast<const unsigned char*>(plaintext.data());
  size_t left = plaintext.size();
  // A 3 GiB input runs three updates of 1 GiB each, since EVP takes int lengths.
  while (left > 0) {
    int chunk = static_cast<int>(std::min(left, kSlice));
    int outLen = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst, &outLen, src, chunk) != 1) return {{}, cipherError("seal")};
    dst += outLen;
    src += chunk;
    left -= static_cast<size_t>(chunk);
  }
  int finalLen = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst, &finalLen) != 1) return {{}, cipherError("seal")};
  dst += finalLen;
  // The tag lands right after the ciphertext and whatever Final wrote, completing the envelope.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst) != 1) {
    return {{}, cipherError("seal")};
  }
  return {std::move(out), {}};
}

hxutil::Result<std::string> openEnvelope(std::string_view key, std::string_view envelope) {
  const StackBurner burnOnReturn;
  auto [cipher, keyErr] = cipherFor(key);
  if (keyErr) return {{}, keyErr};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return {{}, cipherError("new context")};
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return {{}, cipherError("gcm setup")};
  }
  const hxutil::Error authFailed = hxutil::Error::msg(kAuthFailedText);
  // Anything under 28 bytes cannot hold a nonce and a tag, so it is reported exactly like
  // tampering; an empty plaintext seals to exactly 28 bytes.
  if (envelope.size() < kNonceSize + kTagSize) return {{}, authFailed};
  const auto* nonce = reinterpret_cast<const unsigned char*>(envelope.data());
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1) {
    return {{}, cipherError("gcm setup")};
  }
  // The ciphertext length is n; the last 16 bytes are the tag.
  const size_t n = envelope.size() - kNonceSize - kTagSize;
  std::string plain = hxutil::takeLargeBuffer(n);
  plain.resize(n);
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  const unsigned char* src = nonce + kNonceSize;
  size_t left = n;
  while (left > 0) {
    int chunk = static_cast<int>(std::min(left, kSlice));
    int outLen = 0;
    if (EVP_DecryptUpdate(ctx.get(), dst, &outLen, src, chunk) != 1) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return {{}, authFailed};
    }
    dst += outLen;
    src += chunk;
    left -= static_cast<size_t>(chunk);
  }
  unsigned char tag[kTagSize];
  // The ctrl call takes a non-const pointer, and the envelope is const, so the tag is copied out
  // first.
  std::memcpy(tag, src, kTagSize);
  int finalLen = 0;
  // GCM checks the tag only here, after every byte has already been decrypted into `plain`, which
  // is why a failure wipes it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst, &finalLen) != 1) {
    ERR_clear_error();
    // Nothing unauthenticated leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    return {{}, authFailed};
  }
  return {std::move(plain), {}};
}

hxutil::Result<std::string_view> bytesToStore(const FoundKey& k, std::string_view data,
                                              std::string& sealed) {
  // With no key, the view is of the caller's own data and `sealed` stays empty.
  if (!k.found) return {data, {}};
  auto [envelope, err] = sealEnvelope(k.key.bytes(), data);
  if (err) return {{}, err};
  sealed = std::move(envelope);
  // The returned view points into `sealed`, so the caller must keep `sealed` alive while using it.
  return {sealed, {}};
}

hxutil::Result<std::string> decryptData(const FoundKey& k, std::string data) {
  if (!k.found) return {std::move(data), {}};
  auto opened = openEnvelope(k.key.bytes(), data);
  // The input buffer goes back to the pool whether or not the open succeeded; `opened` holds its
  // own copy.
  hxutil::giveLargeBuffer(std::move(data));
  return opened;
}

}  // namespace ostrel
