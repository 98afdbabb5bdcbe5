/*
 * Encodes bytes to padded standard Base64 and decodes it back. A 256-entry reverse table, built at
 * compile time from the 64-symbol alphabet, turns each input byte into its six-bit value in one
 * lookup. The encoder packs three bytes into a 24-bit word and emits four symbols. The decoder
 * gathers four symbols per quantum, skipping newlines, and handles the padded final quantum. It
 * reports errors with the offset of the offending byte and wipes any partial output before
 * returning.
 */
#include "hxutil/base64.h"

#include <array>
#include <cstdint>

#include "hxutil/wipe.h"

namespace hxutil {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> m{};
  // 0xff marks bytes outside the alphabet; real symbol values are 0 to 63, so they never collide
  // with it.
  for (auto& v : m) v = 0xff;
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeMap();

Error corrupt(size_t offset) {
  return Error::msg("illegal base64 data at input byte " + std::to_string(offset));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Exact output size: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18 & 0x3f]);
    out.push_back(kAlphabet[v >> 12 & 0x3f]);
    out.push_back(kAlphabet[v >> 6 & 0x3f]);
    out.push_back(kAlphabet[v & 0x3f]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A tail byte sits at the top of the 24-bit word; "A" (0x41) gives 0x410000, which yields
    // symbols 16 and 16, then "==", so "QQ==".
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18 & 0x3f]);
    out.push_back(kAlphabet[v >> 12 & 0x3f]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

// Decodes quantum by quantum; line feeds and carriage returns are skipped
// anywhere, and error offsets count every input byte. Decoded bytes may be a
// secret (a key): a failed decoding wipes what it wrote before letting go.
Result<std::string> base64Decode(std::string_view src) {
  Result<std::string> out;
  // Never outgrown (padding is required), so no copy is freed unwiped.
  out.value.reserve(src.size() / 4 * 3);
  size_t si = 0;
  for (;;) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends on a quantum boundary succeeds; empty input yields an empty value.
        if (j == 0) return out;
        // A truncated quantum is reported at si - j; with input "QQ", si is 2 and j is 2, so the
        // offset is 0.
        out.err = corrupt(si - j);
        wipeString(out.value);
        return out;
      }
      char in = src[si++];
      uint8_t v = kDecode[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // Undoes the loop's ++j, so a newline does not take a symbol slot.
        --j;
        continue;
      }
      // '=' is only allowed in the third or fourth slot; any other unknown byte, including a
      // space, fails at its own offset.
      if (in != '=' || j < 2) {
        out.err = corrupt(si - 1);
        wipeString(out.value);
        return out;
      }
      // Padding: "==" after two symbols, "=" after three.
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) {
          // A lone "=" after two symbols, as in "QQ=", fails at offset 3, the end of the input.
          out.err = corrupt(src.size());
          wipeString(out.value);
          return out;
        }
        if (src[si] != '=') {
          // With "QQ=A" the second byte is not '=', and the error names offset 2, the first '='.
          out.err = corrupt(si - 1);
          wipeString(out.value);
          return out;
        }
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      // Anything but newlines after the padding is an error at its own offset.
      if (si < src.size()) {
        out.err = corrupt(si);
        wipeString(out.value);
        return out;
      }
      // j symbols carry j - 1 bytes: two symbols give one byte and three give two.
      dlen = j;
      end = true;
      break;
    }
    // "QUJD" has the values 16, 20, 9 and 3, which pack to 0x414243 and produce the bytes "ABC".
    uint32_t val = static_cast<uint32_t>(dbuf[0]) << 18 | static_cast<uint32_t>(dbuf[1]) << 12 |
                   static_cast<uint32_t>(dbuf[2]) << 6 | dbuf[3];
    out.value.push_back(static_cast<char>(val >> 16));
    if (dlen >= 3) out.value.push_back(static_cast<char>(val >> 8 & 0xff));
    if (dlen >= 4) out.value.push_back(static_cast<char>(val & 0xff));
    if (end) return out;
  }
}

}  // namespace hxutil
