/*
 * Tests the AES-GCM envelope and the key registry around it. sealEnvelope and openEnvelope must
 * round-trip for each key size. Every input that does not authenticate must fail with one message.
 * Other key sizes are refused by both calls, and a fixed vector must open. bytesToStore and
 * decryptData must then follow whichever key findEncryptionKey returns for a path as that key is
 * set, replaced and removed.
 */
#include "ostrel/encryption/crypto.h"

#include <gtest/gtest.h>

#include "ostrel/encryption/keys.h"

namespace {

const std::string kKey16(16, 'k');
const std::string kKey24(24, 'l');
const std::string kKey32(32, 'm');

TEST(EnvelopeTest, SealsWithFreshNonceAndOpens) {
  for (const std::string& key : {kKey16, kKey24, kKey32}) {
    // The plaintexts cover empty input, short text with control characters, and 100000 NUL bytes.
    for (const std::string& plain : {std::string(), std::string("[\n\t\"a\"\n]"), std::string(100000, '\0')}) {
      auto [a, errA] = ostrel::sealEnvelope(key, plain);
      auto [b, errB] = ostrel::sealEnvelope(key, plain);
      ASSERT_FALSE(errA) << errA.text();
      ASSERT_FALSE(errB);
      // An envelope is a 12-byte nonce, a ciphertext as long as the plaintext, and a 16-byte tag,
      // as the known-answer test lays it out; the 100000-byte plaintext seals to 100028 bytes.
      EXPECT_EQ(a.size(), plain.size() + 28);
      // Two seals with the same key and plaintext must start with different nonces, even for the
      // empty plaintext.
      EXPECT_NE(a.substr(0, 12), b.substr(0, 12)) << "nonce reused";
      EXPECT_NE(a, b);
      auto [opened, openErr] = ostrel::openEnvelope(key, a);
      ASSERT_FALSE(openErr) << openErr.text();
      EXPECT_EQ(opened, plain);
    }
  }
}

TEST(EnvelopeTest, AnythingThatDoesNotAuthenticateFails) {
  auto [sealed, err] = ostrel::sealEnvelope(kKey32, "secret context");
  ASSERT_FALSE(err);
  std::string flipped = sealed;
  // "secret context" is 14 bytes, so byte 14 is the third ciphertext byte, just past the 12-byte
  // nonce.
  flipped[14] ^= 1;
  std::string badTag = sealed;
  // The last byte belongs to the 16-byte tag.
  badTag.back() ^= 0x80;
  // The 27-byte and empty inputs are shorter than nonce plus tag, yet they must report the same
  // authentication failure rather than a length error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(32, 'x'), sealed},          // wrong key
      {kKey32, flipped},                       // damaged ciphertext
      {kKey32, badTag},                        // damaged tag
      {kKey32, "[\"plain text\"]"},            // written without a key
      {kKey32, std::string(27, 'a')},          // shorter than nonce + tag
      {kKey32, ""},
  };
  for (const auto& [key, data] : cases) {
    auto [plain, openErr] = ostrel::openEnvelope(key, data);
    ASSERT_TRUE(openErr);
    // Every case gives this single message and an empty plaintext, whatever part of the input was
    // wrong.
    EXPECT_EQ(openErr.text(), "cipher: message authentication failed");
    EXPECT_TRUE(plain.empty());
  }
}

TEST(EnvelopeTest, KeyOfAnotherSizeIsRejected) {
  // The sizes sit around the accepted 16, 24 and 32 bytes. The 40-byte input to openEnvelope
  // clears the 28-byte minimum, so only the key size can make it fail.
  for (size_t n : {0, 7, 15, 17, 33, 64}) {
    std::string key(n, 'k');
    auto [sealed, err] = ostrel::sealEnvelope(key, "x");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "crypto/aes: invalid key size " + std::to_string(n));
    auto [plain, openErr] = ostrel::openEnvelope(key, std::string(40, 'a'));
    ASSERT_TRUE(openErr);
    EXPECT_EQ(openErr.text(), "crypto/aes: invalid key size " + std::to_string(n));
  }
}

TEST(EnvelopeTest, KnownAnswer) {
  // NIST GCM test case 2 (AES-128, zero key, zero nonce, 16 zero bytes).
  const std::string key(16, '\0');
  // The envelope is built by hand as 12 zero nonce bytes, then the ciphertext, then the tag.
  std::string envelope(12, '\0');
  const unsigned char ct[] = {0x03, 0x88, 0xda, 0xce, 0x60, 0xb6, 0xa3, 0x92, 0xf3, 0x28, 0xc2, 0xb9, 0x71, 0xb2, 0xfe, 0x78};
  const unsigned char tag[] = {0xab, 0x6e, 0x47, 0xd4, 0x2c, 0xec, 0x13, 0xbd, 0xf5, 0x3a, 0x67, 0xb2, 0x12, 0x57, 0xbd, 0xdf};
  envelope.append(reinterpret_cast<const char*>(ct), sizeof ct);
  envelope.append(reinterpret_cast<const char*>(tag), sizeof tag);
  auto [plain, err] = ostrel::openEnvelope(key, envelope);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(plain, std::string(16, '\0'));
}

// The key a file's path finds in the registry decides how its bytes are
// stored and read back.
TEST(EncryptDataTest, FollowsTheRegistry) {
  // With no key registered, bytesToStore returns a view of data itself, and buffer is left unused.
  ostrel::clearEncryptionKeys();
  const std::string file = "/srv/crypto/vc/metadata2/orders";
  // The key is looked up on each call, so every later registry change is seen.
  auto keyNow = [&] { return ostrel::findEncryptionKey(file); };
  const std::string data = "data";
  std::string buffer;
  auto [plain, err] = ostrel::bytesToStore(keyNow(), data, buffer);
  ASSERT_FALSE(err);
  EXPECT_EQ(plain.data(), data.data()) << "plain bytes are handed on, not copied";
  EXPECT_EQ(plain.size(), data.size());

  // A key registered on a directory above the file applies to it. The sealed result is a view into
  // buffer, so it is copied into sealed before buffer could be reused.
  ostrel::setEncryptionKey("/srv/crypto/vc", kKey16);
  auto [view, sealErr] = ostrel::bytesToStore(keyNow(), data, buffer);
  ASSERT_FALSE(sealErr);
  EXPECT_EQ(view.data(), buffer.data());
  const std::string sealed(view);
  // The four bytes of "data" plus the 28 bytes of nonce and tag.
  EXPECT_EQ(sealed.size(), 4u + 28);
  auto [opened, openErr] = ostrel::decryptData(keyNow(), sealed);
  ASSERT_FALSE(openErr);
  EXPECT_EQ(opened, "data");

  ostrel::setEncryptionKey("/srv/crypto/vc", kKey24);  // replaced: old files no longer open
  EXPECT_EQ(ostrel::decryptData(keyNow(), sealed).err.text(), "cipher: message authentication failed");

  ostrel::removeEncryptionKey("/srv/crypto/vc");  // withdrawn: bytes come back as stored
  EXPECT_EQ(ostrel::decryptData(keyNow(), sealed).value, sealed);
  ostrel::clearEncryptionKeys();
}

}  // namespace
