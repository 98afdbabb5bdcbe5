// UTF-8 decoding and encoding. Decoding is strict: overlongs, surrogates,
// code points above U+10FFFF and cut-off sequences are invalid, and a
// decoder reports one bad byte at a time (the next byte may start a valid
// sequence).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hxutil {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// The rune of a byte that starts no valid sequence.
inline constexpr int32_t kBadRune = -1;

struct DecodedRune {
  int32_t rune;  // kBadRune for a bad byte
  size_t width;  // bytes taken: 1 for a bad byte
};

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// at i does not start one.
size_t validUtf8SeqLen(std::string_view s, size_t i);
// The code point whose sequence starts at s[i] (i < s.size()), or
// kBadRune of width 1.
DecodedRune decodeUtf8(std::string_view s, size_t i);
// Whether every byte of s belongs to a valid sequence.
bool isValidUtf8(std::string_view s);

// Bytes that the code point `r` (at most U+10FFFF) takes in UTF-8.
inline size_t utf8Width(uint32_t r) { return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4; }
// Writes `r` encoded at `out` (room for utf8Width(r) bytes); returns its width.
inline size_t encodeUtf8(char* out, uint32_t r) {
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | r >> 6);
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | r >> 12);
    out[1] = static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | r >> 18);
  out[1] = static_cast<char>(0x80 | (r >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (r >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}
// Appends the code point `r` (at most U+10FFFF) encoded as UTF-8.
void appendUtf8(std::string& out, uint32_t r);
// Replaces each byte that is not part of a valid UTF-8 sequence with U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace hxutil
