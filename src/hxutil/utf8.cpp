/*
 * Checks and converts UTF-8 one sequence at a time. validUtf8SeqLen holds every validity rule, and
 * decoding, checking and repair all go through it. A failing byte always counts as width 1, so the
 * next byte is tried as a fresh start.
 */
#include "hxutil/utf8.h"

namespace hxutil {

size_t validUtf8SeqLen(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  // C0 and C1 could only encode code points below 0x80, so they never lead a valid sequence.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    // The second byte's range rules out overlongs (E0) and surrogates (ED).
    unsigned char c1 = at(i + 1);
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(i + 2)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    // Overlongs (F0) and code points above U+10FFFF (F4).
    unsigned char c1 = at(i + 1);
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(i + 2) || !cont(i + 3)) return 0;
    return 4;
  }
  return 0;
}

DecodedRune decodeUtf8(std::string_view s, size_t i) {
  const size_t n = validUtf8SeqLen(s, i);
  if (n == 0) return {kBadRune, 1};
  // The mask keeps the lead byte's payload bits for each width: E2 82 AC gives 2, then 0x82, then
  // 0x20AC.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t r = static_cast<unsigned char>(s[i]) & kLeadBits[n];
  for (size_t k = 1; k < n; ++k) r = r << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {static_cast<int32_t>(r), n};
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes skip the full check.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = validUtf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendUtf8(std::string& out, uint32_t r) {
  // Four bytes cover any code point up to U+10FFFF.
  char buf[4];
  out.append(buf, encodeUtf8(buf, r));
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = validUtf8SeqLen(s, i);
    // Each bad byte becomes three bytes, so E2 82 41 turns into two replacement characters
    // followed by "A".
    if (n == 0) {
      out.append(kReplacementChar);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace hxutil
