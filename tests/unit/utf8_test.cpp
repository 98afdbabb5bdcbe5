#include "hxutil/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace hxutil {
namespace {

TEST(Utf8, DecodesOneRuneAtAPosition) {
  struct Case {
    std::string text;
    int32_t rune;  // of the first character
    size_t width;
  } cases[] = {
      {"a", 'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc3\xa9z", 0xE9, 2},  // what follows is not taken
      // stray continuations and bytes that never lead
      {"\x80", kBadRune, 1},
      {"\xbf", kBadRune, 1},
      {"\xf5\x80\x80\x80", kBadRune, 1},
      {"\xf8\x88\x80\x80\x80", kBadRune, 1},
      {"\xfe", kBadRune, 1},
      {"\xff", kBadRune, 1},
      // overlongs
      {"\xc0\x80", kBadRune, 1},
      {"\xc1\xbf", kBadRune, 1},
      {"\xe0\x80\xaf", kBadRune, 1},
      {"\xe0\x9f\xbf", kBadRune, 1},
      {"\xf0\x8f\xbf\xbf", kBadRune, 1},
      // surrogates
      {"\xed\xa0\x80", kBadRune, 1},
      {"\xed\xbf\xbf", kBadRune, 1},
      // above U+10FFFF
      {"\xf4\x90\x80\x80", kBadRune, 1},
      // cut off, at the end or by a byte that does not continue
      {"\xc2", kBadRune, 1},
      {"\xe2\x82", kBadRune, 1},
      {"\xf0\x9f\x98", kBadRune, 1},
      {"\xc2z", kBadRune, 1},
      {"\xe2\x82z", kBadRune, 1},
      {"\xf0\x9f\x98z", kBadRune, 1},
      {"\xe2\xc3\xa9", kBadRune, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const DecodedRune d = decodeUtf8(c.text, 0);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(validUtf8SeqLen(c.text, 0), c.rune == kBadRune ? 0 : c.width);
    // Alone, the character is valid text exactly when it decodes.
    EXPECT_EQ(isValidUtf8(c.text.substr(0, c.width)), c.rune != kBadRune);
    // The same character further into a text decodes the same.
    const std::string shifted = "ab" + c.text;
    const DecodedRune at2 = decodeUtf8(shifted, 2);
    EXPECT_EQ(at2.rune, c.rune);
    EXPECT_EQ(at2.width, c.width);
    if (c.rune != kBadRune) {
      std::string back;
      appendUtf8(back, static_cast<uint32_t>(c.rune));
      EXPECT_EQ(back, c.text.substr(0, c.width));
      EXPECT_EQ(utf8Width(static_cast<uint32_t>(c.rune)), c.width);
    }
  }
}

TEST(Utf8, ValidityOfWholeTexts) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"caf\xc3\xa9\xe2\x82", false},  // the last character cut off
      {"\xe2\x82\xac\x80", false},      // one continuation too many
      {"ok\xed\xa0\x80ok", false},
      {"ok\xff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace hxutil
