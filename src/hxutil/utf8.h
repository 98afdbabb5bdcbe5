// UTF-8 validity: one bad byte at a time, as a decoder that reports each
// byte it cannot place sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hxutil {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// at i does not start one.
size_t validUtf8SeqLen(std::string_view s, size_t i);
// Appends the code point `r` (at most U+10FFFF) encoded as UTF-8.
void appendUtf8(std::string& out, uint32_t r);
// Replaces each byte that is not part of a valid UTF-8 sequence with U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace hxutil
