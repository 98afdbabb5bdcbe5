/*
 * Checks base64 both ways against fixed tables. Each raw/text pair must encode to the text and
 * decode back to the raw bytes, covering tails of one and two bytes that need padding. Every
 * malformed text must give one exact error naming a byte offset, with an empty value.
 */
#include "hxutil/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, RoundTrips) {
  struct Case {
    std::string raw;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
      {std::string(32, '\x11'), "ERERERERERERERERERERERERERERERERERERERERERE="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hxutil::base64Encode(c.raw), c.text);
    // Decode returns a value and error pair; both are bound so a failing case can print the error
    // text beside the input.
    auto [raw, err] = hxutil::base64Decode(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(raw, c.raw) << c.text;
  }
  // Line breaks are skipped anywhere.
  EXPECT_EQ(hxutil::base64Decode("Zm9v\r\nYg=\n=\n").value, "foob");
  // Bits past the end of the data are not checked.
  EXPECT_EQ(hxutil::base64Decode("Zh==").value, "f");
}

TEST(Base64, DecodeErrors) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Z", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg=x", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm8=x", "illegal base64 data at input byte 4"},
      {"Zm9vYg-=", "illegal base64 data at input byte 6"},
  };
  // The offsets follow the table: a stray character is named at its own place ("Zm 9v" gives 2), a
  // group cut short at its start ("Zm9vY" gives 4).
  for (const Case& c : cases) {
    auto r = hxutil::base64Decode(c.text);
    EXPECT_EQ(r.err.text(), c.err) << c.text;
    // A failed decode must hand back no partial bytes, even when earlier groups were valid
    // ("Zg==Zg==").
    EXPECT_EQ(r.value, "");
  }
}

}  // namespace
